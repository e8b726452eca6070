#include "daemon/self_monitor.h"

#include <gtest/gtest.h>

#include "support/worker_fixture.h"

namespace kelpwarden {
namespace {

class SelfMonitorTest : public testing::StoresFixture {
 protected:
  // One cycle in which `failing` rules' queries failed and the others of `due` worked.
  void cycle(SelfMonitor& monitor, const std::set<std::string>& due,
             const std::set<std::string>& failing) {
    for (const std::string& rule : due) {
      RuleRun run;
      run.query_failed = failing.count(rule) != 0;
      if (run.query_failed) run.failure = "ThrottlingException: slow";
      config_.query_health.record(rule, run);
    }
    monitor.review_queries(due);
  }

  std::vector<std::pair<std::string, int>> alerts() {
    std::vector<std::pair<std::string, int>> found;
    for (const AlertPair& pair : drain(config_.alert_queue)) {
      EXPECT_EQ(pair.second.alert_hostname, "monitor-host");
      found.emplace_back(pair.second.alert_object, pair.second.rc);
    }
    return found;
  }

  const std::set<std::string> due_{"metricquery:cpu", "metricquery:disk"};
  using Alerts = std::vector<std::pair<std::string, int>>;
};

TEST_F(SelfMonitorTest, ARuleFailingCyclesRunningIsAlertedOnceAndRecoveredAfterARestart) {
  {
    SelfMonitor monitor(config_, 2, "monitor-host");
    cycle(monitor, due_, {"metricquery:cpu"});
    EXPECT_EQ(alerts(), Alerts{});  // one failure is not yet a pattern
    cycle(monitor, due_, {"metricquery:cpu"});
    EXPECT_EQ(alerts(), (Alerts{{"kelpwarden/metricquery:cpu", 2}}));
    cycle(monitor, due_, {"metricquery:cpu"});
    EXPECT_EQ(alerts(), Alerts{});
  }
  // A new process: the state store remembers what was said.
  SelfMonitor restarted(config_, 2, "monitor-host");
  cycle(restarted, due_, {"metricquery:cpu"});
  cycle(restarted, due_, {"metricquery:cpu"});
  EXPECT_EQ(alerts(), Alerts{});
  cycle(restarted, due_, {});
  EXPECT_EQ(alerts(), (Alerts{{"kelpwarden/metricquery:cpu", 0}}));
  EXPECT_NE(log().find("the query of rule metricquery:cpu failed 2 cycles in a row: "
                       "ThrottlingException: slow"),
            std::string::npos)
      << log();
}

// A rule whose query works but none of whose rows can be used (a column it names is missing) is as
// blind as one whose query fails; rows partly usable are not.
TEST_F(SelfMonitorTest, ARuleThatCanUseNoneOfItsRowsIsAlertedLikeAFailingQuery) {
  SelfMonitor monitor(config_, 2, "monitor-host");
  RuleRun unusable;
  unusable.rows = 3;
  unusable.skipped = 3;
  unusable.failure = "none of its 3 rows could be used: no column 'Usage'";
  RuleRun partly = unusable;
  partly.skipped = 2;
  for (int run = 0; run < 2; ++run) {
    config_.query_health.record("metricquery:cpu", unusable);
    config_.query_health.record("metricquery:disk", partly);
    monitor.review_queries(due_);
  }
  EXPECT_EQ(alerts(), (Alerts{{"kelpwarden/metricquery:cpu", 2}}));
  EXPECT_NE(log().find("kelpwarden: rule metricquery:cpu could use none of its rows 2 cycles in a "
                       "row: none of its 3 rows could be used: no column 'Usage'"),
            std::string::npos)
      << log();
  // The queries themselves worked: the service is not said to be down.
  EXPECT_EQ(log().find("cannot query Timestream"), std::string::npos);
  config_.query_health.record("metricquery:cpu", partly);
  monitor.review_queries(due_);
  EXPECT_EQ(alerts(), (Alerts{{"kelpwarden/metricquery:cpu", 0}}));
}

TEST_F(SelfMonitorTest, EveryQueryFailingIsOneAlertAboutTheServiceNotOnePerRule) {
  SelfMonitor monitor(config_, 1, "monitor-host");
  cycle(monitor, due_, due_);
  EXPECT_EQ(alerts(), (Alerts{{"kelpwarden/timestream", 2}}));
  cycle(monitor, due_, due_);
  EXPECT_EQ(alerts(), Alerts{});
  cycle(monitor, due_, {"metricquery:disk"});
  EXPECT_EQ(alerts(), (Alerts{{"kelpwarden/timestream", 0}, {"kelpwarden/metricquery:disk", 2}}));
}

// Cycles in which every query failed are the service's outage, not the rules': when it ends, no
// rule is alerted for the failures it shared with every other.
TEST_F(SelfMonitorTest, AnOutageOfTheWholeServiceCountsAgainstNoRule) {
  SelfMonitor monitor(config_, 2, "monitor-host");
  for (int i = 0; i < 4; ++i) cycle(monitor, due_, due_);
  EXPECT_EQ(alerts(), (Alerts{{"kelpwarden/timestream", 2}}));
  // The service is back, but the first query of the disk rule still fails.
  cycle(monitor, due_, {"metricquery:disk"});
  EXPECT_EQ(alerts(), (Alerts{{"kelpwarden/timestream", 0}}));
  cycle(monitor, due_, {});
  EXPECT_EQ(alerts(), Alerts{});
  // A rule failing on its own is still told.
  cycle(monitor, due_, {"metricquery:disk"});
  cycle(monitor, due_, {"metricquery:disk"});
  EXPECT_EQ(alerts(), (Alerts{{"kelpwarden/metricquery:disk", 2}}));
}

// A rule alerted before a whole-service outage is not "recovered" by the outage, and is told
// working again only when its query works.
TEST_F(SelfMonitorTest, AnOutageSendsNoFalseRecoveryOfARuleAlertedBeforeIt) {
  SelfMonitor monitor(config_, 2, "monitor-host");
  cycle(monitor, due_, {"metricquery:cpu"});
  cycle(monitor, due_, {"metricquery:cpu"});
  EXPECT_EQ(alerts(), (Alerts{{"kelpwarden/metricquery:cpu", 2}}));
  for (int i = 0; i < 3; ++i) cycle(monitor, due_, due_);
  EXPECT_EQ(alerts(), (Alerts{{"kelpwarden/timestream", 2}}));
  cycle(monitor, due_, {});
  EXPECT_EQ(alerts(), (Alerts{{"kelpwarden/timestream", 0}, {"kelpwarden/metricquery:cpu", 0}}));
}

// A rule removed while its query was failing: nothing will fail any more, so its alert is
// recovered.
TEST_F(SelfMonitorTest, ARemovedRuleWhoseQueryWasFailingIsRecovered) {
  SelfMonitor monitor(config_, 2, "monitor-host");
  cycle(monitor, due_, {"metricquery:cpu"});
  cycle(monitor, due_, {"metricquery:cpu"});
  EXPECT_EQ(alerts(), (Alerts{{"kelpwarden/metricquery:cpu", 2}}));
  cycle(monitor, {"metricquery:disk"}, {});
  EXPECT_EQ(alerts(), (Alerts{{"kelpwarden/metricquery:cpu", 0}}));
}

TEST_F(SelfMonitorTest, TheCheckStoreGoingAndComing) {
  SelfMonitor monitor(config_, 3, "monitor-host");
  monitor.check_store_read(std::nullopt);
  EXPECT_EQ(alerts(), Alerts{});  // healthy from the start: nothing to say
  monitor.check_store_read(std::string("Connection refused"));
  monitor.check_store_read(std::string("Connection refused"));
  EXPECT_EQ(alerts(), (Alerts{{"kelpwarden/check_store", 2}}));
  monitor.check_store_read(std::nullopt);
  EXPECT_EQ(alerts(), (Alerts{{"kelpwarden/check_store", 0}}));
}

// The daemon's own problems go to the outputs too, under the machine's name: to Alertmanager every
// cycle while they last, to a webhook with their packets.
TEST_F(SelfMonitorTest, TheDaemonsOwnAlertsGoToTheOutputs) {
  OutputChannel& am = config_.outputs.add("alertmanager", OutputChannel::Interest::states, 100);
  OutputChannel& hook = config_.outputs.add("webhook", OutputChannel::Interest::packets, 100);
  const auto heard = [](OutputChannel& channel) {
    std::vector<std::string> lines;
    for (const OutputNotice& n : channel.take_all(std::chrono::milliseconds(0))) {
      lines.push_back(fmt::format("{} {} {} rc={} firing={} packet={} ends={} {}", n.rule,
                                  n.result.alert_hostname, n.result.alert_object, n.result.rc,
                                  n.firing, n.packet, n.previous_rc, n.reason));
    }
    return lines;
  };
  SelfMonitor monitor(config_, 3, "monitor-host");
  monitor.check_store_read(std::string("Connection refused"));
  monitor.check_store_read(std::string("Connection refused"));
  EXPECT_EQ(heard(am),
            (std::vector<std::string>{
                "kelpwarden monitor-host kelpwarden/check_store rc=2 firing=true packet=true "
                "ends=-1 daemon",
                "kelpwarden monitor-host kelpwarden/check_store rc=2 firing=true packet=false "
                "ends=-1 "}));
  EXPECT_EQ(heard(hook).size(), 1u);
  monitor.check_store_read(std::nullopt);
  EXPECT_EQ(heard(am), std::vector<std::string>{"kelpwarden monitor-host kelpwarden/check_store "
                                                "rc=0 firing=false packet=true ends=2 daemon"});
  EXPECT_EQ(heard(hook).size(), 1u);
  monitor.check_store_read(std::nullopt);
  EXPECT_EQ(heard(am), std::vector<std::string>{});
}

TEST_F(SelfMonitorTest, TheDaemonsOwnAlertsCanBeSilenced) {
  SelfMonitor monitor(config_, 3, "monitor-host");
  Silence own;
  own.id = "own";
  own.rule = "kelpwarden";
  own.object = "kelpwarden/check_*";
  config_.silences.replace(std::make_shared<const SilenceSet>(std::vector<Silence>{own}));
  monitor.check_store_read(std::string("Connection refused"));
  EXPECT_EQ(alerts(), Alerts{});
  EXPECT_EQ(config_.silences.held_back(), 1);
  // An unannounced problem that ends inside the silence is never heard of.
  monitor.check_store_read(std::nullopt);
  EXPECT_EQ(alerts(), Alerts{});
  // One that lasts past the silence is told when it ends.
  monitor.check_store_read(std::string("Connection refused"));
  monitor.check_store_read(std::string("Connection refused"));
  EXPECT_EQ(alerts(), Alerts{});
  config_.silences.replace(std::make_shared<const SilenceSet>());
  monitor.check_store_read(std::string("Connection refused"));
  EXPECT_EQ(alerts(), (Alerts{{"kelpwarden/check_store", 2}}));
  monitor.check_store_read(std::string("Connection refused"));
  EXPECT_EQ(alerts(), Alerts{});
  // Its recovery goes out through a new silence: it was announced.
  config_.silences.replace(std::make_shared<const SilenceSet>(std::vector<Silence>{own}));
  monitor.check_store_read(std::nullopt);
  EXPECT_EQ(alerts(), (Alerts{{"kelpwarden/check_store", 0}}));
}

}  // namespace
}  // namespace kelpwarden

