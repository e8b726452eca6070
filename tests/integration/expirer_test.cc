/*
 * Exercises the pass that deletes stale tracked states from Redis and closes the problems they
 * held. Tests write records through a StateTracker, or straight into the server, move a
 * hand-driven clock forward, then hand an ExpiryItem to an Expirer and look at what is left in the
 * store, the log, the output channels and the alert queue. An item with a rule name sweeps that
 * rule's states, while one with an empty name and a list of rules sweeps states belonging to no
 * listed rule. Records must be written before the clock moves, because idle time is the gap
 * between the two.
 */
#include "daemon/expirer.h"

#include <gtest/gtest.h>

#include <regex>

#include "state/decision_history.h"
#include "store/store_errors.h"
#include "support/worker_fixture.h"

namespace kelpwarden {
namespace {

using nlohmann::json;

// Members are initialised in declaration order, so now_ and state_ have to stay above tracker_,
// which is built from both. Both clock lambdas read now_ through this: adding to now_ ages the
// stored records for the tracker and the expirer together, with no sleeping.
class ExpirerTest : public testing::StoresFixture {
 protected:
  ExpirerTest()
      : state_(store_options(*config_.state_store)), tracker_(state_, [this] { return now_; }) {}

  // Built on first use and then reused, so a test can add output channels to config_, or stop the
  // server, at a chosen moment relative to construction. Repeated calls within a test reach the
  // same instance, including whatever it keeps between passes.
  Expirer& expirer() {
    if (!expirer_) expirer_ = std::make_unique<Expirer>(config_, [this] { return now_; });
    return *expirer_;
  }

  bool tracked(const std::string& objid) { return tracker_.exists(objid); }

