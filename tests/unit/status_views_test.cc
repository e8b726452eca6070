/*
 * Drives the health and readiness replies through a daemon's life: before start-up, before the
 * first cycle, after a cycle, and with a failing store. The test writes to the status inside the
 * configuration, and the views read it from there on each request.
 */
#include "daemon/status_views.h"

#include <gtest/gtest.h>

namespace kelpwarden {
namespace {

TEST(StatusViewsTest, HealthyFollowsTheCyclesAndReadyTheStores) {
  Config config;
  StatusViews views(config, "monitor-host");
  EXPECT_EQ(views.healthy(0).status, 503);  // start-up not done
  EXPECT_EQ(views.ready().status, 503);

  config.status.mark_started(100, 1'000, 60);
  EXPECT_EQ(views.healthy(150).status, 200);  // no cycle yet, but just started
  EXPECT_EQ(views.ready().body, "no cycle completed yet\n");

  DaemonStatus::Cycle cycle;
  cycle.ended_steady = 200;
  config.status.note_cycle(cycle);
  // The limit is inclusive: three cycles of 60 s are 180 s, so a cycle that ended at 200 is still
  // fine at 380 and too old at 381.
  EXPECT_EQ(views.healthy(380).status, 200);
  const HttpReply stuck = views.healthy(381);
  EXPECT_EQ(stuck.status, 503);
  EXPECT_EQ(stuck.body,
            "no cycle completed for 181 s (three cycles are 180 s): the scheduler is stuck\n");
  EXPECT_EQ(views.ready().status, 200);

  cycle.state_store_problem = "Connection refused";
  config.status.note_cycle(cycle);
  const HttpReply not_ready = views.ready();
  EXPECT_EQ(not_ready.status, 503);
  EXPECT_EQ(not_ready.body, "the state store did not answer: Connection refused\n");
  // The stores' outage is no reason to restart the daemon.
  EXPECT_EQ(views.healthy(210).status, 200);
  EXPECT_EQ(views.respond("/nothing").status, 404);
}

}  // namespace
}  // namespace kelpwarden
