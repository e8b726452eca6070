#include "rules/page_evaluation.h"

#include <gtest/gtest.h>
#include <spdlog/sinks/null_sink.h>

#include <functional>
#include <map>
#include <random>
#include <set>
#include <sstream>

#include "daemon/expirer.h"
#include "rules/row_evaluation.h"
#include "state/decision_history.h"
#include "state/state_batch.h"
#include "state/state_tracker.h"
#include "store/redis_store.h"
#include "support/redis_server.h"
#include "support/worker_fixture.h"

namespace kelpwarden {
namespace {

using nlohmann::json;

struct Row {
  std::string host;
  std::string object;
  std::string value;
};

struct Step {
  double at;
  std::vector<Row> rows;
};

// Stands for a key of another type (a hash) in place of a stored text.
constexpr const char* kHashValue = "<a hash>";

struct Timeline {
  std::string name;
  double window;
  std::vector<Step> steps;
  std::map<std::string, std::string> overrides;  // check-store key name -> JSON text
  std::map<std::string, std::string> records;    // state key name -> stored text beforehand
  bool canonical = true;               // records as the daemon writes them: compared byte for byte
  json rule_changes = json::object();  // laid over the CPU rule
  // Silences of the hosts web01 and host1* as [start, end) in seconds of the timeline.
  std::vector<std::pair<double, double>> silences = {};
};

json rule_of(const Timeline& timeline) {
  json rule = testing::cpu_rule(timeline.window);
  rule.update(timeline.rule_changes);
  return rule;
}

std::shared_ptr<const SilenceSet> silences_at(const Timeline& timeline, double at) {
  std::vector<Silence> active;
  for (const auto& [start, end] : timeline.silences) {
    if (at < start || at >= end) continue;
    for (const char* host : {"web01", "host1*"}) {
      Silence silence;
      silence.id = fmt::format("s{}", active.size());
      silence.host = host;
      active.push_back(std::move(silence));
    }
  }
  return std::make_shared<const SilenceSet>(std::move(active));
}

// What one path made of a timeline: the alerts, the measurements, the failed rows, the records.
struct PathOutcome {
  std::vector<std::string> alerts;
  std::size_t measurements = 0;
  std::map<std::string, std::string> records;
  // objid -> its decisions, oldest first, as "from>to|decision|reason|value|thresholds|silence"
  std::map<std::string, std::vector<std::string>> histories;
  // What each output heard, in order, as "channel|rule|host|obj|rc|since|previous|packet|firing|
  // reason"
  std::vector<std::string> notices;
};

std::string notice_line(const std::string& channel, const OutputNotice& notice) {
  return fmt::format("{}|{}|{}|{}|{}|{}|{}|{}|{}|{}", channel, notice.rule_name,
                     notice.result.alert_hostname, notice.result.alert_object, notice.result.rc,
                     notice.since, notice.previous_rc, notice.packet, notice.firing, notice.reason);
}

std::string history_line(const HistoryEntry& entry) {
  return fmt::format("{}>{}|{}|{}|{}|{}/{} {}|{}", entry.from, entry.to, entry.decision,
                     entry.reason, entry.value ? json(*entry.value).dump() : "-",
                     entry.warning.dump(), entry.critical.dump(), entry.thresholds_from,
                     entry.silence);
}

std::string alert_line(const AlertPair& pair) {
  const AlertResult& result = pair.second;
  return fmt::format("{}|{}|{}|{}|{}", result.alert_hostname, result.alert_object, result.rc,
                     result.rc_text, json(result.evaluated_at).dump());
}

class PageEvaluationTest : public ::testing::Test {
 protected:
  PageEvaluationTest() : config_(options()) {
    // Both kinds of output listen, so that both paths are seen to tell them the same.
    config_.outputs.add("webhook", OutputChannel::Interest::packets, 1'000'000);
    config_.outputs.add("alertmanager", OutputChannel::Interest::states, 1'000'000);
  }

  static ConfigOptions options() {
    ConfigOptions options;
    options.logger = make_logger(false, std::make_shared<spdlog::sinks::null_sink_mt>());
    return options;
  }

  RedisStore store(const std::string& prefix) {
    RedisStoreOptions options;
    options.port = server_.port();
    options.prefix = prefix;
    return RedisStore(options);
  }

  static json result_of(const Step& step) {
    std::vector<std::vector<std::optional<std::string>>> rows;
    for (const Row& row : step.rows) rows.push_back({row.host, row.object, row.value});
    return testing::query_result({"hostname", "cpu", "usage"}, rows);
  }

  std::map<std::string, std::string> stored(const std::string& prefix) {
    RedisStore states = store(prefix);
    std::map<std::string, std::string> records;
    for (const std::string& name : states.all_keys()) {
      if (DecisionHistory::is_history_name(name)) continue;
      records[name] = states.conn().get(states.layout().full_key(name)).str;
    }
    return records;
  }

  PathOutcome drain(const std::string& prefix) {
    PathOutcome outcome;
    while (auto pair = config_.alert_queue.take(std::chrono::milliseconds(0))) {
      outcome.alerts.push_back(alert_line(*pair));
    }
    while (config_.metric_queue.take(std::chrono::milliseconds(0))) ++outcome.measurements;
    for (const auto& channel : config_.outputs.channels()) {
      for (const OutputNotice& notice : channel->take_all(std::chrono::milliseconds(0))) {
        outcome.notices.push_back(notice_line(channel->name(), notice));
      }
    }
    outcome.records = stored(prefix);
    RedisStore states = store(prefix);
    DecisionHistory history(states);
    for (const auto& [objid, record] : outcome.records) {
      std::vector<HistoryEntry> entries = history.latest(objid, kDecisionHistoryLength);
      std::vector<std::string>& lines = outcome.histories[objid];
      for (auto entry = entries.rbegin(); entry != entries.rend(); ++entry) {
        lines.push_back(history_line(*entry));
      }
    }
    return outcome;
  }

  void prepare(const Timeline& timeline, const std::string& checks, const std::string& states) {
    for (const auto& [name, text] : timeline.overrides) {
      if (text == kHashValue) {
        server_.command({"HSET", checks + ":" + name, "upper_warning", "95"});
      } else {
        server_.command({"SET", checks + ":" + name, text});
      }
    }
    for (const auto& [name, text] : timeline.records) {
      server_.command({"SET", states + ":" + name, text});
    }
  }

  // Every row through evaluate_row, one at a time; `after_step` is called after each step with
  // its time and the state store's prefix.
  using StepHook = std::function<void(double at, const std::string& prefix)>;
  PathOutcome row_by_row(const Timeline& timeline, const std::string& tag,
                         const StepHook& after_step = nullptr) {
    prepare(timeline, "checks" + tag, "rows" + tag);
    RedisStore checks = store("checks" + tag);
    RedisStore states = store("rows" + tag);
    double now = 0;
    StateTracker tracker(states, [&now] { return now; });
    EvaluationContext context{config_, [&](const std::string& key) { return checks.get(key); },
                              tracker, [&now] { return now; }};
    DecisionHistory history(states);
    context.history = &history;
    context.close_on_expiry = close_on_expiry_;
    const json rule = rule_of(timeline);
    for (const Step& step : timeline.steps) {
      now = 1'700'000'000 + step.at;
      context.silences = silences_at(timeline, step.at);
      const json result = result_of(step);
      const ResultColumns columns = find_result_columns(result, rule);
      for (const json& row : result["Rows"]) {
        try {
          evaluate_row(WorkItem{"metricquery:cpu", rule}, rule, read_row(row, columns, rule),
                       context);
        } catch (const std::exception&) {
        }
      }
      if (after_step) after_step(step.at, "rows" + tag);
    }
    return drain("rows" + tag);
  }