namespace kelpwarden {
namespace {

// Rules of a query source: when all of them fail cycles running, one alert about the source stands
// in for theirs; Timestream's alert is about Timestream's rules alone.
class SourceMonitorTest : public testing::StoresFixture {
 protected:
  // One cycle: each rule of `due` ran, with the source it names (none: Timestream), and the ones
  // in `failing` failed.
  void cycle(SelfMonitor& monitor, const std::set<std::string>& failing) {
    for (const auto& [rule, source] : sources_) {
      RuleRun run;
      run.source = source;
      run.query_failed = failing.count(rule) != 0;
      if (run.query_failed) run.failure = "database not found: telegraf";
      config_.query_health.record(rule, run);
    }
    std::set<std::string> due;
    for (const auto& [rule, source] : sources_) due.insert(rule);
    monitor.review_queries(due);
  }
  std::vector<std::pair<std::string, int>> alerts() {
    std::vector<std::pair<std::string, int>> found;
    for (const AlertPair& pair : drain(config_.alert_queue)) {
      found.emplace_back(pair.second.alert_object, pair.second.rc);
    }
    return found;
  }
  using Alerts = std::vector<std::pair<std::string, int>>;
  const std::map<std::string, std::string> sources_{
      {"influx:cpu", "influx"}, {"influx:mem", "influx"}, {"metricquery:disk", ""}};
};

TEST_F(SourceMonitorTest, EveryRuleOfASourceFailingIsOneAlertAboutTheSourceWithItsRecovery) {
  SelfMonitor monitor(config_, 2, "monitor-host");
  const std::set<std::string> influx{"influx:cpu", "influx:mem"};
  cycle(monitor, influx);
  EXPECT_EQ(alerts(), Alerts{});
  cycle(monitor, influx);
  // Timestream's rule works: no alert about Timestream, none per rule of the source.
  EXPECT_EQ(alerts(), (Alerts{{"kelpwarden/source:influx", 2}}));
  EXPECT_NE(log().find("kelpwarden cannot query source influx: the queries of all its 2 rules "
                       "failed 2 cycles in a row: database not found: telegraf"),
            std::string::npos)
      << log();
  cycle(monitor, influx);
  EXPECT_EQ(alerts(), Alerts{});
  // One query of the source works again: the source recovers, and the rule still failing is
  // a rule's own problem now.
  cycle(monitor, {"influx:mem"});
  EXPECT_EQ(alerts(), (Alerts{{"kelpwarden/source:influx", 0}, {"kelpwarden/influx:mem", 2}}));
  // A source's alert is no rule: it is not taken for a removed one.
  cycle(monitor, {});
  EXPECT_EQ(alerts(), (Alerts{{"kelpwarden/influx:mem", 0}}));
}

TEST_F(SourceMonitorTest, TimestreamFailingAloneSaysNothingAboutTheSourceAndTheReverse) {
  SelfMonitor monitor(config_, 2, "monitor-host");
  cycle(monitor, {"metricquery:disk"});
  EXPECT_EQ(alerts(), (Alerts{{"kelpwarden/timestream", 2}}));
  cycle(monitor, {"influx:cpu"});
  EXPECT_EQ(alerts(), (Alerts{{"kelpwarden/timestream", 0}}));
  cycle(monitor, {"influx:cpu"});
  // One rule of the source failing while another works is that rule's problem.
  EXPECT_EQ(alerts(), (Alerts{{"kelpwarden/influx:cpu", 2}}));
}

}  // namespace
}  // namespace kelpwarden