  double now_ = 1'700'000'000;
  RedisStore state_;
  StateTracker tracker_;
  std::unique_ptr<Expirer> expirer_;
};

TEST_F(ExpirerTest, RemovesObjectsIdleForMoreThanAnHourUnderTheRuleOnly) {
  const double start = now_;
  tracker_.add("metricquery:cpu:web01:3", "critical");
  tracker_.add("metricquery:cpu:web02:0", "normal");
  tracker_.add("metricquery:cpu:web03:1", "warning");
  tracker_.add("metricquery:disk:web01:/", "normal");  // another rule
  tracker_.add("metricquery:cpu", "normal");           // the bare key name is not listed
  now_ = start + 0.9;
  tracker_.update("metricquery:cpu:web02:0", "normal");
  now_ = start + 1;
  tracker_.update("metricquery:cpu:web03:1", "warning");
  now_ = start + 3600.9;  // idle: 3600.9, 3600.0 and 3599.9 seconds

  // The limit is exclusive: web01 at 3600.9 s goes, web02 at exactly 3600.0 s stays. web02 and
  // web03 were re-sent with an unchanged state, so an update that changes nothing still counts as
  // being seen.
  expirer().handle(ExpiryItem{"metricquery:cpu", testing::cpu_rule()});

  EXPECT_FALSE(tracked("metricquery:cpu:web01:3"));
  EXPECT_TRUE(tracked("metricquery:cpu:web02:0"));
  EXPECT_TRUE(tracked("metricquery:cpu:web03:1"));
  EXPECT_TRUE(tracked("metricquery:disk:web01:/"));
  EXPECT_TRUE(tracked("metricquery:cpu"));
  // The logged last_touched is the idle time in seconds, not a timestamp, which would start with
  // 17000. The search stops at 3600, so it does not pin how the fraction is printed.
  EXPECT_NE(
      log().find("[INFO] kelpwarden - Expiring objid metricquery:cpu:web01:3 last_touched=3600"),
      std::string::npos)
      << log();
  EXPECT_EQ(log().find("Expiring objid metricquery:cpu:web02:0"), std::string::npos);
  EXPECT_TRUE(std::regex_search(
      log(),
      std::regex(
          R"(\[INFO\] kelpwarden - \[tid=\d+\] Performing expiry for rule metricquery:cpu)")));
}

// Alertmanager shows a problem until it is told it ended: a problem removed with its state ends
// under the labels it fired with; a removed normal state tells it nothing.
TEST_F(ExpirerTest, AProblemRemovedWithItsStateEndsInTheOutputs) {
  OutputChannel& am = config_.outputs.add("alertmanager", OutputChannel::Interest::states, 100);
  OutputChannel& hook = config_.outputs.add("webhook", OutputChannel::Interest::packets, 100);
  const json data{
      {"alert_hostname", "web01"}, {"alert_object", "3"}, {"rc", 2}, {"rc_text", "hot"}};
  tracker_.add("metricquery:cpu:web01:3", "critical", data);
  tracker_.add("metricquery:cpu:web02:0", "normal",
               json{{"alert_hostname", "web02"}, {"alert_object", "0"}});
  // Shares the data above, whose rc is 2, but is stored as a warning. The notice is expected to
  // say ends=1, so the previous code has to follow the stored state and not the data's rc.
  tracker_.add("metricquery:gone:web01:3", "warning", data);
  now_ += 3601;
  json rule = testing::cpu_rule();
  rule["name"] = "CPU usage";
  expirer().handle(ExpiryItem{"metricquery:cpu", rule});
  // Empty name, null rule and a list make this the removed-rules pass. metricquery:gone is missing
  // from the list, so its state is swept here, 3601 s idle.
  expirer().handle(ExpiryItem{"", nullptr,
                              std::make_shared<const std::vector<std::string>>(
                                  std::vector<std::string>{"metricquery:cpu"})});
  EXPECT_FALSE(tracked("metricquery:cpu:web01:3"));
  EXPECT_FALSE(tracked("metricquery:gone:web01:3"));
  std::vector<std::string> heard;
  for (const OutputNotice& n : am.take_all(std::chrono::milliseconds(0))) {
    heard.push_back(fmt::format("{} {} {} {} ends={} gone={} firing={}", n.rule, n.rule_name,
                                n.result.alert_hostname, n.result.alert_object, n.previous_rc,
                                n.gone, n.firing));
  }
  // The first pass had a rule with a name, giving "CPU usage"; the second had no rule to ask, so
  // the key stands in for the name. web02 was normal and leaves no line.
  EXPECT_EQ(heard, (std::vector<std::string>{
                       "metricquery:cpu CPU usage web01 3 ends=2 gone=true firing=false",
                       "metricquery:gone metricquery:gone web01 3 ends=1 gone=true firing=false"}));
  // These records carry no request for a closing packet, so a channel interested in packets hears
  // nothing even though two problems ended.
  EXPECT_EQ(hook.size(), 0u);
}

TEST_F(ExpirerTest, SeveralIdleObjectsAreAllRemovedAndAnEmptyListingOnlyLogsTheStart) {
  for (const char* objid : {"metricquery:cpu:a:1", "metricquery:cpu:b:2", "metricquery:cpu:c:3"}) {
    tracker_.add(objid, "critical");
  }
  now_ += 7200;
  expirer().handle(ExpiryItem{"metricquery:cpu", json(nullptr)});  // a rule gone since listing
  for (const char* objid : {"metricquery:cpu:a:1", "metricquery:cpu:b:2", "metricquery:cpu:c:3"}) {
    EXPECT_FALSE(tracked(objid));
  }
  // Emptied because the three removals above logged "Expiring" lines, which would defeat the
  // negative check below.
  log_.str("");
  expirer().handle(ExpiryItem{"metricquery:none", json::object()});
  EXPECT_NE(log().find("Performing expiry for rule metricquery:none"), std::string::npos);
  EXPECT_EQ(log().find("Expiring"), std::string::npos);
}

TEST_F(ExpirerTest, StoreFailureIsLoggedAndTheThreadGoesOn) {
  tracker_.add("metricquery:cpu:a:1", "critical");
  now_ += 7200;
  // Constructed while the server is still up, so the failure below hits a running expirer in the
  // middle of its work, not its construction.
  expirer();
  server_.stop();
  expirer().handle(ExpiryItem{"metricquery:cpu", json::object()});
  EXPECT_NE(log().find("[WARNING] kelpwarden - An error occurred while expiring the states of rule "
                       "metricquery:cpu"),
            std::string::npos);
  server_.start();  // empty again
  // This test's own connection went stale too; the command is sent again on a new one.
  EXPECT_FALSE(tracker_.exists("metricquery:cpu:a:1"));
  tracker_.add("metricquery:cpu:a:1", "critical");
  now_ += 7200;
  // The same expirer that met the failure is used again: it must work once the server is back,
  // without being rebuilt.
  expirer().handle(ExpiryItem{"metricquery:cpu", json::object()});
  EXPECT_FALSE(tracked("metricquery:cpu:a:1"));
}

TEST_F(ExpirerTest, GlobCharactersInARuleNameAreTakenLiterally) {
  tracker_.add("metricquery:disk[0]:web01:/", "critical");
  tracker_.add("metricquery:disk0:web01:/", "critical");
  tracker_.add("metricquery:disk*x:web01:/", "critical");
  now_ += 7200;
  // Read as a glob, disk[0] would match disk0 and miss its own literal name, so both checks below
  // would turn out the other way round.
  expirer().handle(ExpiryItem{"metricquery:disk[0]", json::object()});
  EXPECT_FALSE(tracked("metricquery:disk[0]:web01:/"));
  EXPECT_TRUE(tracked("metricquery:disk0:web01:/"));
  // Unescaped, the star would also cover disk*x and delete a state of another rule. Taken
  // literally, no stored state belongs to this name.
  expirer().handle(ExpiryItem{"metricquery:disk*", json::object()});
  EXPECT_TRUE(tracked("metricquery:disk*x:web01:/"));
}

TEST_F(ExpirerTest, StatesOfRulesNoLongerListedExpireWithTheSameIdleRule) {
  tracker_.add("metricquery:gone:web01:3", "critical");
  tracker_.add("metricquery:cpu:web01:3", "critical");        // a listed rule's own item does it
  // Ownership has to be decided by comparing against the listed names. Cutting the objid at its
  // second colon would give metricquery:team1, which is not listed, and the state would be lost.
  tracker_.add("metricquery:team1:cpu:web01:3", "critical");  // a listed name with colons
  tracker_.add("kelpwarden:host:kelpwarden/timestream", "critical");  // no rule at all
  now_ += 7200;
  tracker_.add("metricquery:renamed:web01:1", "critical");  // no rule, but seen just now
  const auto listed = std::make_shared<const std::vector<std::string>>(
      std::vector<std::string>{"metricquery:cpu", "metricquery:team1:cpu"});
  expirer().handle(ExpiryItem{"", nullptr, listed});
  EXPECT_FALSE(tracked("metricquery:gone:web01:3"));
  EXPECT_FALSE(tracked("kelpwarden:host:kelpwarden/timestream"));
  EXPECT_TRUE(tracked("metricquery:cpu:web01:3"));
  EXPECT_TRUE(tracked("metricquery:team1:cpu:web01:3"));
  EXPECT_TRUE(tracked("metricquery:renamed:web01:1"));
  EXPECT_NE(log().find("Performing expiry for the states of removed rules"), std::string::npos);
}

// An object's decision history goes with its state, on both passes; the removed-rules pass never
// takes a history for a state of its own.
TEST_F(ExpirerTest, DecisionHistoriesAreRemovedWithTheirStates) {
  DecisionHistory history(state_);
  auto entry = [](const std::string& objid) {
    HistoryEntry made;
    made.objid = objid;
    made.to = "critical";
    made.decision = "sent";
    return made;
  };
  tracker_.add("metricquery:cpu:web01:3", "critical");
  tracker_.add("metricquery:gone:web01:3", "critical");
  now_ += 7200;
  tracker_.add("metricquery:cpu:web02:0", "critical");  // seen just now: stays
  ASSERT_FALSE(history.append({entry("metricquery:cpu:web01:3"), entry("metricquery:gone:web01:3"),
                               entry("metricquery:cpu:web02:0")}));
  // Asks the server for the raw key, so the answer does not depend on how DecisionHistory reads or
  // reports a missing history.
  const auto history_exists = [&](const std::string& objid) {
    return server_.command({"EXISTS", "state:" + DecisionHistory::name_of(objid)}) == "1";
  };
  // Proves the key is spelled right and the history was written; without it the later "does not
  // exist" checks could pass for nothing.
  ASSERT_TRUE(history_exists("metricquery:cpu:web01:3"));

  expirer().handle(ExpiryItem{"metricquery:cpu", testing::cpu_rule()});
  EXPECT_FALSE(history_exists("metricquery:cpu:web01:3"));
  EXPECT_TRUE(history_exists("metricquery:cpu:web02:0"));

  const auto listed =
      std::make_shared<const std::vector<std::string>>(std::vector<std::string>{"metricquery:cpu"});
  expirer().handle(ExpiryItem{"", nullptr, listed});
  EXPECT_FALSE(tracked("metricquery:gone:web01:3"));
  EXPECT_FALSE(history_exists("metricquery:gone:web01:3"));
  EXPECT_TRUE(history_exists("metricquery:cpu:web02:0"));
  // "cannot be read" is the wording used for a skipped record, so its absence shows that no
  // history key was taken for a state record.
  EXPECT_EQ(log().find("cannot be read"), std::string::npos) << log();
  EXPECT_EQ(log().find("state by state"), std::string::npos) << log();
}

TEST_F(ExpirerTest, AnUnreadableRecordIsSkippedAndTheOthersStillExpire) {
  tracker_.add("metricquery:cpu:a:1", "critical");
  // Written past the tracker to get two kinds of bad record: text that is not JSON, and below it
  // valid JSON that is an array and not an object. The readable neighbours must go in the same
  // pass.
  server_.command({"SET", "state:metricquery:cpu:a:2", "{garbage"});
  server_.command({"SET", "state:metricquery:cpu:a:3", "[1]"});
  tracker_.add("metricquery:cpu:a:4", "critical");
  now_ += 7200;
  expirer().handle(ExpiryItem{"metricquery:cpu", json::object()});
  EXPECT_FALSE(tracked("metricquery:cpu:a:1"));
  EXPECT_FALSE(tracked("metricquery:cpu:a:4"));
  for (const char* unreadable : {"metricquery:cpu:a:2", "metricquery:cpu:a:3"}) {
    EXPECT_NE(log().find(std::string("[WARNING] kelpwarden - Skipping the tracked state ") +
                         unreadable + ": it cannot be read"),
              std::string::npos)
        << log();
  }
  // A bad record is handled on its own; this message belongs to a failure that ends the whole
  // pass.
  EXPECT_EQ(log().find("An error occurred while expiring"), std::string::npos) << log();
}

// An announced problem kept for closing gets one rc 0 packet as its state goes: idle past the
// hour, or at once when its rule is removed or disabled. Without the flag, or for a problem never
// announced, the state goes (or stays) silently as before.
TEST_F(ExpirerTest, AnnouncedProblemsKeptForClosingGetOnePacketAsTheyGo) {
  enum class Pass { rule, removed, disabled };
  struct Case {
    const char* name;
    Pass pass;
    bool flag;
    bool announced;
    double idle;
    const char* packet;  // the packet's text, or null for none
    bool stays;
  };
  // The 60 s rows separate closing from ageing: they are far below the hour, so a state there goes
  // just when its rule is removed or disabled and the record asks for closing. The idle text names
  // the 3600 s limit, not the 3601 s actually waited.
  const std::vector<Case> cases{
      {"idle", Pass::rule, true, true, 3601, "CPU usage no longer watched: no row for 3600 s",
       false},
      {"idle without the flag", Pass::rule, false, true, 3601, nullptr, false},
      {"idle, never announced", Pass::rule, true, false, 3601, nullptr, false},
      {"seen lately", Pass::rule, true, true, 60, nullptr, true},
      {"rule removed", Pass::removed, true, true, 60,
       "metricquery:gone no longer watched: rule removed", false},
      {"rule removed without the flag", Pass::removed, false, true, 60, nullptr, true},
      {"rule disabled", Pass::disabled, true, true, 60,
       "CPU usage no longer watched: rule disabled", false},
      {"rule disabled without the flag", Pass::disabled, false, true, 60, nullptr, true},
  };
  OutputChannel& am = config_.outputs.add("alertmanager", OutputChannel::Interest::states, 100);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // One expirer and one channel serve all the cases, so store and clock are reset here, and
    // queue and channel are drained after each pass. The log is not cleared, but the expected
    // packet texts differ from case to case.
    server_.command({"FLUSHALL"});
    now_ = 1'700'000'000;
    const std::string rule_key = c.pass == Pass::removed ? "metricquery:gone" : "metricquery:cpu";
    const std::string objid = rule_key + ":web01:3";
    tracker_.add(objid, "critical",
                 json{{"alert_hostname", "web01"},
                      {"alert_object", "3"},
                      {"rc", 2},
                      {"rc_text", "CPU usage on web01/3 is 97.0%"}});
    json fields = json::object();
    if (c.announced) fields["announced"] = true;
    if (c.flag) fields["close_on_expiry"] = true;
    // Set before the clock moves, so the record's idle time is exactly c.idle.
    tracker_.set_fields(objid, fields);
    now_ += c.idle;
    json rule = testing::cpu_rule();
    rule["name"] = "CPU usage";
    if (c.pass == Pass::disabled) rule["enabled"] = false;
    const ExpiryItem item = c.pass == Pass::removed
                                ? ExpiryItem{"", nullptr,
                                             std::make_shared<const std::vector<std::string>>(
                                                 std::vector<std::string>{"metricquery:cpu"})}
                                : ExpiryItem{"metricquery:cpu", rule};
    expirer().handle(item);
    expirer().handle(item);  // a second pass finds nothing more to close
    EXPECT_EQ(tracked(objid), c.stays);
    const std::vector<AlertPair> sent = drain(config_.alert_queue);
    const std::vector<OutputNotice> heard = am.take_all(std::chrono::milliseconds(0));
    // Only the packet queue is checked here: a problem that goes without a packet may still be
    // told to the states channel.
    if (!c.packet) {
      EXPECT_TRUE(sent.empty()) << sent.front().second.rc_text;
      continue;
    }
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].first.name, rule_key);
    EXPECT_EQ(sent[0].second.alert_hostname, "web01");
    EXPECT_EQ(sent[0].second.alert_object, "3");
    EXPECT_EQ(sent[0].second.rc, RC_NORMAL);
    EXPECT_EQ(sent[0].second.rc_text, c.packet);
    // The closing packet carries the time of the pass, not that of the last measurement.
    EXPECT_EQ(sent[0].second.evaluated_at, now_);
    EXPECT_NE(log().find(std::string("Alert:  web01 3 ") + c.packet), std::string::npos) << log();
    // Alertmanager hears the same end, once.
    ASSERT_EQ(heard.size(), 1u);
    EXPECT_TRUE(heard[0].gone);
    EXPECT_EQ(heard[0].previous_rc, RC_CRITICAL);
    EXPECT_EQ(heard[0].result.rc_text, c.packet);
  }
}