  // Each step's rows as one page.
  PathOutcome by_page(const Timeline& timeline, const std::string& tag,
                      const StepHook& after_step = nullptr) {
    prepare(timeline, "checks" + tag, "pages" + tag);
    RedisStore checks = store("checks" + tag);
    RedisStore states = store("pages" + tag);
    double now = 0;
    StateTracker tracker(states, [&now] { return now; });
    StateBatch batch(states);
    PageContext context{config_, checks, batch, tracker, [&now] { return now; }};
    DecisionHistory history(states);
    context.history = &history;
    context.close_on_expiry = close_on_expiry_;
    const json rule = rule_of(timeline);
    for (const Step& step : timeline.steps) {
      now = 1'700'000'000 + step.at;
      context.silences = silences_at(timeline, step.at);
      const json result = result_of(step);
      const auto& rows = result["Rows"].get_ref<const json::array_t&>();
      EXPECT_TRUE(evaluate_page(WorkItem{"metricquery:cpu", rule}, rule, "CPU usage", rows,
                                find_result_columns(result, rule), context));
      if (after_step) after_step(step.at, "pages" + tag);
    }
    return drain("pages" + tag);
  }

  testing::RedisServer server_;
  Config config_;
  bool close_on_expiry_ = false;  // tuning.close_on_expiry of both paths
};

std::vector<Timeline> timelines() {
  std::vector<Timeline> all;
  auto series = [](const std::string& host, const std::vector<std::pair<double, std::string>>& at) {
    std::vector<Step> steps;
    for (const auto& [time, value] : at) steps.push_back({time, {{host, "1", value}}});
    return steps;
  };
  all.push_back({"first sighting, the window, quiet, recovery",
                 90,
                 series("web01", {{0, "50"},
                                  {60, "97"},
                                  {120, "97"},
                                  {180, "97"},
                                  {240, "97"},
                                  {300, "97"},
                                  {360, "40"}}),
                 {},
                 {}});
  // Names that the records must escape: a quote, a backslash, a control character, non-ASCII.
  all.push_back({"names that need escaping in the records",
                 90,
                 series("web\"01\\ \u00fc\x01", {{0, "50"}, {60, "97"}, {120, "97"}, {180, "10"}}),
                 {},
                 {}});
  all.push_back({"warning then critical starts the clock again",
                 100,
                 series("web01", {{0, "85"},
                                  {60, "85"},
                                  {120, "85"},
                                  {180, "99"},
                                  {240, "99"},
                                  {300, "99"},
                                  {360, "85"},
                                  {420, "10"}}),
                 {},
                 {}});
  all.push_back({"a recovery of a warning never announced",
                 300,
                 series("web01", {{0, "10"}, {60, "85"}, {120, "10"}}),
                 {},
                 {}});
  all.push_back({"a window of 0 never alerts but the first sighting",
                 0,
                 series("web01", {{0, "99"}, {60, "99"}, {120, "10"}}),
                 {},
                 {}});
  Timeline overrides{"an override moves the thresholds of one host",
                     60,
                     {{0, {{"web01", "1", "92"}, {"web02", "1", "92"}, {"web03", "1", "99"}}},
                      {70, {{"web01", "1", "92"}, {"web02", "1", "99"}, {"web04", "1", "99"}}},
                      {140, {{"web01", "1", "92"}, {"web02", "1", "99"}}}},
                     {{"mhst:web01:1", R"({"upper_warning": 95, "upper_critical": 99})"},
                      {"mhst:web02:1", R"({"upper_warning": "x", "upper_critical": 99})"},
                      {"mhst:web03:1", kHashValue},
                      {"mhst:web04:1", "not json"}},
                     {}};
  all.push_back(overrides);
  all.push_back(
      {"hosts and objects holding ':' and '\\' keep their own states and overrides",
       60,
       {{0,
         {{"10.0.0.1:9100", "cpu0", "92"}, {"10.0.0.1", "9100:cpu0", "92"}, {"C:\\", "1", "97"}}},
        {70,
         {{"10.0.0.1:9100", "cpu0", "92"}, {"10.0.0.1", "9100:cpu0", "92"}, {"C:\\", "1", "10"}}},
        {140, {{"10.0.0.1:9100", "cpu0", "10"}, {"10.0.0.1", "9100:cpu0", "92"}}}},
       {{R"(mhst:10.0.0.1\:9100:cpu0)", R"({"upper_warning": 50, "upper_critical": 90})"},
        {R"(mhst:10.0.0.1:9100\:cpu0)", R"({"upper_warning": 95, "upper_critical": 99})"},
        {"mhst:10.0.0.1:9100:cpu0", R"({"upper_warning": 1, "upper_critical": 2})"}},
       // Under the id of host C:\ and object 1, a state that names another pair.
       {{R"(metricquery:cpu:C\:\\:1)",
         R"({"announced":true,"data":{"alert_hostname":"C","alert_object":"\\:1",)"
         R"("rc":2,"rc_text":"x"},"held":false,"id":"metricquery:cpu:C\\:\\\\:1",)"
         R"("last_change":1,"last_touched":1,"state":"critical","track_start":1})"}}});
  all.push_back({"an override nested too deep fails its row alone",
                 60,
                 {{0, {{"web01", "1", "92"}, {"web05", "1", "92"}}},
                  {70, {{"web01", "1", "97"}, {"web05", "1", "97"}}}},
                 {{"mhst:web05:1", std::string(100'000, '[') + std::string(100'000, ']')}},
                 {}});
  all.push_back({"one object twice in a page",
                 60,
                 {{0, {{"web01", "1", "97"}, {"web01", "1", "10"}}},
                  {70, {{"web01", "1", "97"}, {"web01", "1", "97"}}},
                  {140, {{"web01", "1", "10"}, {"web01", "1", "97"}}}},
                 {},
                 {}});
  all.push_back(
      {"records the script cannot use go the row-by-row way",
       60,
       {{0,
         {{"web01", "1", "97"}, {"web02", "1", "97"}, {"web03", "1", "97"}, {"web04", "1", "97"}}},
        {70,
         {{"web01", "1", "97"}, {"web02", "1", "10"}, {"web03", "1", "10"}, {"web04", "1", "97"}}}},
       {},
       {{"metricquery:cpu:web01:1", "not json"},
        {"metricquery:cpu:web02:1", R"([1, 2])"},
        {"metricquery:cpu:web03:1", ""},
        {"metricquery:cpu:web04:1",
         R"({"data":{},"id":"metricquery:cpu:web04:1","last_change":1.2.3,)"
         R"("last_touched":1,"state":"critical","track_start":1})"}}});
  all.push_back({"a record in another layout keeps its times",
                 60,
                 series("web01", {{0, "97"}, {70, "97"}, {140, "10"}}),
                 {},
                 {{"metricquery:cpu:web01:1",
                   R"({ "id": "metricquery:cpu:web01:1", "track_start": 1699999000.5,
                        "last_change": 1699999500.25, "last_touched": 1699999900,
                        "state": "critical", "data": {"rc": 2} })"}},
                 false});
  all.push_back({"unreadable rows are skipped alike",
                 60,
                 series("web01", {{0, "ninety"}, {60, "97"}}),
                 {},
                 {}});
  // What gets alerted beyond today's defaults: the server's script must decide as decide() does.
  const auto hovering = series("web01", {{0, "10"},
                                         {60, "85"},
                                         {120, "10"},
                                         {180, "85"},
                                         {240, "97"},
                                         {300, "97"},
                                         {360, "97"},
                                         {420, "97"},
                                         {480, "10"}});
  all.push_back({"recoveries after an alert only",
                 100,
                 hovering,
                 {},
                 {},
                 true,
                 json{{"recoveries", "after_alert"}}});
  all.push_back({"first sightings of problems only",
                 100,
                 hovering,
                 {},
                 {},
                 true,
                 json{{"first_sighting", "problems"}}});
  all.push_back({"clear levels hold a state",
                 100,
                 series("web01", {{0, "85"},
                                  {60, "82"},
                                  {120, "78"},
                                  {180, "76"},
                                  {240, "97"},
                                  {300, "92"},
                                  {360, "85"},
                                  {420, "50"}}),
                 {{"mhst:web01:1", R"({"upper_warning": 80, "upper_critical": 95,
                                      "upper_clear_critical": 90})"}},
                 {},
                 true,
                 json{{"clear_warning", 75}}});
  all.push_back({"a silence holds a problem back and sends it when it ends",
                 100,
                 hovering,
                 {},
                 {},
                 true,
                 json::object(),
                 {{200, 600}}});
  all.push_back(
      {"a recovery inside a silence of an unannounced problem is not sent",
       100,
       series("web01", {{0, "10"}, {60, "97"}, {120, "97"}, {180, "97"}, {240, "10"}, {300, "10"}}),
       {},
       {},
       true,
       json::object(),
       {{100, 400}}});
  all.push_back({"records without the episode flags read as never announced",
                 100,
                 series("web01", {{0, "10"}, {60, "10"}}),
                 {},
                 {{"metricquery:cpu:web01:1",
                   R"({"data":{"rc":2},"id":"metricquery:cpu:web01:1","last_change":1699999000,)"
                   R"("last_touched":1699999900,"state":"critical","track_start":1699999000})"}},
                 false,
                 json{{"recoveries", "after_alert"}}});
  all.push_back({"a record laid out by another writer: spaces, its times first",
                 100,
                 series("web01", {{0, "97"}, {60, "97"}, {120, "10"}, {180, "10"}}),
                 {},
                 {{"metricquery:cpu:web01:1",
                   R"({"track_start": 1699999000, "state": "critical", )"
                   R"("last_touched": 1699999900, "last_change": 1699999000, )"
                   R"("id": "metricquery:cpu:web01:1", "data": {"rc": 2}, "announced": true, )"
                   R"("held": false})"}},
                 false,
                 json::object()});
  // Evaluations missing for a while: the daemon was down, or the clock stepped forward.
  all.push_back(
      {"a window that passed while nothing was evaluated is told once",
       100,
       series("web01", {{0, "50"}, {60, "97"}, {120, "97"}, {400, "97"}, {460, "97"}, {520, "10"}}),
       {},
       {}});
  all.push_back({"a window narrower than the cycle stays quiet across a gap",
                 20,
                 series("web01", {{0, "50"}, {60, "97"}, {120, "97"}, {400, "97"}, {460, "10"}}),
                 {},
                 {}});
  all.push_back({"a window that passed unseen inside a silence is told when it ends",
                 100,
                 series("web01", {{0, "10"}, {60, "97"}, {400, "97"}, {460, "97"}, {520, "97"}}),
                 {},
                 {},
                 true,
                 json::object(),
                 {{300, 500}}});
  // Reminders of an announced problem past twice its window, across a change of level and a
  // silence; none of a problem never announced.
  {
    std::vector<std::pair<double, std::string>> lasting{{0, "50"}};
    for (double at = 60; at <= 900; at += 60) lasting.push_back({at, at == 540 ? "85" : "97"});
    lasting.push_back({960, "10"});
    all.push_back({"reminders every repeat_secs, a change of level and a silence",
                   90,
                   series("web01", lasting),
                   {},
                   {},
                   true,
                   json{{"repeat_secs", 60}},
                   {{720, 800}}});
    all.push_back({"no reminders of a problem never announced",
                   20,
                   series("web01", lasting),
                   {},
                   {},
                   true,
                   json{{"repeat_secs", 60}}});
  }
  // Short dips held under recovery_after_secs: a dip back to the problem, a dip exactly as long as
  // the hold, a longer one, and the same with clear levels and a silence.
  const auto dipping = series("web01", {{0, "50"},
                                        {60, "97"},
                                        {120, "97"},
                                        {180, "97"},
                                        {240, "97"},
                                        {300, "10"},
                                        {360, "97"},
                                        {420, "10"},
                                        {480, "85"},
                                        {540, "10"},
                                        {600, "10"},
                                        {660, "10"},
                                        {720, "10"},
                                        {780, "97"}});
  all.push_back({"dips held by recovery_after_secs",
                 100,
                 dipping,
                 {},
                 {},
                 true,
                 json{{"recovery_after_secs", 120}}});
  all.push_back({"dips held, with clear levels, recoveries after an alert and a silence",
                 100,
                 dipping,
                 {},
                 {},
                 true,
                 json{{"recovery_after_secs", 60},
                      {"clear_warning", 75},
                      {"recoveries", "after_alert"},
                      {"repeat_secs", 60}},
                 {{500, 700}}});
  // Many objects over several cycles, values drawn with a fixed seed.
  std::mt19937 draw(7);
  std::uniform_int_distribution<int> value(60, 100);
  Timeline many{"three hundred objects over six cycles", 90, {}, {}, {}};
  for (int cycle = 0; cycle < 6; ++cycle) {
    Step step{cycle * 61.5, {}};
    for (int object = 0; object < 300; ++object) {
      step.rows.push_back({"host" + std::to_string(object % 37), std::to_string(object),
                           std::to_string(value(draw)) + ".25"});
    }
    many.steps.push_back(step);
  }
  all.push_back(many);
  Timeline shaped = many;
  shaped.name = "the same under a policy, clear levels and a silence of web01 and host1*";
  shaped.rule_changes = json{{"recoveries", "after_alert"}, {"clear_warning", 75}};
  shaped.silences = {{60, 200}};
  all.push_back(shaped);
  Timeline reminded = many;
  reminded.name = "the same with reminders";
  reminded.rule_changes = json{{"repeat_secs", 30}};
  reminded.window = 40;
  all.push_back(reminded);
  Timeline dips = many;
  dips.name = "the same with dips held";
  dips.rule_changes = json{{"recovery_after_secs", 61.5}};
  all.push_back(dips);
  return all;
}

TEST_F(PageEvaluationTest, BatchedAndRowByRowAgreeOnEveryTimeline) {
  int index = 0;
  std::set<std::string> notice_kinds;  // "channel packet firing previous" seen anywhere
  for (const Timeline& timeline : timelines()) {
    SCOPED_TRACE(timeline.name);
    const std::string tag = std::to_string(index++);
    const PathOutcome rows = row_by_row(timeline, tag);
    const PathOutcome pages = by_page(timeline, tag);
    EXPECT_EQ(pages.alerts, rows.alerts);
    EXPECT_EQ(pages.measurements, rows.measurements);
    EXPECT_EQ(pages.histories, rows.histories);
    EXPECT_EQ(pages.notices, rows.notices);
    for (const std::string& line : rows.notices) {
      std::vector<std::string> fields;
      std::istringstream parts(line);
      for (std::string field; std::getline(parts, field, '|');) fields.push_back(field);
      ASSERT_GE(fields.size(), 9u) << line;
      notice_kinds.insert(fields[0] + " packet=" + fields[7] + " firing=" + fields[8] +
                          (fields[6] == "-1" ? "" : " ends " + fields[6]));
    }
    ASSERT_EQ(pages.records.size(), rows.records.size());
    for (const auto& [name, text] : rows.records) {
      SCOPED_TRACE(name);
      if (timeline.canonical) {
        EXPECT_EQ(pages.records.at(name), text);
      } else {
        EXPECT_EQ(json::parse(pages.records.at(name)), json::parse(text));
      }
    }
  }
  // The timelines reach every kind of notice, so that the agreement above means something.
  for (const char* kind :
       {"webhook packet=true firing=true", "webhook packet=true firing=false ends 2",
        "alertmanager packet=false firing=true", "alertmanager packet=true firing=true",
        "alertmanager packet=true firing=false ends 2",
        "alertmanager packet=false firing=false ends 2"}) {
    EXPECT_EQ(notice_kinds.count(kind), 1u) << kind;
  }
}

// A rule without the newer fields keeps records of exactly the six keys {id, track_start,
// last_change, last_touched, state, data}, with `announced` and `held` only while true, on both
// paths: first sighting, change, unchanged, announced, held back by a silence, released when it
// ends, recovered.
TEST_F(PageEvaluationTest, RecordsHoldTheSixKeysAndEachFlagOnlyWhileItIsTrue) {
  Timeline timeline{"flags", 100, {}, {}, {}, true, json::object(), {{400, 600}}};
  const std::vector<std::pair<double, std::string>> values{
      {0, "50"},   {60, "97"},  {120, "97"}, {180, "97"}, {240, "10"}, {300, "97"},
      {360, "97"}, {420, "97"}, {480, "97"}, {540, "97"}, {600, "97"}, {660, "10"}};
  for (const auto& [at, value] : values) timeline.steps.push_back({at, {{"web01", "1", value}}});
  const std::set<std::string> six{"id",           "track_start", "last_change",
                                  "last_touched", "state",       "data"};
  const auto with = [&six](const char* flag) {
    std::set<std::string> keys = six;
    keys.insert(flag);
    return keys;
  };
  const std::map<double, std::set<std::string>> expected{{0, six},
                                                         {60, six},
                                                         {120, six},
                                                         {180, with("announced")},
                                                         {240, six},
                                                         {300, six},
                                                         {360, six},
                                                         {420, with("held")},
                                                         {480, with("held")},
                                                         {540, with("held")},
                                                         {600, with("announced")},
                                                         {660, six}};
  const auto check = [&](double at, const std::string& prefix) {
    SCOPED_TRACE(fmt::format("{} at {}", prefix, at));
    const json record = json::parse(server_.command({"GET", prefix + ":metricquery:cpu:web01:1"}));
    std::set<std::string> keys;
    for (const auto& [key, value] : record.items()) {
      keys.insert(key);
      if (key == "announced" || key == "held") {
        EXPECT_EQ(value, true) << key;
      }
    }
    EXPECT_EQ(keys, expected.at(at)) << record.dump();
  };
  const PathOutcome rows = row_by_row(timeline, "k", check);
  const PathOutcome pages = by_page(timeline, "k", check);
  EXPECT_EQ(pages.alerts, rows.alerts);
  EXPECT_EQ(pages.records, rows.records);
}

// A rule that closes its problems at expiry keeps that in every record it writes, on both paths
// and byte for byte alike, through changes, announcements, a silence and a recovery; the tuning
// default does the same for a rule that does not say, and a rule's own false wins over it.
TEST_F(PageEvaluationTest, RecordsOfARuleThatClosesAtExpiryKeepTheFlag) {
  struct Case {
    const char* name;
    json rule_changes;
    bool tuning;
    bool kept;
  };
  const std::vector<Case> cases{{"rule", json{{"close_on_expiry", true}}, false, true},
                                {"tuning", json::object(), true, true},
                                {"rule-off", json{{"close_on_expiry", false}}, true, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Timeline timeline{"close", 100, {}, {}, {}, true, c.rule_changes, {{400, 600}}};
    const std::vector<std::pair<double, std::string>> values{
        {0, "50"},   {60, "97"},  {120, "97"}, {180, "97"}, {240, "10"}, {300, "97"},
        {360, "97"}, {420, "97"}, {480, "97"}, {540, "97"}, {600, "97"}, {660, "10"}};
    for (const auto& [at, value] : values) timeline.steps.push_back({at, {{"web01", "1", value}}});
    int checked = 0;
    const auto check = [&](double at, const std::string& prefix) {
      SCOPED_TRACE(fmt::format("{} at {}", prefix, at));
      const json record =
          json::parse(server_.command({"GET", prefix + ":metricquery:cpu:web01:1"}));
      if (c.kept) {
        EXPECT_EQ(record.value("close_on_expiry", json()), true) << record.dump();
      } else {
        EXPECT_FALSE(record.contains("close_on_expiry")) << record.dump();
      }
      ++checked;
    };
    close_on_expiry_ = c.tuning;
    const PathOutcome rows = row_by_row(timeline, std::string("c") + c.name, check);
    const PathOutcome pages = by_page(timeline, std::string("c") + c.name, check);
    close_on_expiry_ = false;
    EXPECT_EQ(checked, 24);
    EXPECT_EQ(pages.alerts, rows.alerts);
    EXPECT_EQ(pages.records, rows.records);
  }
}

// A problem whose window passed between two evaluations that the rule's pace would have put one
// inside (the daemon was down, the clock stepped forward) is told once, at the next evaluation,
// on both paths; a window narrower than the cycle stays quiet as before.
TEST_F(PageEvaluationTest, AProblemWhoseWindowPassedUnseenIsToldOnceAtTheNextEvaluation) {
  Timeline timeline{"gap", 100, {}, {}, {}};
  // web01 is not evaluated between 120 s and 400 s; web02 is also at 180 s, inside its window.
  for (const double at : {0.0, 60.0, 120.0, 180.0, 400.0, 460.0}) {
    const std::string value = at == 0 ? "50" : "97";
    Step step{at, {}};
    if (at != 180) step.rows.push_back({"web01", "1", value});
    step.rows.push_back({"web02", "1", value});
    timeline.steps.push_back(step);
  }
  for (const bool paged : {false, true}) {
    SCOPED_TRACE(paged ? "by page" : "row by row");
    const PathOutcome outcome = paged ? by_page(timeline, "g") : row_by_row(timeline, "g");
    const std::vector<std::string> alerts{
        "web01|1|0|CPU usage on web01/1 is back to 50.0%|1700000000.0",
        "web02|1|0|CPU usage on web02/1 is back to 50.0%|1700000000.0",
        "web02|1|2|CPU usage on web02/1 is 97.0% (critical at 95.5)|1700000180.0",
        "web01|1|2|CPU usage on web01/1 is 97.0% (critical at 95.5)|1700000400.0"};
    EXPECT_EQ(outcome.alerts, alerts);
    const std::vector<std::string>& history = outcome.histories.at("metricquery:cpu:web01:1");
    ASSERT_EQ(history.size(), 3u);
    EXPECT_EQ(history[2].rfind("critical>critical|sent|window passed unseen|97.0", 0), 0u)
        << history[2];
    EXPECT_EQ(json::parse(outcome.records.at("metricquery:cpu:web01:1")).value("announced", false),
              true);
  }
}

// An announced problem that lasts past twice its window is told again at each whole repeat_secs
// after that, on both paths, with "reminder" in its history and counted as one.
TEST_F(PageEvaluationTest, AnAnnouncedProblemIsRemindedOfEveryRepeatSecs) {
  Timeline timeline{"reminders", 90, {}, {}, {}, true, json{{"repeat_secs", 60}}};
  for (const double at : {0.0, 60.0, 120.0, 180.0, 240.0, 300.0, 360.0, 420.0, 480.0, 540.0}) {
    timeline.steps.push_back({at, {{"web01", "1", at == 0 || at == 540 ? "50" : "97"}}});
  }
  for (const bool paged : {false, true}) {
    SCOPED_TRACE(paged ? "by page" : "row by row");
    const long long counted = config_.alert_counters.reminders.load();
    const PathOutcome outcome = paged ? by_page(timeline, "r") : row_by_row(timeline, "r");
    // The first sighting, the window at age 120, reminders at ages 240 to 420, the recovery.
    std::vector<std::string> times;
    for (const std::string& alert : outcome.alerts)
      times.push_back(alert.substr(alert.rfind('|') + 1));
    EXPECT_EQ(times, (std::vector<std::string>{"1700000000.0", "1700000180.0", "1700000300.0",
                                               "1700000360.0", "1700000420.0", "1700000480.0",
                                               "1700000540.0"}));
    std::size_t reminders = 0;
    for (const std::string& entry : outcome.histories.at("metricquery:cpu:web01:1")) {
      if (entry.find("|sent|reminder|") != std::string::npos) ++reminders;
    }
    EXPECT_EQ(reminders, 4u);
    EXPECT_EQ(config_.alert_counters.reminders.load() - counted, 4);
  }
}

// Under recovery_after_secs a problem ends only once its measure has been normal for longer than
// that: a shorter dip (even one exactly that long) leaves the state and its clock as they were, on
// both paths; the dip's start is kept in the record only while it lasts, and the recovery packet
// goes at the evaluation that ends the state.
TEST_F(PageEvaluationTest, AShortDipLeavesTheProblemAsItWas) {
  Timeline timeline{"dips", 100, {}, {}, {}, true, json{{"recovery_after_secs", 120}}};
  const std::vector<std::pair<double, std::string>> values{
      {0, "50"},   {60, "97"},  {120, "97"}, {180, "97"}, {240, "97"}, {300, "10"},
      {360, "97"}, {420, "10"}, {480, "10"}, {540, "10"}, {600, "10"}, {660, "10"}};
  for (const auto& [at, value] : values) timeline.steps.push_back({at, {{"web01", "1", value}}});
  struct Seen {
    std::string state;
    double last_change;
    std::optional<double> normal_since;
  };
  const std::map<double, Seen> expected{
      {300, {"critical", 1'700'000'060, 1'700'000'300}},
      {360, {"critical", 1'700'000'060, std::nullopt}},
      {420, {"critical", 1'700'000'060, 1'700'000'420}},
      {540, {"critical", 1'700'000'060, 1'700'000'420}},  // normal for exactly 120 s
      {600, {"normal", 1'700'000'600, std::nullopt}},
  };
  const auto check = [&](double at, const std::string& prefix) {
    const auto seen = expected.find(at);
    if (seen == expected.end()) return;
    SCOPED_TRACE(fmt::format("{} at {}", prefix, at));
    const json record = json::parse(server_.command({"GET", prefix + ":metricquery:cpu:web01:1"}));
    EXPECT_EQ(record["state"], seen->second.state);
    EXPECT_EQ(record["last_change"].get<double>(), seen->second.last_change);
    if (seen->second.normal_since) {
      EXPECT_EQ(record.value("normal_since", 0.0), *seen->second.normal_since) << record.dump();
    } else {
      EXPECT_FALSE(record.contains("normal_since")) << record.dump();
    }
  };
  for (const bool paged : {false, true}) {
    SCOPED_TRACE(paged ? "by page" : "row by row");
    const PathOutcome outcome =
        paged ? by_page(timeline, "d", check) : row_by_row(timeline, "d", check);
    std::vector<std::string> times;
    for (const std::string& alert : outcome.alerts) {
      times.push_back(alert.substr(alert.rfind('|') + 1));
    }
    EXPECT_EQ(times, (std::vector<std::string>{"1700000000.0", "1700000180.0", "1700000240.0",
                                               "1700000600.0"}));
    const std::vector<std::string>& history = outcome.histories.at("metricquery:cpu:web01:1");
    ASSERT_FALSE(history.empty());
    EXPECT_EQ(history.back().rfind("critical>normal|sent|recovery|10.0", 0), 0u) << history.back();
  }
}

// The history keeps what changed or went out, not the quiet rows, with the thresholds in effect
// and where they came from; it is capped per object.
TEST_F(PageEvaluationTest, TheHistoryKeepsChangesAndPacketsOnlyAndIsCapped) {
  Timeline timeline{"history",
                    90,
                    {},
                    {{"mhst:web02:1", R"({"upper_warning": 50,
                                                            "upper_critical": 60})"}},
                    {}};
  for (const auto& [at, value] : std::vector<std::pair<double, std::string>>{{0, "50"},
                                                                             {60, "97"},
                                                                             {120, "97"},
                                                                             {180, "97"},
                                                                             {240, "97"},
                                                                             {300, "10"},
                                                                             {360, "10"}}) {
    timeline.steps.push_back({at, {{"web01", "1", value}, {"web02", "1", value}}});
  }
  const PathOutcome outcome = by_page(timeline, "h");
  const std::vector<std::string> web01{
      ">normal|sent|first sighting|50.0|80.0/95.5 rule|",
      "normal>critical|none|pending: no packet before the state has held "
      "alert_duration_secs|97.0|80.0/95.5 rule|",
      "critical>critical|sent|inside the window|97.0|80.0/95.5 rule|",
      "critical>normal|sent|recovery|10.0|80.0/95.5 rule|",
  };
  EXPECT_EQ(outcome.histories.at("metricquery:cpu:web01:1"), web01);
  const std::vector<std::string> web02{
      ">normal|sent|first sighting|50.0|50/60 mhst:web02:1|",
      "normal>critical|none|pending: no packet before the state has held "
      "alert_duration_secs|97.0|50/60 mhst:web02:1|",
      "critical>critical|sent|inside the window|97.0|50/60 mhst:web02:1|",
      "critical>normal|sent|recovery|10.0|50/60 mhst:web02:1|",
  };
  EXPECT_EQ(outcome.histories.at("metricquery:cpu:web02:1"), web02);

  Timeline flapping{"flapping", 90, {}, {}, {}};
  for (int step = 0; step < 150; ++step) {
    flapping.steps.push_back({step * 60.0, {{"web03", "1", step % 2 == 0 ? "97" : "10"}}});
  }
  const PathOutcome flapped = by_page(flapping, "f");
  const std::vector<std::string>& kept = flapped.histories.at("metricquery:cpu:web03:1");
  ASSERT_EQ(kept.size(), kDecisionHistoryLength);
  EXPECT_EQ(kept.back().rfind("critical>normal|sent|recovery|10.0", 0), 0u) << kept.back();
  EXPECT_EQ(server_.command({"LLEN", "pagesf:kelpwarden-history:metricquery:cpu:web03:1"}), "100");
}

// Only the lists that outgrow the cap are cut: a list at the cap loses its oldest entry, one
// longer than the cap (from a cut that never came) is cut back, a short one is left alone.
TEST_F(PageEvaluationTest, AHistoryListIsCutOnlyWhenItOutgrowsTheCap) {
  RedisStore states = store("cut");
  DecisionHistory history(states);
  const auto fill = [&](const std::string& objid, std::size_t entries) {
    const std::string key = states.layout().full_key(DecisionHistory::name_of(objid));
    for (std::size_t n = 0; n < entries; ++n) {
      server_.command({"RPUSH", key, "old" + std::to_string(n)});
    }
    return key;
  };
  const std::string at_cap = fill("m:at-cap", kDecisionHistoryLength);
  const std::string too_long = fill("m:too-long", kDecisionHistoryLength + 50);
  const std::string short_list = fill("m:short", 3);
  const std::string fresh = states.layout().full_key(DecisionHistory::name_of("m:fresh"));
  server_.command({"CONFIG", "RESETSTAT"});
  std::vector<HistoryEntry> entries;
  for (const char* objid : {"m:at-cap", "m:too-long", "m:short", "m:fresh"}) {
    HistoryEntry entry;
    entry.objid = objid;
    entry.time = 120;
    entry.value = 97;
    entry.to = "critical";
    entry.decision = "sent";
    entry.reason = "duration";
    entries.push_back(entry);
  }
  ASSERT_FALSE(history.append(entries));
  const auto length = [&](const std::string& key) { return server_.command({"LLEN", key}); };
  EXPECT_EQ(length(at_cap), std::to_string(kDecisionHistoryLength));
  EXPECT_EQ(length(too_long), std::to_string(kDecisionHistoryLength));
  EXPECT_EQ(length(short_list), "4");
  EXPECT_EQ(length(fresh), "1");
  // Newest first; the oldest entries are the ones dropped.
  const std::string last = std::to_string(kDecisionHistoryLength - 2);
  EXPECT_EQ(server_.command({"LINDEX", at_cap, "-1"}), "old" + last);
  EXPECT_EQ(server_.command({"LINDEX", too_long, "-1"}), "old" + last);
  EXPECT_EQ(history.latest("m:at-cap", 1).at(0).decision, "sent");
  const std::string stats = server_.command({"INFO", "commandstats"});
  EXPECT_NE(stats.find("cmdstat_lpush:calls=4,"), std::string::npos) << stats;
  EXPECT_NE(stats.find("cmdstat_ltrim:calls=2,"), std::string::npos) << stats;
}

// One page costs the check store one script call per thousand overrides and the state store one
// script call per StateBatch::kObjectsPerCall rows, and nothing else, whatever the rows' history;
// forgotten scripts are loaded again.
TEST_F(PageEvaluationTest, APageCostsAScriptCallPerFewHundredRowsAndSurvivesAFlushedScriptCache) {
  RedisStore checks = store("checks");
  RedisStore states = store("states");
  StateTracker tracker(states);
  StateBatch batch(states);
  PageContext context{config_, checks, batch, tracker};
  const json rule = testing::cpu_rule(60);
  constexpr int kRows = 1050;
  static_assert(StateBatch::kObjectsPerCall == 200);  // six calls for the page's states
  Step step{0, {}};
  for (int object = 0; object < kRows; ++object) {
    step.rows.push_back({"web", std::to_string(object), object % 2 == 0 ? "97" : "10"});
  }
  const json result = result_of(step);
  const auto& rows = result["Rows"].get_ref<const json::array_t&>();
  const ResultColumns columns = find_result_columns(result, rule);
  ASSERT_TRUE(
      evaluate_page(WorkItem{"metricquery:cpu", rule}, rule, "CPU", rows, columns, context));
  server_.command({"SCRIPT", "FLUSH"});
  server_.command({"CONFIG", "RESETSTAT"});
  ASSERT_TRUE(
      evaluate_page(WorkItem{"metricquery:cpu", rule}, rule, "CPU", rows, columns, context));
  const std::string stats = server_.command({"INFO", "commandstats"});
  // The client sends two EVALSHA for the overrides and six for the states, which the flushed
  // cache refuses (NOSCRIPT); the overrides' script goes again in full (EVAL), the states' is
  // loaded (SCRIPT LOAD) and the six go again. The server counts the scripts' own GET and
  // writes: one per row, a SETRANGE where only the time of the row changes in place.
  for (const char* counted : {"cmdstat_evalsha:calls=14,", "cmdstat_eval:calls=2,",
                              "cmdstat_script|load:calls=1,", "cmdstat_get:calls=2100,"}) {
    EXPECT_NE(stats.find(counted), std::string::npos) << counted << "\n" << stats;
  }
  const auto calls = [&stats](const std::string& command) {
    const std::size_t at = stats.find("cmdstat_" + command + ":calls=");
    return at == std::string::npos ? 0 : std::stoi(stats.substr(at + command.size() + 15));
  };
  EXPECT_EQ(calls("set") + calls("setrange"), kRows) << stats;
  for (const char* absent : {"cmdstat_exists", "cmdstat_del"}) {
    EXPECT_EQ(stats.find(absent), std::string::npos) << absent << "\n" << stats;
  }
  EXPECT_EQ(config_.rows_evaluated.load(), 2 * kRows);
  // Every row known by then: each kept its state and the time of its first sighting.
  for (const int object : {0, 199, 200, 999, 1000, 1049}) {
    const auto record = states.get("metricquery:cpu:web:" + std::to_string(object));
    ASSERT_TRUE(record.has_value()) << object;
    EXPECT_EQ((*record)["state"], object % 2 == 0 ? "critical" : "normal");
  }
}

// After an update in which few objects were new or changed state, the next goes without the
// records of new objects; its new and changed objects go once more with theirs, and every answer
// and record is what a batch that sends every record makes of the same updates.
TEST_F(PageEvaluationTest, AfterAQuietUpdateOnlyTheNewAndChangedObjectsGoWithTheirRecords) {
  const auto update_of = [](int object, const std::string& state, int rc, double now) {
    StateUpdate update{
        "metricquery:cpu:web:" + std::to_string(object), state, nullptr, now, rc, 100};
    update.data_text = json{{"rc", rc}, {"rc_text", state + " text"}}.dump();
    return update;
  };
  const auto cycle = [&](double now) {
    std::vector<StateUpdate> updates;
    for (int object = 0; object < 300; ++object)
      updates.push_back(update_of(object, "normal", 0, now));
    return updates;
  };
  // The third update: one object changes state, one is new, one object comes twice in another
  // batch below.
  std::vector<StateUpdate> mixed = cycle(1'700'000'120.25);
  mixed[7] = update_of(7, "critical", 2, 1'700'000'120.25);
  mixed.push_back(update_of(300, "warning", 1, 1'700'000'120.25));

  RedisStore lean_store = store("lean");
  StateBatch lean(lean_store);
  lean.update(cycle(1'700'000'000.25));  // new objects: with their records
  lean.update(cycle(1'700'000'060.25));  // all new before: with their records still
  server_.command({"CONFIG", "RESETSTAT"});
  const std::vector<StateUpdateResult> results = lean.update(mixed);
  // Two calls for the 301 objects, one more for the changed and the new object.
  EXPECT_NE(server_.command({"INFO", "commandstats"}).find("cmdstat_evalsha:calls=3,"),
            std::string::npos);

  RedisStore full_store = store("full");
  {
    StateBatch before(full_store);
    before.update(cycle(1'700'000'000.25));
    before.update(cycle(1'700'000'060.25));
  }
  StateBatch full(full_store);  // a new batch sends every record
  server_.command({"CONFIG", "RESETSTAT"});
  const std::vector<StateUpdateResult> expected = full.update(mixed);
  EXPECT_NE(server_.command({"INFO", "commandstats"}).find("cmdstat_evalsha:calls=2,"),
            std::string::npos);

  ASSERT_EQ(results.size(), expected.size());
  for (std::size_t i = 0; i < results.size(); ++i) {
    SCOPED_TRACE(mixed[i].objid);
    EXPECT_EQ(results[i].error, "");
    EXPECT_EQ(results[i].is_new, expected[i].is_new);
    EXPECT_EQ(results[i].changed, expected[i].changed);
    EXPECT_EQ(results[i].duration, expected[i].duration);
    EXPECT_EQ(results[i].send, expected[i].send);
    EXPECT_EQ(results[i].held_back, expected[i].held_back);
    EXPECT_EQ(results[i].reason, expected[i].reason);
    EXPECT_EQ(results[i].announced, expected[i].announced);
    EXPECT_EQ(results[i].previous_state, expected[i].previous_state);
    EXPECT_EQ(server_.command({"GET", "lean:" + mixed[i].objid}),
              server_.command({"GET", "full:" + mixed[i].objid}));
  }
  EXPECT_TRUE(results[7].changed);
  EXPECT_EQ(results[7].previous_state, "normal");
  EXPECT_TRUE(results[300].is_new);

  // An object twice in one update, changing state and then back: its rows are taken in their
  // order, as with every record sent (warning, then normal again; not the normal row first).
  std::vector<StateUpdate> twice = cycle(1'700'000'180.25);
  twice[5] = update_of(5, "warning", 1, 1'700'000'180.25);
  twice.push_back(update_of(5, "normal", 0, 1'700'000'180.25));
  const std::vector<StateUpdateResult> in_order = lean.update(twice);
  EXPECT_TRUE(in_order[5].changed);
  EXPECT_TRUE(in_order[300].changed);
  EXPECT_EQ(in_order[300].previous_state, "warning");
  EXPECT_EQ(json::parse(server_.command({"GET", "lean:metricquery:cpu:web:5"}))["state"], "normal");
}

// The state script reads a record of our own layout from its end and any other layout key by key,
// edits it in place, and fails only the objects whose record it cannot use, not their neighbours
// in the same call.
TEST_F(PageEvaluationTest, TheStateScriptEditsEachLayoutInPlaceAndFailsOnlyUnusableRecords) {
  RedisStore states = store("records");
  StateBatch batch(states);
  const std::string ours =
      R"({"announced":true,"data":{"rc":2},"held":false,"id":"a","last_change":1699999000,)"
      R"("last_touched":1699999900,"state":"critical","track_start":1699998000})";
  const std::string spaced =
      R"({"track_start": 1699998000, "state": "critical", "last_touched": 1699999900, )"
      R"("last_change": 1699999000, "id": "b", "data": {"rc": 2}, "announced": true, )"
      R"("held": false})";
  struct Case {
    std::string objid;
    std::optional<std::string> stored;  // SET before the update; none: a new object
    std::string state;                  // the state the row finds
    std::string error;                  // expected error, or empty
    std::string after;                  // expected record afterwards; empty: not checked
    double duration = 0;
    bool changed = false;
    json data = nullptr;  // the row's data; by default {"rc": ...}
  };
  const std::vector<Case> cases{
      {"a", ours, "critical", "",
       R"({"announced":true,"data":{"rc":2},"id":"a","last_change":1699999000,)"
       R"("last_touched":1700000000.5,"state":"critical","track_start":1699998000})",
       1000.5, false},
      {"b", spaced, "critical", "",
       R"({"track_start": 1699998000, "state": "critical", "last_touched":1700000000.5, )"
       R"("last_change": 1699999000, "id": "b", "data": {"rc": 2}, "announced": true})",
       1000.5, false},
      {"c", ours, "normal", "",
       R"({"data":{"rc":0},"id":"c","last_change":1700000000.5,)"
       R"("last_touched":1700000000.5,"state":"normal","track_start":1699998000})",
       0, true},
      {"d", spaced, "normal", "",
       R"({"data":{"rc":0},"id":"d","last_change":1700000000.5,)"
       R"("last_touched":1700000000.5,"state":"normal","track_start":1699998000})",
       0, true},
      // The time of the row as long as the one it replaces: rewritten in place.
      {"k",
       R"({"announced":true,"data":{"rc":2},"held":false,"id":"k","last_change":1699999000,)"
       R"("last_touched":1699999900.5,"state":"critical","track_start":1699998000})",
       "critical", "",
       R"({"announced":true,"data":{"rc":2},"id":"k","last_change":1699999000,)"
       R"("last_touched":1700000000.5,"state":"critical","track_start":1699998000})",
       1000.5, false},
      // Our layout with its times written another way: read as any other layout, same outcome.
      {"x",
       R"({"announced":true,"data":{"rc":2},"held":false,"id":"x","last_change":1.699999e9,)"
       R"("last_touched":1.6999999e+9,"state":"critical","track_start":16999.98E5})",
       "critical", "",
       R"({"announced":true,"data":{"rc":2},"id":"x","last_change":1.699999e9,)"
       R"("last_touched":1700000000.5,"state":"critical","track_start":16999.98E5})",
       1000.5, false},
      // A change of state whose data holds a "held" key of its own: the record's flags are set,
      // not the data's.
      {"y",
       R"({"announced":true,"data":{"rc":0},"held":false,"id":"y","last_change":1699999000,)"
       R"("last_touched":1699999900,"state":"normal","track_start":1699998000})",
       "critical", "",
       R"({"data":{"a":[1,"held"],"held":true,"x":{"held":false}},)"
       R"("id":"y","last_change":1700000000.5,"last_touched":1700000000.5,"state":"critical",)"
       R"("track_start":1699998000})",
       0, true, json{{"a", {1, "held"}}, {"held", true}, {"x", {{"held", false}}}}},
      {"e", "not json", "normal", "KELPWARDEN the state record cannot be read", "not json"},
      {"f", R"({"state":"normal","last_touched":1})", "normal",
       "KELPWARDEN the state record has no last_change", ""},
      {"g", R"({"state":"normal","last_change":1})", "normal",
       "KELPWARDEN the state record has no last_touched", ""},
      {"h", R"({"state":"normal","last_change":1,"last_touched":1})", "critical",
       "KELPWARDEN the state record has no track_start", ""},
      {"i", std::nullopt, "critical", "",
       R"({"announced":true,"data":{"rc":2},"id":"i","last_change":1700000000.5,)"
       R"("last_touched":1700000000.5,"state":"critical","track_start":1700000000.5})",
       0, false},
  };
  std::vector<StateUpdate> updates;
  for (const Case& c : cases) {
    if (c.stored) server_.command({"SET", "records:" + c.objid, *c.stored});
    StateUpdate update{c.objid,
                       c.state,
                       c.data.is_null() ? json{{"rc", c.state == "normal" ? 0 : 2}} : c.data,
                       1'700'000'000.5,
                       c.state == "normal" ? 0 : 2,
                       100};
    update.if_new = StateUpdate::IfNew{true, false, 1, true, false};
    updates.push_back(std::move(update));
  }
  // A new object whose name needs escaping: its record reads as the document's dump would.
  const std::string odd = "web\"01\\ \u00fc\x01:1";
  StateUpdate fresh{odd, "warning", json{{"rc", 1}, {"rc_text", "quote \" here"}}, 1'700'000'000.5,
                    1,   100};
  fresh.if_new = StateUpdate::IfNew{true, false, 1, true, false};
  const std::string odd_record = json{
      {"id", odd},
      {"track_start", 1'700'000'000.5},
      {"last_change", 1'700'000'000.5},
      {"last_touched", 1'700'000'000.5},
      {"state", "warning"},
      {"data", fresh.data},
      {"announced", true}}.dump();
  updates.push_back(std::move(fresh));
  server_.command({"HSET", "records:j", "state", "normal"});
  updates.push_back(StateUpdate{"j", "normal", json{{"rc", 0}}, 1'700'000'000.5, 0, 100});

  const std::vector<StateUpdateResult> results = batch.update(updates);
  ASSERT_EQ(results.size(), cases.size() + 2);
  EXPECT_EQ(results[cases.size()].error, "");
  EXPECT_EQ(server_.command({"GET", "records:" + odd}), odd_record);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.objid);
    EXPECT_EQ(results[i].error, c.error);
    if (!c.after.empty()) {
      EXPECT_EQ(server_.command({"GET", "records:" + c.objid}), c.after);
    }
    if (!c.error.empty()) continue;
    EXPECT_EQ(results[i].is_new, !c.stored.has_value());
    EXPECT_EQ(results[i].changed, c.changed);
    EXPECT_DOUBLE_EQ(results[i].duration, c.duration);
    if (c.stored) {
      EXPECT_EQ(results[i].previous_state, json::parse(*c.stored).at("state"));
    }
  }
  EXPECT_EQ(results.back().error.rfind("WRONGTYPE", 0), 0u) << results.back().error;
}

// A server that refuses scripts (an ACL, a renamed command, an old server): the rows go the
// row-by-row way and the expiry state by state, with the same outcome.
TEST(PageEvaluationWithoutScriptsTest, RowsAndExpiryFallBackToOneStateAtATime) {
  testing::RedisServer server(
      0, {"--rename-command", "EVALSHA", "", "--rename-command", "SCRIPT", ""});
  ConfigOptions options;
  options.logger = make_logger(false, std::make_shared<spdlog::sinks::null_sink_mt>());
  options.state_store = StoreSettings{"127.0.0.1", "states", server.port()};
  Config config(std::move(options));
  RedisStoreOptions store_options;
  store_options.port = server.port();
  store_options.prefix = "checks";
  RedisStore checks(store_options);
  store_options.prefix = "states";
  RedisStore states(store_options);
  double now = 1'700'000'000;
  StateTracker tracker(states, [&now] { return now; });
  StateBatch batch(states);
  PageContext context{config, checks, batch, tracker, [&now] { return now; }};
  const json rule = testing::cpu_rule(60);
  const json result = testing::query_result({"hostname", "cpu", "usage"},
                                            {{"web01", "1", "97"}, {"web02", "1", "10"}});
  const auto& rows = result["Rows"].get_ref<const json::array_t&>();
  for (const double at : {0.0, 90.0}) {
    now = 1'700'000'000 + at;
    ASSERT_TRUE(evaluate_page(WorkItem{"metricquery:cpu", rule}, rule, "CPU", rows,
                              find_result_columns(result, rule), context));
  }
  std::vector<std::string> alerts;
  while (auto pair = config.alert_queue.take(std::chrono::milliseconds(0))) {
    alerts.push_back(pair->second.alert_hostname + " " + std::to_string(pair->second.rc));
  }
  // Both first sightings, then web01 critical for 90 s: inside (60, 120).
  EXPECT_EQ(alerts, (std::vector<std::string>{"web01 2", "web02 0", "web01 2"}));
  EXPECT_EQ(config.rows_evaluated.load(), 4);

  Expirer expirer(config, [&now] { return now + 3601; });
  expirer.handle(ExpiryItem{"metricquery:cpu", rule, nullptr});
  EXPECT_TRUE(states.all_keys().empty());
}

// A Redis Cluster of three nodes on loopback with the stores, tracker, batch and page context of
// one worker over it.
class ClusterStoresTest : public ::testing::Test {
 protected:
  RedisStoreOptions options_of(const char* prefix) {
    RedisStoreOptions options;
    options.port = cluster.nodes().front()->port();
    options.prefix = prefix;
    return options;
  }
  static ConfigOptions quiet() {
    ConfigOptions options;
    options.logger = make_logger(false, std::make_shared<spdlog::sinks::null_sink_mt>());
    return options;
  }

  testing::RedisCluster cluster;
  RedisStore checks{options_of("checks")};
  RedisStore states{options_of("state")};
  Config config{quiet()};
  StateTracker tracker{states};
  StateBatch batch{states};
  PageContext context{config, checks, batch, tracker};
};
using StateBatchClusterTest = ClusterStoresTest;
using PageEvaluationClusterTest = ClusterStoresTest;

TEST_F(StateBatchClusterTest, UpdatesAndExpiresAcrossTheNodesOfACluster) {
  std::vector<StateUpdate> updates;
  for (int object = 0; object < 60; ++object) {
    updates.push_back(StateUpdate{"metricquery:cpu:web:" + std::to_string(object), "critical",
                                  json{{"rc", 2}}, 1'700'000'000});
  }
  std::vector<StateUpdateResult> results = batch.update(updates);
  std::set<int> ports;
  for (std::size_t i = 0; i < results.size(); ++i) {
    SCOPED_TRACE(updates[i].objid);
    EXPECT_EQ(results[i].error, "");
    EXPECT_TRUE(results[i].is_new);
    ports.insert(cluster.owner_port(states.layout().full_key(updates[i].objid)));
  }
  EXPECT_EQ(ports.size(), 3u);  // the objects are spread over every node

  for (StateUpdate& update : updates) update.now += 100;
  updates[0].state = "normal";
  results = batch.update(updates);
  EXPECT_TRUE(results[0].changed);
  EXPECT_DOUBLE_EQ(results[0].duration, 0);
  EXPECT_FALSE(results[1].is_new);
  EXPECT_FALSE(results[1].changed);
  EXPECT_DOUBLE_EQ(results[1].duration, 100);

  // Every node's states are found and the idle ones removed.
  std::vector<ExpiryFinding> expired;
  states.scan_pages(
      "metricquery:cpu", [&](RedisConnection& node, const std::vector<std::string>& keys) {
        for (ExpiryFinding& finding : batch.expire(node, keys, 1'700'000'100 + 3601, 3600)) {
          expired.push_back(std::move(finding));
        }
      });
  EXPECT_EQ(expired.size(), 60u);
  for (const auto& node : cluster.nodes()) {
    EXPECT_EQ(node->command({"DBSIZE"}), "0") << node->port();
  }
}

// Gives the (empty) slot of `key` to another node of the cluster, telling every node; returns that
// node, or nothing when a node refused.
testing::RedisServer* move_slot_of(testing::RedisCluster& cluster, const std::string& key) {
  const int from_port = cluster.owner_port(key);
  testing::RedisServer* to = nullptr;
  for (const auto& node : cluster.nodes()) {
    if (node->port() != from_port) to = node.get();
  }
  const std::string slot = to->command({"CLUSTER", "KEYSLOT", key});
  const std::string to_id = to->command({"CLUSTER", "MYID"});
  for (const auto& node : cluster.nodes()) {
    if (node->command({"CLUSTER", "SETSLOT", slot, "NODE", to_id}) != "OK") return nullptr;
  }
  return to;
}

// A slot that moved to another node since the slot map was learnt: the script finds the key is
// not its node's, the map is learnt again, and those objects go once more to their new node.
TEST_F(StateBatchClusterTest, AnObjectWhoseSlotMovedIsUpdatedOnItsNewNode) {
  const auto update_of = [](int object) {
    return StateUpdate{"metricquery:cpu:web:" + std::to_string(object),
                       "critical",
                       json{{"rc", 2}},
                       1'700'000'000,
                       2,
                       100};
  };
  ASSERT_EQ(batch.update({update_of(0)}).front().error, "");  // the slot map is learnt

  // The slot of object 1 (no key in it yet) goes to another node.
  const std::string key = states.layout().full_key(update_of(1).objid);
  testing::RedisServer* to = move_slot_of(cluster, key);
  ASSERT_NE(to, nullptr);

  const std::vector<StateUpdateResult> results = batch.update({update_of(0), update_of(1)});
  EXPECT_EQ(results[0].error, "");
  EXPECT_EQ(results[1].error, "");
  EXPECT_TRUE(results[1].is_new);
  EXPECT_EQ(to->command({"EXISTS", key}), "1");

  // The overrides of a page whose slot moved likewise: read from the new node, the row evaluated.
  const json rule = testing::cpu_rule(60);
  json result = testing::query_result({"hostname", "cpu", "usage"}, {{"web", "7", "97"}});
  ASSERT_TRUE(evaluate_page(WorkItem{"metricquery:cpu", rule}, rule, "CPU",
                            result["Rows"].get_ref<const json::array_t&>(),
                            find_result_columns(result, rule), context));  // the map is learnt
  const std::string override_key = "checks:mhst:web:8";
  testing::RedisServer* override_to = move_slot_of(cluster, override_key);
  ASSERT_NE(override_to, nullptr);
  ASSERT_EQ(
      override_to->command({"SET", override_key, R"({"upper_warning": 95, "upper_critical": 99})"}),
      "OK");
  result = testing::query_result({"hostname", "cpu", "usage"}, {{"web", "8", "97"}});
  ASSERT_TRUE(evaluate_page(WorkItem{"metricquery:cpu", rule}, rule, "CPU",
                            result["Rows"].get_ref<const json::array_t&>(),
                            find_result_columns(result, rule), context));
  const auto record = states.get("metricquery:cpu:web:8");
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ((*record)["state"], "warning");  // 97 is below the override's critical level
}

// The overrides of a page live on every node: each node answers for its own keys in one call.
TEST_F(PageEvaluationClusterTest, OverridesAreReadFromEveryNodeOfACluster) {
  std::set<int> ports;
  Step step{0, {}};
  for (int object = 0; object < 30; ++object) {
    const std::string key = "checks:mhst:web:" + std::to_string(object);
    const int port = cluster.owner_port(key);
    ports.insert(port);
    for (const auto& node : cluster.nodes()) {
      if (node->port() != port) continue;
      if (object == 29) {
        node->command({"HSET", key, "upper_warning", "95"});
      } else if (object % 2 == 0) {
        node->command({"SET", key, R"({"upper_warning": 95, "upper_critical": 99})"});
      }
    }
    step.rows.push_back({"web", std::to_string(object), "97"});
  }
  ASSERT_EQ(ports.size(), 3u);
  const json rule = testing::cpu_rule(60);
  std::vector<std::vector<std::optional<std::string>>> cells;
  for (const Row& row : step.rows) cells.push_back({row.host, row.object, row.value});
  const json result = testing::query_result({"hostname", "cpu", "usage"}, cells);
  const ResultColumns columns = find_result_columns(result, rule);
  ASSERT_TRUE(evaluate_page(WorkItem{"metricquery:cpu", rule}, rule, "CPU",
                            result["Rows"].get_ref<const json::array_t&>(), columns, context));
  for (int object = 0; object < 30; ++object) {
    SCOPED_TRACE(object);
    const auto record = states.get("metricquery:cpu:web:" + std::to_string(object));
    if (object == 29) {
      EXPECT_FALSE(record.has_value());  // its override cannot be read: the row fails
      continue;
    }
    ASSERT_TRUE(record.has_value());
    EXPECT_EQ((*record)["state"], object % 2 == 0 ? "warning" : "critical");
  }
  // Each node ran the overrides' script once (sent in full: it did not know it yet) for its own
  // keys, and refused nothing: no row fell back to GET by GET.
  for (const auto& node : cluster.nodes()) {
    const std::string stats = node->command({"INFO", "commandstats"});
    EXPECT_NE(stats.find("cmdstat_eval:calls=1,"), std::string::npos) << stats;
    const std::size_t eval = stats.find("cmdstat_eval:");
    EXPECT_NE(stats.find("rejected_calls=0,failed_calls=0", eval), std::string::npos) << stats;
  }
}

}  // namespace
}  // namespace kelpwarden
