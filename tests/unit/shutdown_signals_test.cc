#include "daemon/shutdown_signals.h"

#include <gtest/gtest.h>
#include <pthread.h>

namespace kelpwarden {
namespace {

using namespace std::chrono_literals;

// SIGHUP reloads between cycles, never in the middle of one (when the loop only asks whether to
// stop), and never stops anything; SIGTERM stops.
TEST(ShutdownSignalsTest, AReloadWaitsForThePauseAndAStopEndsIt) {
  ShutdownSignals signals;
  int reloads = 0;
  signals.on_reload([&reloads] { ++reloads; });

  ::pthread_kill(::pthread_self(), SIGHUP);
  EXPECT_FALSE(signals.stop_requested());  // in the middle of a cycle: taken, not run yet
  EXPECT_EQ(reloads, 0);
  EXPECT_FALSE(signals.wait_for(10ms));  // the pause: run now
  EXPECT_EQ(reloads, 1);

  ::pthread_kill(::pthread_self(), SIGHUP);
  EXPECT_FALSE(signals.wait_for(50ms));  // while waiting: run at once, the wait goes on
  EXPECT_EQ(reloads, 2);

  ::pthread_kill(::pthread_self(), SIGTERM);
  EXPECT_TRUE(signals.wait_for(5s));
  EXPECT_EQ(signals.received(), SIGTERM);
  EXPECT_EQ(reloads, 2);
}

}  // namespace
}  // namespace kelpwarden
