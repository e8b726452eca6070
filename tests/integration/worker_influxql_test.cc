/*
 * Runs the worker against a live influxd to show that a rule with a `source` is queried there and
 * ends in alerts like any other. The fixture writes two points and configures one source; each
 * test then hands work items straight to a worker and reads the alert queue, the log and the
 * rule's query health. These three, with the settings, are shared through the fixture's config_.
 * The settings can be replaced while a worker lives, which the reload case relies on.
 */
#include <gtest/gtest.h>

#include "daemon/worker.h"
#include "support/influx_server.h"
#include "support/worker_fixture.h"

namespace kelpwarden {
namespace {

using nlohmann::json;

// A rule of the documentation's kind, written in InfluxQL against a real influxd: the worker
// chooses the source's client by the rule's `source`, and everything after the rows is as for
// Timestream.
class WorkerInfluxqlTest : public testing::StoresFixture {
 protected:
  WorkerInfluxqlTest() {
    // The points are recent: the rule's query looks back {interval}.
    const long long now = static_cast<long long>(std::time(nullptr));
    // At 30 seconds old, both points lie well within the 15 minutes that the CPU rule's {interval}
    // stands for. A 204 is the server's answer to an accepted write, so a bad fixture shows up
    // here and not as a missing alert later.
    EXPECT_EQ(influx_.write("cpu,host=web01,cpu=0 usage=97.5 " + std::to_string(now - 30) + "\n" +
                            "cpu,host=web02,cpu=0 usage=12 " + std::to_string(now - 30) + "\n"),
              204);
    use_config(
        json{{"sources",
              {{"influx",
                {{"type", "influxql"}, {"url", influx_.url()}, {"database", "kelpwarden"}}}}}});
  }

  // Replaces the whole settings document, not one key, so each call has to give the complete
  // `sources` section. A worker that already exists sees the change through config_.
  void use_config(json daemon_config) { config_.settings.replace(std::move(daemon_config)); }

  static json rule() {
    json rule = testing::cpu_rule();
    rule["source"] = "influx";
    // host and cpu are tags of the written points and usage is a field, so grouping by the tags
    // yields one mean per host and cpu: two rows here.
    rule["query"] =
        "SELECT mean(usage) AS usage FROM cpu WHERE time > now() - {interval} GROUP BY host, cpu";
    // The host and cpu tags have to arrive as columns beside the mean, since the rule looks all
    // three up by name.
    rule["fields"] = {{"hostname", "host"}, {"objectname", "cpu"}, {"value", "usage"}};
    return rule;
  }

  testing::InfluxServer influx_;
  testing::QueryScript timestream_;  // never asked for a rule of a source
};

TEST_F(WorkerInfluxqlTest, ARuleOfTheSourceIsQueriedThereAndAlertedAsAnyRule) {
  Worker worker(config_, timestream_.factory());
  worker.handle(WorkItem{"metricquery:influx_cpu", rule()});
  std::map<std::string, std::pair<int, std::string>> alerts;
  // Keyed by host, so the test does not depend on the order in which the server returns its
  // groups.
  for (const AlertPair& pair : drain(config_.alert_queue)) {
    alerts[pair.second.alert_hostname] = {pair.second.rc, pair.second.rc_text};
  }
  // 97.5 is beyond the critical threshold of 95.5, hence rc 2. A first sighting is alerted at
  // once, without waiting for a window.
  EXPECT_EQ(alerts["web01"], (std::pair<int, std::string>{2,
                                                          "CPU usage on web01/0 is 97.5% "
                                                          "(critical at 95.5)"}));
  // Also a first sighting, so even a normal state sends a packet, worded as a recovery; 12 is
  // shown with one decimal.
  EXPECT_EQ(alerts["web02"], (std::pair<int, std::string>{0,
                                                          "CPU usage on web02/0 is back to "
                                                          "12.0%"}));
  EXPECT_TRUE(timestream_.received.empty());
  const auto rules = config_.query_health.rules();
  ASSERT_EQ(rules.count("metricquery:influx_cpu"), 1u);
  EXPECT_EQ(rules.at("metricquery:influx_cpu").source, "influx");
  EXPECT_EQ(rules.at("metricquery:influx_cpu").last_run->rows, 2);
}

TEST_F(WorkerInfluxqlTest, FailuresNameTheSourceAndAnUnknownSourceIsNoQuery) {
  Worker worker(config_, timestream_.factory());
  json broken = rule();
  // The query is well formed as a template and fails only at the server, so this takes the
  // execution path and its message carries the source's name.
  broken["query"] = "SELECT usage FROM cpu GROUP BY time(1m)";
  worker.handle(WorkItem{"metricquery:influx_cpu", broken});
  EXPECT_NE(log().find("An error occurred while executing the query of source influx for rule "
                       "CPU usage"),
            std::string::npos)
      << log();
  EXPECT_NE(log().find("The exception was: GROUP BY requires at least one aggregate function"),
            std::string::npos)
      << log();
  json elsewhere = rule();
  // One misspelled name, close enough to the configured one for the suggestion. No client can be
  // chosen, so the failure belongs to preparing the query, not to executing it.
  elsewhere["source"] = "influks";
  worker.handle(WorkItem{"metricquery:influx_cpu", elsewhere});
  EXPECT_NE(log().find("the configuration has no source influks (did you mean influx?)"),
            std::string::npos)
      << log();
  EXPECT_NE(log().find("An error occurred while preparing the query for rule CPU usage"),
            std::string::npos)
      << log();
  const auto health = config_.query_health.rules().at("metricquery:influx_cpu");
  // Both items carry the same rule name, so the refused query and the unknown source add up to 2
  // in one health entry.
  EXPECT_EQ(health.consecutive_failures, 2);
  // The rule's mistake counts against the rule, not against any source.
  EXPECT_EQ(health.source, "");
  EXPECT_TRUE(drain(config_.alert_queue).empty());
}

// The source's connection keys are taken anew after a reload: the client is made again.
TEST_F(WorkerInfluxqlTest, AReloadThatMovesTheSourceIsFollowed) {
  Worker worker(config_, timestream_.factory());
  worker.handle(WorkItem{"metricquery:influx_cpu", rule()});
  // This run has to succeed first: it proves that a working client for the old database exists
  // before the settings change.
  EXPECT_EQ(config_.query_health.rules().at("metricquery:influx_cpu").consecutive_failures, 0);
  // Only the database differs; the server and the source's name stay, so the name alone cannot
  // tell the worker that its client is out of date.
  use_config(
      json{{"sources",
            {{"influx", {{"type", "influxql"}, {"url", influx_.url()}, {"database", "gone"}}}}}});
  // The same worker handles the second item. With the old client kept, the query would still find
  // its database and the expected message would be absent.
  worker.handle(WorkItem{"metricquery:influx_cpu", rule()});
  EXPECT_NE(log().find("database not found: gone"), std::string::npos) << log();
}

}  // namespace
}  // namespace kelpwarden
