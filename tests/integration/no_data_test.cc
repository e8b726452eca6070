#include "rules/no_data.h"

#include <gtest/gtest.h>

#include "daemon/expirer.h"
#include "rules/page_evaluation.h"
#include "state/decision_history.h"
#include "state/state_batch.h"
#include "state/state_tracker.h"
#include "store/redis_store.h"
#include "support/worker_fixture.h"

namespace kelpwarden {
namespace {

using nlohmann::json;

constexpr double kStart = 1'700'000'000;
constexpr double kCycle = 60;

// One rule with a "no data" setting of 150 s, run the way a worker runs it: a page of rows, then,
// after a whole successful result, the observation and the check; or a failed query.
class NoDataTest : public testing::StoresFixture {
 protected:
  NoDataTest()
      : states_(store("state")),
        checks_(store("store")),
        tracker_(states_, [this] { return now_; }),
        batch_(states_),
        history_(states_) {
    rule_ = testing::cpu_rule(100);
    rule_["no_data"] = json{{"after_secs", 150}, {"state", "critical"}};
    rule_["messages"]["no_data"] = "{host}/{obj}: nothing for {since} s (critical at {critical})";
  }

  RedisStore store(const std::string& prefix) {
    RedisStoreOptions options;
    options.port = server_.port();
    options.prefix = prefix;
    return RedisStore(options);
  }

  // The packets of a run as "host object rc".
  std::vector<std::string> run(double at, const std::vector<std::string>& hosts,
                               const std::string& runner = "daemon-a",
                               const std::string& value = "10") {
    now_ = kStart + at;
    std::vector<std::vector<std::optional<std::string>>> rows;
    for (const std::string& host : hosts) rows.push_back({host, "0", value});
    const json result = testing::query_result({"hostname", "cpu", "usage"}, rows);
    PageContext context{config_, checks_, batch_, tracker_, [this] { return now_; }, silences_};
    context.history = &history_;
    // The display name the worker passes, as the "no data" pass finds it in the rule.
    EXPECT_TRUE(evaluate_page(WorkItem{kRule, rule_}, rule_, rule_display_name(rule_, kRule),
                              result["Rows"].get_ref<const json::array_t&>(),
                              find_result_columns(result, rule_), context));
    const AlertPolicy policy = AlertPolicy::of_rule(rule_);
    const double since =
        RuleObservation::confirm(states_, kRule, now_, now_ + 0.5, 1.5 * kCycle, runner).since;
    NoDataContext absence{config_,    kRule,
                          rule_,      policy,
                          silences_,  [this](const std::string& key) { return checks_.get(key); },
                          now_ + 0.5, since};
    absence.history = &history_;
    run_no_data_pass(states_, absence);
    return packets();
  }

  std::vector<std::string> fail(double at) {
    now_ = kStart + at;
    RuleObservation::interrupt(states_, kRule, now_);
    return packets();
  }

  std::vector<std::string> packets() {
    std::vector<std::string> sent;
    for (const AlertPair& pair : drain(config_.alert_queue)) {
      sent.push_back(fmt::format("{} {} {}", pair.second.alert_hostname, pair.second.alert_object,
                                 pair.second.rc));
      last_text_ = pair.second.rc_text;
    }
    drain(config_.metric_queue);
    std::sort(sent.begin(), sent.end());
    return sent;
  }