// The record as the batched evaluation writes it carries the rule's choice past the rule: after a
// restart (a new expirer) the rule's removal still closes the problem, once.
TEST_F(ExpirerTest, ARecordWrittenByTheBatchIsClosedWhenItsRuleIsRemoved) {
  StateBatch batch(state_);
  StateUpdate update{"metricquery:cpu:web01:3",
                     "critical",
                     json{{"alert_hostname", "web01"}, {"alert_object", "3"}, {"rc", 2}},
                     now_,
                     2,
                     0,
                     "-",
                     false,
                     StateUpdate::IfNew{true, false, 1, true, false}};
  // The one update object is sent twice, so web01 is stored with the flag and web02 without it. No
  // set_fields call follows: the batch itself must leave in the record what closing needs.
  update.close_on_expiry = true;
  ASSERT_FALSE(batch.update({update}).at(0).failed());
  update.objid = "metricquery:cpu:web02:3";
  update.data["alert_hostname"] = "web02";
  update.close_on_expiry = false;
  ASSERT_FALSE(batch.update({update}).at(0).failed());
  // 30 s is far too short for the idle rule, so web01 can go only by being closed, and web02 has
  // to stay.
  now_ += 30;
  const auto listed = std::make_shared<const std::vector<std::string>>(
      std::vector<std::string>{"metricquery:disk"});
  for (int restart = 0; restart < 2; ++restart) {
    // A fresh expirer for each round has no memory of the rule or of the earlier pass. The choice
    // must come from the record, and the second round stays silent because that record is gone.
    Expirer(config_, [this] { return now_; }).handle(ExpiryItem{"", nullptr, listed});
  }
  EXPECT_FALSE(tracked("metricquery:cpu:web01:3"));
  EXPECT_TRUE(tracked("metricquery:cpu:web02:3"));
  const std::vector<AlertPair> sent = drain(config_.alert_queue);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].second.alert_hostname, "web01");
  EXPECT_EQ(sent[0].second.rc, RC_NORMAL);
  EXPECT_EQ(sent[0].second.rc_text, "metricquery:cpu no longer watched: rule removed");
}

