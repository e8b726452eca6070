#include "daemon/worker.h"

#include "daemon/self_monitor.h"
#include "rules/rule.h"

#include <gtest/gtest.h>

#include "support/worker_fixture.h"

namespace kelpwarden {
namespace {

using nlohmann::json;
using testing::cpu_rule;
using testing::query_result;

const std::vector<std::string> kColumns{"hostname", "cpu", "usage"};

TEST(ReturningMemoryTest, AfterManyRowsOrAManyBytesOfAnswers) {
  struct Case {
    long long rows;
    std::uint64_t bytes;
    bool returns;
  };
  for (const Case& c : std::vector<Case>{{0, 0, false},
                                         {9'999, (4u << 20) - 1, false},
                                         {10'000, 0, true},
                                         {3, 4u << 20, true},
                                         {0, 60u << 20, true}}) {
    EXPECT_EQ(worth_returning_memory(c.rows, c.bytes), c.returns) << c.rows << " " << c.bytes;
  }
}

class WorkerTest : public testing::StoresFixture {
 protected:
  Worker& worker() {
    if (!worker_)
      worker_ = std::make_unique<Worker>(config_, script_.factory(), [this] { return now_; });
    return *worker_;
  }

  // Runs the rule once over a result of (host, cpu, usage) rows.
  void run_rule(const json& rule,
                const std::vector<std::vector<std::optional<std::string>>>& rows) {
    script_.results.push_back(query_result(kColumns, rows));
    worker().handle(WorkItem{"metricquery:cpu", rule});
  }

  std::size_t count(const std::string& text) const {
    std::size_t found = 0;
    const std::string all = log();
    for (auto at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) ++found;
    return found;
  }

  testing::QueryScript script_;
  double now_ = 1'700'000'000;
  std::unique_ptr<Worker> worker_;
};

TEST_F(WorkerTest, WorkedExampleWithAndWithoutOverride) {
  set_check("mhst:web01:3", R"({"upper_warning": 90, "upper_critical": 98})");
  struct Case {
    const char* host;
    const char* value;
    int rc;
    const char* text;
  };
  const Case cases[] = {
      {"web02", "97.26", 2, "CPU usage on web02/3 is 97.3% (critical at 95.5)"},
      {"web01", "97.26", 1, "CPU usage on web01/3 is 97.3% (warning at 90)"},
      {"web03", "85.0", 1, "CPU usage on web03/3 is 85.0% (warning at 80.0)"},
      {"web04", "80", 0, "CPU usage on web04/3 is back to 80.0%"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    run_rule(cpu_rule(), {{c.host, "3", c.value}});
    // A first sighting is alerted whatever its state.
    const auto alerts = drain(config_.alert_queue);
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_EQ(alerts[0].first.name, "metricquery:cpu");
    EXPECT_EQ(alerts[0].second.alert_hostname, c.host);
    EXPECT_EQ(alerts[0].second.alert_object, "3");
    EXPECT_EQ(alerts[0].second.rc, c.rc);
    EXPECT_EQ(alerts[0].second.rc_text, c.text);
    EXPECT_EQ(drain(config_.metric_queue).size(), 1u);
    EXPECT_NE(log().find(std::string("[INFO] kelpwarden - Alert:  ") + c.host + " 3 " + c.text),
              std::string::npos);
  }
  EXPECT_EQ(script_.received.front(),
            "SELECT hostname, cpu, avg(measure_value::double) AS usage FROM monitoring.hosts "
            "WHERE measure_name = 'cpu_usage' AND time > ago(15m) GROUP BY hostname, cpu");
  EXPECT_NE(log().find(
                "[DEBUG] kelpwarden - using override {\"upper_critical\":98,\"upper_warning\":90}"),
            std::string::npos);
  EXPECT_NE(log().find("[INFO] kelpwarden - Tracking new resource metricquery:cpu:web01:3 warning"),
            std::string::npos);
}

TEST_F(WorkerTest, ABelowRuleTakesTheLowerPairOfAnOverride) {
  set_check("mhst:web01:3", R"({"lower_warning": 50, "lower_critical": 30,
                                "upper_warning": 1, "upper_critical": 2})");
  json rule = cpu_rule();
  rule["alert_threshold"] = "below";
  rule["warning"] = 20;
  rule["critical"] = 10;
  const std::tuple<const char*, int, const char*> cases[] = {
      {"web01", 1, "CPU usage on web01/3 is 40.0% (warning at 50)"},  // the override's pair
      {"web02", 0, "CPU usage on web02/3 is back to 40.0%"},          // the rule's own pair
  };
  for (const auto& [host, rc, text] : cases) {
    SCOPED_TRACE(host);
    run_rule(rule, {{host, "3", "40"}});
    const auto alerts = drain(config_.alert_queue);
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_EQ(alerts[0].second.rc, rc);
    EXPECT_EQ(alerts[0].second.rc_text, text);
  }
}

TEST_F(WorkerTest, ARedisRestartBetweenTwoRunsCostsNothing) {
  run_rule(cpu_rule(), {{"web01", "3", "97"}});
  EXPECT_EQ(count("Tracking new resource metricquery:cpu:web01:3"), 1u);
  server_.command({"SAVE"});  // the restarted server loads its data again
  server_.stop();
  server_.start();
  now_ += 60;
  run_rule(cpu_rule(), {{"web01", "3", "97"}});
  // The stale connections were replaced at once: the row was evaluated, the object is known.
  EXPECT_EQ(count("Tracking new resource metricquery:cpu:web01:3"), 1u);
  EXPECT_EQ(count("An error occurred"), 0u) << log();
  EXPECT_EQ(drain(config_.metric_queue).size(), 2u);
}

// A run after a gap in which a problem's window passed (the daemon was down): one packet, one
// line with the count, and nothing again at the run after.
TEST_F(WorkerTest, AProblemWhoseWindowPassedWhileNothingRanIsAnnouncedOnceAndLogged) {
  const std::vector<std::pair<double, const char*>> runs{
      {0, "50"}, {60, "97"}, {120, "97"}, {400, "97"}, {460, "97"}};
  const double start = now_;
  std::vector<std::size_t> alerts;
  for (const auto& [at, value] : runs) {
    now_ = start + at;
    run_rule(cpu_rule(100), {{"web01", "3", value}, {"web02", "3", "10"}});
    alerts.push_back(drain(config_.alert_queue).size());
  }
  EXPECT_EQ(alerts, (std::vector<std::size_t>{2, 0, 0, 1, 0}));
  EXPECT_EQ(count("[INFO] kelpwarden - Rule CPU usage: problems announced late, their alert "
                  "window having passed while they were not evaluated: 1\n"),
            1u)
      << log();
  EXPECT_EQ(count("Alert:  web01 3 CPU usage on web01/3 is 97.0% (critical at 95.5)"), 1u);
}

struct TimelineStep {
  double at;
  const char* usage;
  bool alerted;
  int rc;
};

TEST_F(WorkerTest, AlertTimelineOfAFiveMinuteWindow) {
  const TimelineStep steps[] = {
      {0, "50", true, 0},                             // first sighting
      {60, "50", false, 0},   {120, "97", false, 2},  // change: the age starts again
      {180, "97", false, 2},  {240, "97", false, 2},  {300, "97", false, 2},
      {360, "97", false, 2},  {420, "97", false, 2},  // age exactly 300: not above it
      {480, "97", true, 2},   {540, "97", true, 2},   {600, "97", true, 2},
      {660, "97", true, 2},   {720, "97", false, 2},   // age exactly 600: not below it
      {780, "97", false, 2},  {840, "50", true, 0},    // recovery
      {900, "50", false, 0},  {960, "85", false, 1},   // warning, then critical restarts the age
      {1200, "97", false, 2}, {1320, "97", false, 2},  // age 120
      {1560, "97", true, 2},                           // age 360
  };
  const double start = now_;
  for (const TimelineStep& step : steps) {
    SCOPED_TRACE(step.at);
    now_ = start + step.at;
    run_rule(cpu_rule(300), {{"web01", "3", step.usage}});
    const auto alerts = drain(config_.alert_queue);
    ASSERT_EQ(alerts.size(), step.alerted ? 1u : 0u);
    if (step.alerted) {
      EXPECT_EQ(alerts[0].second.rc, step.rc);
    }
    const auto metrics = drain(config_.metric_queue);
    ASSERT_EQ(metrics.size(), 1u);
    EXPECT_EQ(metrics[0].second.rc, step.rc);
    // The measurement says whether the row's packet went out, for dashboards.
    EXPECT_EQ(metrics[0].second.alerted, step.alerted);
  }
}

TEST_F(WorkerTest, ZeroWindowNeverAlerts) {
  const double start = now_;
  for (const auto& [at, usage] : std::vector<std::pair<double, const char*>>{
           {0, "97"}, {60, "50"}, {120, "97"}, {600, "97"}, {660, "50"}}) {
    now_ = start + at;
    run_rule(cpu_rule(0), {{"web01", "3", usage}});
  }
  EXPECT_TRUE(drain(config_.alert_queue).empty());
  EXPECT_EQ(drain(config_.metric_queue).size(), 5u);
}

TEST_F(WorkerTest, TwoRowsOfOneObjectInOneResultEachSeeTheOtherState) {
  run_rule(cpu_rule(300), {{"web01", "3", "97"}, {"web01", "3", "50"}});
  const auto alerts = drain(config_.alert_queue);
  ASSERT_EQ(alerts.size(), 2u);
  EXPECT_EQ(alerts[0].second.rc, 2);  // first sighting
  EXPECT_EQ(alerts[1].second.rc, 0);  // recovery
}

// Every row of a run is judged at the time its cycle was due, however the clock moves meanwhile:
// the state records and the results carry that one time.
TEST_F(WorkerTest, EveryRowOfARunIsJudgedAtItsCyclesTime) {
  double real = 1'700'000'000.5;
  worker_ = std::make_unique<Worker>(config_, script_.factory(), [&] { return real += 0.125; });
  const std::pair<double, const char*> runs[] = {{1'700'000'040, "97"}, {1'700'000'100, "50"}};
  for (const auto& [slot, usage] : runs) {
    SCOPED_TRACE(slot);
    script_.results.push_back(query_result(kColumns, {{"web01", "3", usage}, {"web02", "3", "1"}}));
    WorkItem item{"metricquery:cpu", cpu_rule(300)};
    item.judged_at = slot;
    worker().handle(item);
    for (const auto& [pair_item, result] : drain(config_.metric_queue)) {
      EXPECT_EQ(result.evaluated_at, slot) << result.alert_hostname;
    }
    drain(config_.alert_queue);
  }
  const json changed = json::parse(server_.command({"GET", "state:metricquery:cpu:web01:3"}));
  EXPECT_EQ(changed["track_start"].get<double>(), 1'700'000'040);
  EXPECT_EQ(changed["last_change"].get<double>(), 1'700'000'100);
  EXPECT_EQ(changed["last_touched"].get<double>(), 1'700'000'100);
  const json kept = json::parse(server_.command({"GET", "state:metricquery:cpu:web02:3"}));
  EXPECT_EQ(kept["last_change"].get<double>(), 1'700'000'040);
  EXPECT_EQ(kept["last_touched"].get<double>(), 1'700'000'100);
}

TEST_F(WorkerTest, TwoRulesReportingOneObjectKeepTheirOwnStates) {
  run_rule(cpu_rule(300), {{"web01", "3", "97"}});
  script_.results.push_back(query_result(kColumns, {{"web01", "3", "50"}}));
  worker().handle(WorkItem{"metricquery:other", cpu_rule(300)});
  EXPECT_EQ(server_.command({"EXISTS", "state:metricquery:cpu:web01:3"}), "1");
  EXPECT_EQ(server_.command({"EXISTS", "state:metricquery:other:web01:3"}), "1");
  EXPECT_NE(
      server_.command({"GET", "state:metricquery:cpu:web01:3"}).find("\"state\":\"critical\""),
      std::string::npos);
}

TEST_F(WorkerTest, UnreadableRowsAreLoggedAndSkippedWhileLaterRowsAreEvaluated) {
  run_rule(cpu_rule(), {{"web01", "3", std::nullopt},
                        {"web02", "3", "12,5"},
                        {"web03"},
                        {"web04", "3", "NaN"},
                        {"web05", "3", "1e3"}});
  const auto metrics = drain(config_.metric_queue);
  ASSERT_EQ(metrics.size(), 2u);
  EXPECT_EQ(metrics[0].second.alert_hostname, "web04");
  EXPECT_EQ(metrics[0].second.rc, 0);  // not a number is normal
  EXPECT_EQ(metrics[1].second.alert_hostname, "web05");
  EXPECT_EQ(metrics[1].second.rc, 2);
  // The first such row in three warnings, the others only in the run's line with the count: four
  // warnings, not three per row.
  EXPECT_EQ(count("[WARNING]"), 4u) << log();
  EXPECT_EQ(count("An error occurred while processing the query results"), 1u) << log();
  const std::string first_row =
      "{\"Data\":[{\"ScalarValue\":\"web01\"},{\"ScalarValue\":\"3\"},{\"NullValue\":true}]}";
  EXPECT_NE(
      log().find("[WARNING] kelpwarden - An error occurred while processing the query results "
                 "for rule CPU usage\n"),
      std::string::npos)
      << log();
  EXPECT_NE(log().find("[WARNING] kelpwarden - The exception was: the cell 2 for 'value' holds no "
                       "ScalarValue\n"),
            std::string::npos)
      << log();
  EXPECT_NE(log().find("[WARNING] kelpwarden - The erroneous data is: " + first_row + "\n"),
            std::string::npos)
      << log();
  EXPECT_NE(
      log().find("[WARNING] kelpwarden - Rule CPU usage: 3 of 5 rows could not be used and "
                 "were skipped; the first: the cell 2 for 'value' holds no ScalarValue in "
                 "{\"Data\":[{\"ScalarValue\":\"web01\"},{\"ScalarValue\":\"3\"},{\"NullValue\":"
                 "true}]}"),
      std::string::npos)
      << log();
  // The rule's health has the figures of the run; some rows were usable, so it is no failure.
  const auto health = config_.query_health.rules().at("metricquery:cpu");
  ASSERT_TRUE(health.last_run);
  EXPECT_EQ(health.last_run->rows, 5);
  EXPECT_EQ(health.last_run->skipped, 3);
  EXPECT_EQ(health.last_run->objects_by_state, (std::array<long long, 3>{1, 0, 1}));
  EXPECT_EQ(health.consecutive_failures, 0);
  EXPECT_EQ(config_.rows_skipped.load(), 3);
}

TEST_F(WorkerTest, RulesThatYieldNoRowDatum) {
  struct Case {
    const char* name;
    json rule;
  };
  json missing_column = cpu_rule();
  missing_column["fields"]["value"] = "Usage";
  json empty_column = cpu_rule();
  empty_column["fields"]["hostname"] = "";
  json bad_threshold = cpu_rule();
  bad_threshold["critical"] = "very high";
  const Case cases[] = {{"column of another case", missing_column},
                        {"empty column name", empty_column},
                        {"threshold not a number", bad_threshold}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log_.str("");
    run_rule(c.rule, {{"web01", "3", "97"}, {"web02", "3", "97"}});
    EXPECT_TRUE(drain(config_.metric_queue).empty());
    EXPECT_EQ(count("Rule CPU usage: 2 of 2 rows could not be used and were skipped"), 1u);
    // None of its rows could be used: the run counts against the rule as a failed query does.
    const auto health = config_.query_health.rules().at("metricquery:cpu");
    EXPECT_TRUE(health.rows_unusable);
    EXPECT_NE(health.last_failure.find("none of its 2 rows could be used: "), std::string::npos)
        << health.last_failure;
  }
}

TEST_F(WorkerTest, FailedQueryDropsOnlyItsItem) {
  script_.results.push_back(std::string("ValidationException: bad query"));
  worker().handle(WorkItem{"metricquery:cpu", cpu_rule()});
  EXPECT_NE(log().find("[WARNING] kelpwarden - An error occurred while executing the timestream "
                       "query for rule CPU usage"),
            std::string::npos);
  EXPECT_NE(log().find("[WARNING] kelpwarden - The exception was: ValidationException: bad query"),
            std::string::npos);
  run_rule(cpu_rule(), {{"web01", "3", "50"}});
  EXPECT_EQ(drain(config_.metric_queue).size(), 1u);
  EXPECT_EQ(script_.clients_created, 1);  // the client stays after a failed query
}

TEST_F(WorkerTest, ClientCreationIsRetriedPerItem) {
  script_.creation_failures = {"no region", "still no region"};
  worker();
  EXPECT_NE(log().find("[WARNING] kelpwarden - An error occurred while initializing the timestream "
                       "client, will retry later"),
            std::string::npos);
  EXPECT_NE(log().find("[WARNING] kelpwarden - The exception was related to no region"),
            std::string::npos);

  worker().handle(WorkItem{"metricquery:cpu", cpu_rule()});  // fails again: dropped
  EXPECT_NE(log().find("[WARNING] kelpwarden - The exception was: still no region"),
            std::string::npos);
  EXPECT_TRUE(script_.received.empty());

  run_rule(cpu_rule(), {{"web01", "3", "50"}});  // created now
  EXPECT_EQ(script_.clients_created, 1);
  EXPECT_EQ(drain(config_.metric_queue).size(), 1u);
}

TEST_F(WorkerTest, RulesThatCannotBePreparedAreDroppedWithTwoWarnings) {
  const std::vector<std::pair<std::string, std::string>> cases{
      {"name", "the rule has no field 'name'"},
      {"query", "the rule has no field 'query'"},
      {"query_interval", "the rule has no field 'query_interval'"},
      {"fields", "the rule has no field 'fields'"},
      {"alert_duration_secs", "the rule has no field 'alert_duration_secs'"},
  };
  for (const auto& [field, reason] : cases) {
    SCOPED_TRACE(field);
    json rule = cpu_rule();
    rule.erase(field);
    log_.str("");
    worker().handle(WorkItem{"metricquery:cpu", rule});
    const std::string shown = field == "name" ? "metricquery:cpu" : "CPU usage";
    EXPECT_NE(log().find("[WARNING] kelpwarden - An error occurred while preparing the query for "
                         "rule " +
                         shown),
              std::string::npos)
        << log();
    EXPECT_NE(log().find("The exception was: " + reason), std::string::npos) << log();
  }
  json unfillable = cpu_rule();
  unfillable["query"] = "SELECT {nope}";
  worker().handle(WorkItem{"metricquery:cpu", unfillable});
  EXPECT_NE(log().find("the query template cannot be filled"), std::string::npos);
  EXPECT_TRUE(script_.received.empty());
}

TEST_F(WorkerTest, BadOverridesAndMessagesGiveUpOnlyTheirRow) {
  set_check("mhst:web01:3", "[1, 2]");
  set_check("mhst:web02:3", R"({"lower_warning": 1, "lower_critical": 0})");
  set_check("mhst:web03:3", "{}");
  json rule = cpu_rule();
  rule["messages"]["critical"] = "{name} is {value}";
  run_rule(rule, {{"web01", "3", "97"}, {"web02", "3", "97"}, {"web03", "3", "97"}});
  const auto metrics = drain(config_.metric_queue);
  ASSERT_EQ(metrics.size(), 1u);
  EXPECT_EQ(metrics[0].second.alert_hostname, "web03");
  EXPECT_EQ(metrics[0].second.rc_text, "{name} is {value}");  // cannot be filled: kept as it is
  EXPECT_NE(log().find("Alert:  web03 3 {name} is {value}"), std::string::npos);
  EXPECT_NE(log().find("Rule CPU usage: 2 of 3 rows could not be used and were skipped; the first: "
                       "the override mhst:web01:3 is not an object"),
            std::string::npos)
      << log();
  // The first of them also in the three warnings, with the row as received.
  EXPECT_EQ(count("[WARNING] kelpwarden - An error occurred while evaluating the query results for "
                  "rule CPU usage\n"),
            1u)
      << log();
  EXPECT_EQ(count("[WARNING] kelpwarden - The exception was: the override mhst:web01:3 is not an "
                  "object\n"),
            1u)
      << log();
  EXPECT_EQ(count("[WARNING] kelpwarden - The erroneous data is: "), 1u) << log();
}

// A host or object longer than 1,024 bytes, or holding a NUL (which a packet would cut short), is
// an unreadable row, counted with the others.
TEST_F(WorkerTest, OverlongAndNulNamesAreUnreadableRows) {
  const std::string longest(1024, 'h');
  run_rule(cpu_rule(), {{std::string(1025, 'h'), "3", "97"},
                        {"web01", std::string(1025, 'o'), "97"},
                        {std::string("nulhost\0evil", 12), "3", "97"},
                        {"web01", std::string("3\0", 2), "97"},
                        {"web02", "3", "97"},
                        {longest, longest, "97"}});
  const auto metrics = drain(config_.metric_queue);
  ASSERT_EQ(metrics.size(), 2u);
  EXPECT_EQ(metrics[0].second.alert_hostname, "web02");
  EXPECT_EQ(metrics[1].second.alert_hostname, longest);
  EXPECT_NE(log().find("Rule CPU usage: 4 of 6 rows could not be used and were skipped; the first: "
                       "the host is 1025 bytes long, more than 1024 in "),
            std::string::npos)
      << log().substr(0, 2000);
  EXPECT_EQ(config_.rows_skipped.load(), 4);
  // As the service writes it: an escape in the JSON text.
  try {
    read_row(json::parse(R"({"Data": [{"ScalarValue": "web01"}, {"ScalarValue": "a\u0000b"},
                                      {"ScalarValue": "1"}]})"),
             ResultColumns{0, 1, 2}, cpu_rule());
    ADD_FAILURE() << "an object with a NUL was read";
  } catch (const RuleError& error) {
    EXPECT_STREQ(error.what(), "the object holds a NUL byte");
  }
}

// The state under a row's id must be that host and object's: one that names another (left by a
// writer of an earlier key form, say) is neither taken nor overwritten, and the warning names it.
TEST_F(WorkerTest, AStoredStateOfAnotherHostAndObjectIsNotTaken) {
  const std::string record =
      R"({"announced":true,"data":{"alert_hostname":"web09","alert_object":"3","rc":2,)"
      R"("rc_text":"hot"},"held":false,"id":"metricquery:cpu:web01:3","last_change":1700000000,)"
      R"("last_touched":1700000000,"state":"critical","track_start":1700000000})";
  server_.command({"SET", "state:metricquery:cpu:web01:3", record});
  run_rule(cpu_rule(), {{"web01", "3", "10"}, {"web02", "3", "97"}});
  const auto metrics = drain(config_.metric_queue);
  ASSERT_EQ(metrics.size(), 1u);
  EXPECT_EQ(metrics[0].second.alert_hostname, "web02");
  EXPECT_EQ(server_.command({"GET", "state:metricquery:cpu:web01:3"}), record);
  EXPECT_NE(log().find("the state record metricquery:cpu:web01:3 belongs to host \"web09\" and "
                       "object \"3\", not to this row's"),
            std::string::npos)
      << log();
  // A record without names (written by hand, or by an older tool) is taken as before.
  server_.command({"SET", "state:metricquery:cpu:web03:3",
                   R"({"data":null,"id":"metricquery:cpu:web03:3","last_change":1700000000,)"
                   R"("last_touched":1700000000,"state":"critical","track_start":1700000000})"});
  run_rule(cpu_rule(), {{"web03", "3", "10"}});
  const auto again = drain(config_.metric_queue);
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(json::parse(server_.command({"GET", "state:metricquery:cpu:web03:3"}))["state"],
            "normal");
}

TEST_F(WorkerTest, OtherDirectionsAreAlwaysNormalAndIgnoreOverrides) {
  set_check("mhst:web01:3", R"({"upper_warning": 1, "upper_critical": 2})");
  json rule = cpu_rule();
  rule["alert_threshold"] = "Above";
  run_rule(rule, {{"web01", "3", "99"}});
  const auto metrics = drain(config_.metric_queue);
  ASSERT_EQ(metrics.size(), 1u);
  EXPECT_EQ(metrics[0].second.rc, 0);
  EXPECT_NE(log().find("using override"), std::string::npos);
}

TEST_F(WorkerTest, LostStateStoreGivesUpTheRestOfTheItemAndRecovers) {
  worker();
  server_.stop();
  run_rule(cpu_rule(), {{"web01", "3", "97"}, {"web02", "3", "97"}});
  EXPECT_EQ(count("An error occurred while evaluating the query results for rule CPU usage"), 1u);
  EXPECT_TRUE(drain(config_.metric_queue).empty());
  server_.start();
  run_rule(cpu_rule(), {{"web01", "3", "97"}});
  EXPECT_EQ(drain(config_.metric_queue).size(), 1u);
}

TEST_F(WorkerTest, ItemTakenAfterTheExitFlagIsDropped) {
  worker();
  config_.work_queue.put(WorkItem{"metricquery:cpu", cpu_rule()});
  config_.flags.fetch_or(CONFIG_FLAG_EXIT);
  worker().run();  // returns at once with the item taken
  EXPECT_TRUE(script_.received.empty());
  EXPECT_EQ(config_.work_queue.size(), 0u);
  EXPECT_TRUE(drain(config_.metric_queue).empty());
}

TEST_F(WorkerTest, ResultCutShortByThePageCapIsEvaluatedWithAWarning) {
  json result = query_result(kColumns, {{"web01", "3", "50"}});
  result["Truncated"] = true;
  script_.results.push_back(result);
  worker().handle(WorkItem{"metricquery:cpu", cpu_rule()});
  EXPECT_EQ(drain(config_.metric_queue).size(), 1u);
  EXPECT_NE(log().find("[WARNING] kelpwarden - The result of the timestream query for rule CPU "
                       "usage has more pages than are read"),
            std::string::npos);
}

TEST_F(WorkerTest, ResultWithoutRowsLogsNothing) {
  worker();
  log_.str("");
  run_rule(cpu_rule(), {});
  EXPECT_EQ(log().find("[WARNING]"), std::string::npos);
  EXPECT_EQ(log().find("[INFO]"), std::string::npos);
}

}  // namespace
}  // namespace kelpwarden

namespace kelpwarden {
namespace {

// A state store that refuses writes (a replica of a dead master, no memory left): the rows are
// not evaluated, the run says so in one ERROR with the count and the server's reply instead of
// warnings row by row, and the daemon's own alert about the state store follows.
TEST_F(WorkerTest, AStateStoreThatRefusesWritesIsOneErrorPerRuleAndASelfAlert) {
  struct Case {
    std::string name;
    std::vector<std::string> refuse;  // commands that make the server refuse writes
    std::vector<std::string> undo;
    std::string reply;
  };
  const int dead_port = testing::free_loopback_port();
  const std::vector<Case> cases{
      {"read-only replica",
       {"REPLICAOF", "127.0.0.1", std::to_string(dead_port)},
       {"REPLICAOF", "NO", "ONE"},
       "READONLY"},
      {"out of memory",
       {"CONFIG", "SET", "maxmemory", "1"},
       {"CONFIG", "SET", "maxmemory", "0"},
       "OOM"},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    log_.str("");
    server_.command({"FLUSHALL"});
    server_.command(test.refuse);
    run_rule(cpu_rule(), {{"web01", "1", "97"}, {"web02", "1", "10"}, {"web03", "1", "50"}});
    const std::string text = log();
    EXPECT_EQ(count("[ERROR] kelpwarden - Rule CPU usage: the state store failed 3 of 3 state "
                    "updates, their rows were not evaluated: " +
                    test.reply),
              1u)
        << text;
    EXPECT_EQ(count("[WARNING]"), 0u) << text;
    EXPECT_TRUE(drain(config_.alert_queue).empty());

    SelfMonitor monitor(config_, 3, "monitor-host");
    monitor.review_queries({"metricquery:cpu"});
    const std::vector<AlertPair> own = drain(config_.alert_queue);
    ASSERT_EQ(own.size(), 1u) << log();
    EXPECT_EQ(own[0].second.alert_object, "kelpwarden/state_store");
    EXPECT_EQ(own[0].second.rc, 2);
    EXPECT_NE(own[0].second.rc_text.find(test.reply), std::string::npos) << own[0].second.rc_text;

    server_.command(test.undo);
    run_rule(cpu_rule(), {{"web01", "1", "97"}});
    monitor.review_queries({"metricquery:cpu"});
    std::vector<std::string> objects;
    for (const AlertPair& pair : drain(config_.alert_queue)) {
      objects.push_back(pair.second.alert_object + " " + std::to_string(pair.second.rc));
    }
    EXPECT_EQ(objects, (std::vector<std::string>{"1 2", "kelpwarden/state_store 0"}));
  }
}

// Runs of a rule with a "no data" setting over the real state store, reviewed by the self-monitor
// after each run as the scheduler does at the next cycle.
class WorkerAbsenceTest : public WorkerTest {
 protected:
  WorkerAbsenceTest() {
    rule_ = cpu_rule(120);
    rule_["no_data"] = json{{"after_secs", 150}, {"state", "critical"}};
  }

  // One run at `at` seconds over rows of `hosts`, then the review; the packets as "object rc".
  std::vector<std::string> cycle(double at, const std::vector<std::string>& hosts) {
    now_ = kStart + at;
    std::vector<std::vector<std::optional<std::string>>> rows;
    for (const std::string& host : hosts) rows.push_back({host, "3", "10"});
    run_rule(rule_, rows);
    monitor_->review_queries({"metricquery:cpu"});
    std::vector<std::string> sent;
    for (const AlertPair& pair : drain(config_.alert_queue)) {
      sent.push_back(fmt::format(
          "{} {}",
          pair.second.alert_object == "3" ? pair.second.alert_hostname : pair.second.alert_object,
          pair.second.rc));
    }
    std::sort(sent.begin(), sent.end());
    return sent;
  }

  // A new process: worker and self-monitor start afresh over the same stores.
  void restart() {
    worker_.reset();
    monitor_ = make_monitor();
  }

  std::unique_ptr<SelfMonitor> make_monitor() {
    return std::make_unique<SelfMonitor>(config_, 2, "monitor-host", [this] { return now_; });
  }

  static constexpr double kStart = 1'700'000'000;
  using Sent = std::vector<std::string>;
  json rule_;
  std::unique_ptr<SelfMonitor> monitor_ = make_monitor();
};

TEST_F(WorkerAbsenceTest, AnEmptyResultWhereThereWereRowsIsOneFindingForTheRule) {
  EXPECT_EQ(cycle(0, {"web01", "web02"}), (Sent{"web01 0", "web02 0"}));
  EXPECT_EQ(cycle(60, {"web01"}), Sent{});
  // The result is empty from here on: no object is absent, the rule is.
  EXPECT_EQ(cycle(120, {}), Sent{});
  EXPECT_EQ(cycle(180, {}), Sent{"kelpwarden/metricquery:cpu 2"});
  EXPECT_NE(log().find("kelpwarden: rule metricquery:cpu returned no rows 2 cycles in a row"),
            std::string::npos)
      << log();
  // That it had rows survives a restart (and a move: it is in the state store).
  restart();
  for (double at = 240; at <= 600; at += 60) EXPECT_EQ(cycle(at, {}), Sent{}) << at;
  // Rows again: the finding ends, and absence counts from now, not from the last rows.
  EXPECT_EQ(cycle(660, {"web01"}), Sent{"kelpwarden/metricquery:cpu 0"});
  EXPECT_NE(log().find("kelpwarden: rule metricquery:cpu returns rows again"), std::string::npos);
  EXPECT_EQ(cycle(720, {"web01"}), Sent{});
  EXPECT_EQ(cycle(780, {"web01"}), Sent{});
  EXPECT_EQ(cycle(840, {"web01"}), Sent{"web02 2"});
}

TEST_F(WorkerAbsenceTest, AnEmptyResultMakesEveryObjectAbsentWhereTheRuleSaysSo) {
  rule_["no_data"]["empty_result"] = "objects";
  EXPECT_EQ(cycle(0, {"web01", "web02"}), (Sent{"web01 0", "web02 0"}));
  EXPECT_EQ(cycle(60, {}), Sent{});
  EXPECT_EQ(cycle(120, {}), Sent{});
  EXPECT_EQ(cycle(180, {}), (Sent{"web01 2", "web02 2"}));
  EXPECT_EQ(cycle(240, {}), Sent{});
}

// A rule that never had rows has nothing to miss: its empty results are no finding.
TEST_F(WorkerAbsenceTest, AnEmptyResultOfARuleThatNeverHadRowsIsNoFinding) {
  for (double at = 0; at <= 300; at += 60) EXPECT_EQ(cycle(at, {}), Sent{}) << at;
  EXPECT_EQ(cycle(360, {"web01"}), Sent{"web01 0"});
}

// The state store restarts empty: the objects this process saw are tracked again, and those that
// no longer report are still told, absence counted from the restart.
TEST_F(WorkerAbsenceTest, AStateStoreEmptiedWhileRunningForgetsNoSilentObject) {
  EXPECT_EQ(cycle(0, {"web01", "web02", "web03"}).size(), 3u);
  EXPECT_EQ(cycle(60, {"web01", "web03"}), Sent{});  // web02 silent since 0
  server_.command({"FLUSHALL"});
  // web03 stops with the restart; web01's state comes back with its row.
  EXPECT_EQ(cycle(120, {"web01"}), Sent{"web01 0"});
  EXPECT_NE(log().find("Rule CPU usage: the state store has lost its states; 2 objects tracked "
                       "before and missing from this result are tracked again"),
            std::string::npos)
      << log();
  EXPECT_EQ(cycle(180, {"web01"}), Sent{});
  EXPECT_EQ(cycle(240, {"web01"}), Sent{});
  EXPECT_EQ(cycle(300, {"web01"}), (Sent{"web02 2", "web03 2"}));
  EXPECT_EQ(cycle(360, {"web01"}), Sent{});
  EXPECT_EQ(cycle(420, {"web01", "web02"}), Sent{"web02 0"});
}

// A new process over an empty store knows nothing to look for: absence counts from its start.
TEST_F(WorkerAbsenceTest, AfterARestartOverAnEmptyStoreAbsenceCountsFromTheStart) {
  EXPECT_EQ(cycle(0, {"web01", "web02"}).size(), 2u);
  server_.command({"FLUSHALL"});
  config_.absence_memory.forget("metricquery:cpu");
  restart();
  EXPECT_EQ(cycle(60, {"web01"}), Sent{"web01 0"});
  EXPECT_EQ(cycle(120, {"web01"}), Sent{});
  EXPECT_EQ(cycle(240, {"web01"}), Sent{});
  EXPECT_EQ(log().find("has lost its states"), std::string::npos);
}

// The wall clock set back by 600 s just after a run (the monotonic clock, which the step is judged
// against, runs on): web02's last row, stamped before the step, is judged by the clock that wrote
// it, and its absence is told 180 s after it, not 600 s later.
TEST_F(WorkerAbsenceTest, AClockSetBackDelaysNoAbsence) {
  EXPECT_EQ(cycle(0, {"web01", "web02"}).size(), 2u);
  EXPECT_EQ(cycle(60, {"web01"}), Sent{});
  EXPECT_EQ(cycle(60 - 600, {"web01"}), Sent{});
  EXPECT_EQ(cycle(120 - 600, {"web01"}), Sent{});
  EXPECT_EQ(cycle(180 - 600, {"web01"}), Sent{"web02 2"});
  EXPECT_NE(log().find("No data from web02 3 for 180 s"), std::string::npos) << log();
  EXPECT_EQ(cycle(240 - 600, {"web01"}), Sent{});
  EXPECT_EQ(count("The wall clock was set back by 600 s"), 1u) << log();
}

// The same step for a problem's window: a critical state that began 60 s before the step is
// alerted once its 120 s window has passed on the clock that stamped it.
TEST_F(WorkerAbsenceTest, AClockSetBackDelaysNoAlert) {
  rule_.erase("no_data");
  const auto hot = [this](double at) {
    now_ = kStart + at;
    run_rule(rule_, {{"web01", "3", "99"}});
    monitor_->review_queries({"metricquery:cpu"});
    return drain(config_.alert_queue).size();
  };
  EXPECT_EQ(hot(0), 1u);  // first sighting
  EXPECT_EQ(hot(60), 0u);
  EXPECT_EQ(hot(60 - 600), 0u);
  // 119 s: not beyond the window. (The step is measured against the real monotonic clock, which
  // runs on by the milliseconds this test takes while its wall clock stands still: an age of
  // exactly 120 s would come out a little older.)
  EXPECT_EQ(hot(119 - 600), 0u);
  EXPECT_EQ(hot(180 - 600), 1u);
  EXPECT_EQ(hot(240 - 600), 0u);
}

// What is remembered is the state after the pass: an absence told before the store forgot it is
// not told again.
TEST_F(WorkerAbsenceTest, AnAbsenceToldBeforeTheStoreForgotIsNotToldAgain) {
  EXPECT_EQ(cycle(0, {"web01", "web02"}).size(), 2u);
  EXPECT_EQ(cycle(60, {"web01"}), Sent{});
  EXPECT_EQ(cycle(120, {"web01"}), Sent{});
  EXPECT_EQ(cycle(180, {"web01"}), Sent{"web02 2"});
  server_.command({"FLUSHALL"});
  EXPECT_EQ(cycle(240, {"web01"}), Sent{"web01 0"});
  for (double at = 300; at <= 540; at += 60) EXPECT_EQ(cycle(at, {"web01"}), Sent{}) << at;
  EXPECT_EQ(cycle(600, {"web01", "web02"}), Sent{"web02 0"});
}

}  // namespace
}  // namespace kelpwarden