  using Packets = std::vector<std::string>;
  static constexpr const char* kRule = "metricquery:cpu";
  double now_ = kStart;
  RedisStore states_;
  RedisStore checks_;
  StateTracker tracker_;
  StateBatch batch_;
  DecisionHistory history_;
  json rule_;
  std::shared_ptr<const SilenceSet> silences_ = std::make_shared<const SilenceSet>();
  std::string last_text_;
};

TEST_F(NoDataTest, AnObjectThatStopsReportingIsAlertedOnceAndRecoversWhenBack) {
  EXPECT_EQ(run(0, {"web01", "web02"}), (Packets{"web01 0 0", "web02 0 0"}));
  EXPECT_EQ(run(60, {"web01"}), Packets{});
  EXPECT_EQ(run(120, {"web01"}), Packets{});
  // 180.5 s without a row, more than 150: one critical packet with the rule's text.
  EXPECT_EQ(run(180, {"web01"}), Packets{"web02 0 2"});
  EXPECT_EQ(last_text_, "web02/0: nothing for 180 s (critical at 95.5)");
  EXPECT_EQ(run(240, {"web01"}), Packets{});
  EXPECT_EQ(run(300, {"web01"}), Packets{});
  EXPECT_EQ(json::parse(server_.command({"GET", "state:metricquery:cpu:web02:0"}))["state"],
            "critical");
  // Back and normal: a recovery, and the count starts over.
  EXPECT_EQ(run(360, {"web01", "web02"}), Packets{"web02 0 0"});
  EXPECT_EQ(run(420, {"web01", "web02"}), Packets{});

  // The history tells the story, newest first; the no-data entry has no value.
  const std::vector<HistoryEntry> story = history_.latest("metricquery:cpu:web02:0", 10);
  ASSERT_EQ(story.size(), 3u);
  EXPECT_EQ(story[0].from + ">" + story[0].to + " " + story[0].reason, "critical>normal recovery");
  EXPECT_EQ(story[1].from + ">" + story[1].to + " " + story[1].reason, "normal>critical no data");
  EXPECT_EQ(story[1].decision, "sent");
  EXPECT_FALSE(story[1].value.has_value());
  EXPECT_DOUBLE_EQ(story[1].time, kStart + 180.5);
  EXPECT_EQ(story[2].from + ">" + story[2].to + " " + story[2].reason, ">normal first sighting");
}

// Only the rule's own objects are checked: a state of a rule whose key name begins with this
// one's, and a state left under the unescaped key of a host with ':' (written before such names
// were escaped, and read for no row since), raise no "no data" alert of this rule.
TEST_F(NoDataTest, OnlyTheRulesOwnObjectsAreJudged) {
  EXPECT_EQ(run(0, {"10.0.0.1:9100", "web01"}), (Packets{"10.0.0.1:9100 0 0", "web01 0 0"}));
  const auto plant = [&](const std::string& id, const std::string& host) {
    server_.command(
        {"SET", "state:" + id,
         json{{"id", id},
              {"track_start", kStart},
              {"last_change", kStart},
              {"last_touched", kStart},
              {"state", "normal"},
              {"data",
               {{"alert_hostname", host}, {"alert_object", "0"}, {"rc", 0}, {"rc_text", "old"}}}}
             .dump()});
  };
  plant("metricquery:cpu:10.0.0.1:9100:0", "10.0.0.1:9100");
  plant("metricquery:cpu:v2:web09:0", "web09");
  EXPECT_EQ(run(60, {"10.0.0.1:9100", "web01"}), Packets{});
  EXPECT_EQ(run(120, {"10.0.0.1:9100", "web01"}), Packets{});
  EXPECT_EQ(run(180, {"10.0.0.1:9100", "web01"}), Packets{});
  EXPECT_EQ(run(240, {"10.0.0.1:9100", "web01"}), Packets{});
  // The host itself, under its escaped key, is judged as any other.
  EXPECT_EQ(run(300, {"web01"}), Packets{});
  EXPECT_EQ(run(360, {"web01"}), Packets{});
  EXPECT_EQ(run(420, {"web01"}), Packets{"10.0.0.1:9100 0 2"});
  EXPECT_EQ(
      json::parse(server_.command({"GET", R"(state:metricquery:cpu:10.0.0.1\:9100:0)"}))["state"],
      "critical");
}

// What Alertmanager and a webhook hear of an absence: the webhook its packet, Alertmanager the
// problem again every run while it lasts (with the start of the absence), and its end.
TEST_F(NoDataTest, AWarningAbsenceIsSentAndStoredAsAWarning) {
  rule_["no_data"]["state"] = "warning";
  EXPECT_EQ(run(0, {"web01", "web02"}), (Packets{"web01 0 0", "web02 0 0"}));
  EXPECT_EQ(run(60, {"web01"}), Packets{});
  EXPECT_EQ(run(120, {"web01"}), Packets{});
  EXPECT_EQ(run(180, {"web01"}), Packets{"web02 0 1"});
  EXPECT_EQ(json::parse(server_.command({"GET", "state:metricquery:cpu:web02:0"}))["state"],
            "warning");
}

// A state set by an absence was not reached by a value, so the first value back is judged by the
// thresholds alone: a clear level must not keep the object critical.
TEST_F(NoDataTest, AValueAfterAnAbsenceIsClassifiedWithoutTheClearLevel) {
  rule_["clear_critical"] = 90;
  EXPECT_EQ(run(0, {"web01", "web02"}), (Packets{"web01 0 0", "web02 0 0"}));
  EXPECT_EQ(run(60, {"web01"}), Packets{});
  EXPECT_EQ(run(120, {"web01"}), Packets{});
  EXPECT_EQ(run(180, {"web01"}), Packets{"web02 0 2"});
  // 93 lies between the clear level (90) and the critical threshold (95.5): a warning.
  EXPECT_EQ(run(240, {"web02"}, "daemon-a", "93"), Packets{});
  EXPECT_EQ(json::parse(server_.command({"GET", "state:metricquery:cpu:web02:0"}))["state"],
            "warning");
}

TEST_F(NoDataTest, TheOutputsHearOfAnAbsenceForAsLongAsItLasts) {
  OutputChannel& hook = config_.outputs.add("webhook", OutputChannel::Interest::packets, 100);
  OutputChannel& am = config_.outputs.add("alertmanager", OutputChannel::Interest::states, 100);
  const auto heard = [](OutputChannel& channel) {
    std::vector<std::string> lines;
    for (const OutputNotice& n : channel.take_all(std::chrono::milliseconds(0))) {
      lines.push_back(fmt::format("{} {} rc={} since={} firing={} packet={} ends={} {}",
                                  n.rule_name, n.result.alert_hostname, n.result.rc,
                                  n.since - kStart, n.firing, n.packet, n.previous_rc, n.reason));
    }
    return lines;
  };
  run(0, {"web01", "web02"});
  run(60, {"web01"});
  run(120, {"web01"});
  EXPECT_EQ(heard(hook),
            (std::vector<std::string>{
                "CPU usage web01 rc=0 since=0 firing=false packet=true ends=-1 first_sighting",
                "CPU usage web02 rc=0 since=0 firing=false packet=true ends=-1 first_sighting"}));
  EXPECT_EQ(heard(am), std::vector<std::string>{});
  run(180, {"web01"});
  EXPECT_EQ(heard(hook),
            std::vector<std::string>{
                "CPU usage web02 rc=2 since=180.5 firing=true packet=true ends=0 no_data"});
  EXPECT_EQ(heard(am),
            std::vector<std::string>{
                "CPU usage web02 rc=2 since=180.5 firing=true packet=true ends=0 no_data"});
  run(240, {"web01"});
  run(300, {"web01"});
  EXPECT_EQ(heard(hook), std::vector<std::string>{});
  EXPECT_EQ(heard(am), (std::vector<std::string>{
                           "CPU usage web02 rc=2 since=180.5 firing=true packet=false ends=-1 ",
                           "CPU usage web02 rc=2 since=180.5 firing=true packet=false ends=-1 "}));
  // Under a silence it is no longer told; once back, it ends.
  Silence maintenance;
  maintenance.id = "m1";
  maintenance.host = "web02";
  silences_ = std::make_shared<const SilenceSet>(std::vector<Silence>{maintenance});
  run(330, {"web01"});
  EXPECT_EQ(heard(am), std::vector<std::string>{});
  silences_ = std::make_shared<const SilenceSet>();
  run(360, {"web01", "web02"});
  EXPECT_EQ(heard(am),
            std::vector<std::string>{
                "CPU usage web02 rc=0 since=360 firing=false packet=true ends=2 recovery"});
}

TEST_F(NoDataTest, AFailingQueryIsNoSilenceOfTheObjects) {
  EXPECT_EQ(run(0, {"web01", "web02"}).size(), 2u);
  for (double at = 60; at <= 600; at += 60) EXPECT_EQ(fail(at), Packets{}) << at;
  // The source is back, without web02: its absence counts from now, not from its last row.
  EXPECT_EQ(run(660, {"web01"}), Packets{});
  EXPECT_EQ(run(720, {"web01"}), Packets{});
  EXPECT_EQ(run(780, {"web01"}), Packets{});
  EXPECT_EQ(run(840, {"web01"}), Packets{"web02 0 2"});
  EXPECT_EQ(last_text_, "web02/0: nothing for 840 s (critical at 95.5)");
}

TEST_F(NoDataTest, ARestartOrAnotherDaemonCountsAfreshAndNeverRepeatsTheAlert) {
  EXPECT_EQ(run(0, {"web01", "web02", "web03"}).size(), 3u);
  EXPECT_EQ(run(60, {"web01", "web03"}), Packets{});
  EXPECT_EQ(run(120, {"web01", "web03"}), Packets{});
  EXPECT_EQ(run(180, {"web01", "web03"}), Packets{"web02 0 2"});
  // The daemon restarts (a new process runs the rule): web03 has been gone for 120 s, but this
  // process has seen nothing yet; web02's alert was told and is not told again.
  EXPECT_EQ(run(240, {"web01"}, "daemon-b"), Packets{});
  EXPECT_EQ(run(300, {"web01"}, "daemon-b"), Packets{});
  EXPECT_EQ(run(360, {"web01"}, "daemon-b"), Packets{});
  EXPECT_EQ(run(420, {"web01"}, "daemon-b"), Packets{"web03 0 2"});
  // The rule moves to a third daemon: nothing more to tell.
  EXPECT_EQ(run(480, {"web01"}, "daemon-c"), Packets{});
  EXPECT_EQ(run(720, {"web01"}, "daemon-c"), Packets{});
}

TEST_F(NoDataTest, AGapBetweenRunsRestartsTheCount) {
  EXPECT_EQ(run(0, {"web01", "web02"}).size(), 2u);
  EXPECT_EQ(run(60, {"web01"}), Packets{});
  // Two cycles without a run (the listing failed, say): counted from 180.
  EXPECT_EQ(run(180, {"web01"}), Packets{});
  EXPECT_EQ(run(240, {"web01"}), Packets{});
  EXPECT_EQ(run(300, {"web01"}), Packets{});
  EXPECT_EQ(run(360, {"web01"}), Packets{"web02 0 2"});
}

TEST_F(NoDataTest, ASilenceHoldsTheAlertBackUntilItEnds) {
  Silence maintenance;
  maintenance.id = "m1";
  maintenance.host = "web02";
  silences_ = std::make_shared<const SilenceSet>(std::vector<Silence>{maintenance});
  EXPECT_EQ(run(0, {"web01", "web02"}), Packets{"web01 0 0"});
  EXPECT_EQ(run(60, {"web01"}), Packets{});
  EXPECT_EQ(run(120, {"web01"}), Packets{});
  EXPECT_EQ(run(180, {"web01"}), Packets{});
  EXPECT_EQ(config_.silences.held_back(), 2);  // web02's first sighting and its alert
  EXPECT_EQ(run(240, {"web01"}), Packets{});
  silences_ = std::make_shared<const SilenceSet>();
  EXPECT_EQ(run(300, {"web01"}), Packets{"web02 0 2"});
  EXPECT_EQ(run(360, {"web01"}), Packets{});
}

TEST_F(NoDataTest, ASilenceMatchingNoObjectChangesNothing) {
  Silence elsewhere;
  elsewhere.id = "other";
  elsewhere.host = "db*";
  silences_ = std::make_shared<const SilenceSet>(std::vector<Silence>{elsewhere});
  rule_["messages"]["critical"] = "{host} hot";
  const std::vector<std::pair<double, std::vector<std::string>>> timeline{
      {0, {"web01", "web02"}},
      {60, {"web01"}},
      {120, {"web01"}},
      {180, {"web01"}},
      {240, {"web01", "web02"}}};
  std::vector<Packets> silenced;
  for (const auto& [at, hosts] : timeline) silenced.push_back(run(at, hosts));
  EXPECT_EQ(config_.silences.held_back(), 0);
  server_.command({"FLUSHALL"});
  silences_ = std::make_shared<const SilenceSet>();
  std::vector<Packets> plain;
  for (const auto& [at, hosts] : timeline) plain.push_back(run(at, hosts));
  EXPECT_EQ(silenced, plain);
  EXPECT_EQ(plain[3], Packets{"web02 0 2"});
}

TEST_F(NoDataTest, TheExpiryKeepsAnObjectUntilItsAlertHasBeenSent) {
  EXPECT_EQ(run(0, {"web01", "web02"}).size(), 2u);
  for (double at = 60; at <= 4000; at += 60) fail(at);
  Expirer expirer(config_, [this] { return now_; });
  now_ = kStart + 4000;
  expirer.handle(ExpiryItem{kRule, rule_, nullptr});
  EXPECT_EQ(server_.command({"EXISTS", "state:metricquery:cpu:web02:0"}), "1");
  // The queries come back; web02's alert goes out; after that the hour applies.
  EXPECT_EQ(run(4020, {}), Packets{});
  EXPECT_EQ(run(4080, {}), Packets{});
  EXPECT_EQ(run(4140, {}), Packets{});
  EXPECT_EQ(run(4200, {}), (Packets{"web01 0 2", "web02 0 2"}));
  now_ = kStart + 4200;
  expirer.handle(ExpiryItem{kRule, rule_, nullptr});
  EXPECT_EQ(server_.command({"EXISTS", "state:metricquery:cpu:web02:0"}), "0");
  EXPECT_EQ(server_.command({"EXISTS", "state:metricquery:cpu:web01:0"}), "0");
}

TEST_F(NoDataTest, OverATrackersOwnStoreAnAbsentObjectIsAlertedOnce) {
  StateTracker memory([this] { return now_; });
  EvaluationContext context{config_, [](const std::string&) { return std::nullopt; }, memory,
                            [this] { return now_; }};
  const AlertPolicy policy = AlertPolicy::of_rule(rule_);
  const json result = testing::query_result({"hostname", "cpu", "usage"}, {{"web02", "0", "10"}});
  evaluate_row(WorkItem{kRule, rule_}, rule_,
               read_row(result["Rows"][0], find_result_columns(result, rule_), rule_), context);
  packets();
  now_ = kStart + 200;
  const NoDataContext absence{config_, kRule, rule_, policy, nullptr, {}, now_, kStart};
  EXPECT_EQ(run_no_data_pass(memory, absence), 1);
  EXPECT_EQ(packets(), Packets{"web02 0 2"});
  EXPECT_EQ(run_no_data_pass(memory, absence), 0);
}

}  // namespace
}  // namespace kelpwarden