// Without an alerting section nothing is queued, but the state still goes.
TEST_F(ExpirerTest, AClosingNeedsAnAlertingServerToBeQueued) {
  ConfigOptions options;
  options.logger = config_.logger;
  // Sharing the store and logger lets tracker_ and log() observe what an expirer running on the
  // other configuration does.
  options.state_store = config_.state_store;
  options.alerts_enabled = false;
  Config quiet(options);
  tracker_.add("metricquery:cpu:web01:3", "critical",
               json{{"alert_hostname", "web01"}, {"alert_object", "3"}});
  tracker_.set_fields("metricquery:cpu:web01:3",
                      json{{"announced", true}, {"close_on_expiry", true}});
  now_ += 3601;
  Expirer(quiet, [this] { return now_; }).handle(ExpiryItem{"metricquery:cpu", json::object()});
  EXPECT_FALSE(tracked("metricquery:cpu:web01:3"));
  EXPECT_EQ(quiet.alert_queue.size(), 0u);
  EXPECT_NE(log().find("no longer watched: no row for 3600 s"), std::string::npos) << log();
}

TEST_F(ExpirerTest, ItemsTakenDuringShutdownAreStillHandled) {
  tracker_.add("metricquery:cpu:a:1", "critical");
  now_ += 7200;
  config_.expire_queue.put(ExpiryItem{"metricquery:cpu", json::object()});
  // Set before run() starts, so the item is already waiting when shutdown is seen. run() is called
  // on the test's own thread and must return by itself.
  config_.flags.fetch_or(CONFIG_FLAG_EXIT);
  expirer().run();  // handles the item, then ends on the next empty wait
  EXPECT_FALSE(tracked("metricquery:cpu:a:1"));
}

}  // namespace
}  // namespace kelpwarden
