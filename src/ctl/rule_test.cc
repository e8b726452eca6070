/*
 * Plays a rule test, a JSON file of timed steps, against the rule evaluation code without a store,
 * a query service or a real clock. TestFile reads and validates the test. The runner then sets a
 * simulated time for each step, builds the query result and the active silences, evaluates the
 * rows, and runs the no-data pass where the policy has one. Alerts are drained from the queue
 * after each step and paired with those the step expects. Tracker, silences and clock last for the
 * whole test, so each step builds on those before it. A mistake in the test itself throws
 * RuleTestError, while a wrong outcome goes into the report.
 */
#include "ctl/rule_test.h"

#include <fmt/format.h>
#include <spdlog/sinks/null_sink.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include "core/config.h"
#include "core/json_text.h"
#include "core/value_text.h"
#include "rules/alert_policy.h"
#include "rules/no_data.h"
#include "rules/row_evaluation.h"
#include "rules/rule.h"
#include "rules/rule_files.h"
#include "silence/silence.h"
#include "state/state_tracker.h"

namespace kelpwarden {
namespace {

// States start on a round wall-clock time, so that templates of times look plausible.
constexpr double kTestStart = 1'700'000'000;

// Failure to open and failure to parse both become RuleTestError with the path, so callers need to
// handle just that one type.
nlohmann::json read_json(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) throw RuleTestError(fmt::format("{}: cannot be opened", path));
  std::ostringstream text;
  text << file.rdbuf();
  try {
    return nlohmann::json::parse(text.str());
  } catch (const nlohmann::json::exception& error) {
    throw RuleTestError(fmt::format("{}: not JSON: {}", path, error.what()));
  }
}

// The parsed test and its rules of form. The constructor checks the top level; the accessors check
// their own part when called and report through fail(), which puts the path and the place in front
// of the message.
class TestFile {
 public:
  explicit TestFile(std::string path) : path_(std::move(path)), root_(read_json(path_)) {
    // Must come before the key check, which walks the members of an object.
    if (!root_.is_object()) fail("", "the test is not a JSON object");
    only_known_keys(root_, "",
                    {"rule", "rule_file", "rule_key", "overrides", "steps", "description"});
  }

  // A key that the runner does not read is a typo that would silently weaken the test.
  void only_known_keys(const nlohmann::json& object, const std::string& where,
                       std::initializer_list<std::string_view> known) const {
    for (const auto& [key, value] : object.items()) {
      if (std::find(known.begin(), known.end(), key) == known.end()) {
        fail(where, fmt::format("unknown key '{}'", key));
      }
    }
  }

  // [[noreturn]] lets functions such as rc_of end in a call to this without a return value.
  [[noreturn]] void fail(const std::string& where, const std::string& what) const {
    throw RuleTestError(where.empty() ? fmt::format("{}: {}", path_, what)
                                      : fmt::format("{}: {}: {}", path_, where, what));
  }

  nlohmann::json rule() const {
    nlohmann::json rule;
    // The two are equal when both keys are present or neither is, and both cases are errors.
    if (root_.contains("rule") == root_.contains("rule_file")) {
      fail("", "give the rule as either 'rule' or 'rule_file'");
    }
    if (root_.contains("rule")) {
      rule = root_["rule"];
    } else {
      rule = rule_file()->rule.value;
    }
    if (!rule.is_object()) fail("rule", "not a JSON object");
    // The rule is checked up front, so that a faulty rule is reported against the test file and
    // not as an odd result of some step.
    try {
      check_rule_fields(rule);
      AlertPolicy::of_rule(rule);
    } catch (const RuleError& error) {
      fail("rule", error.what());
    }
    return rule;
  }

  // A rule file names its rule: the test's own rule_key, when given, must be that name.
  std::string rule_key() const {
    const std::optional<OneRuleFile> file = rule_file();
    const auto key = root_.find("rule_key");
    // Without a rule_key, the name comes from the rule file, and an inline rule gets a fixed one.
    if (key == root_.end()) return file ? file->rule.name : "metricquery:test";
    if (!key->is_string() || key->get<std::string>().empty()) fail("rule_key", "not text");
    if (file && key->get<std::string>() != file->rule.name) {
      fail("rule_key", fmt::format("'{}', but the rule file holds '{}'", key->get<std::string>(),
                                   file->rule.name));
    }
    return key->get<std::string>();
  }

  // The rule file's overrides, then the test's own, which win.
  nlohmann::json overrides() const {
    nlohmann::json overrides = nlohmann::json::object();
    if (const std::optional<OneRuleFile> file = rule_file()) {
      for (const FileRecord& record : file->overrides) overrides[record.name] = record.value;
    }
    const auto found = root_.find("overrides");
    if (found == root_.end()) return overrides;
    if (!found->is_object()) fail("overrides", "not an object of key names to records");
    // Replaces the whole record and does not merge members: {"a":1} from the rule file and {"b":2}
    // from the test under the same name give {"b":2}.
    for (const auto& [name, value] : found->items()) overrides[name] = value;
    return overrides;
  }

  // Returns a reference into the parsed test, so it is valid only as long as this object.
  const nlohmann::json& steps() const {
    const auto found = root_.find("steps");
    if (found == root_.end() || !found->is_array() || found->empty()) {
      fail("", "'steps' must be a list of at least one step");
    }
    return *found;
  }

  const std::string& path() const { return path_; }

  // The test's rule file, read afresh (it is small), or nothing when the rule is inline.
  std::optional<OneRuleFile> rule_file() const {
    if (!root_.contains("rule_file")) return std::nullopt;
    if (!root_["rule_file"].is_string()) fail("rule_file", "not text");
    std::filesystem::path file = root_["rule_file"].get<std::string>();
    // Relative to the folder of the test and not to the working directory: "../rules/cpu.json"
    // named in tests/cpu.json is read as tests/../rules/cpu.json.
    if (file.is_relative()) file = std::filesystem::path(path_).parent_path() / file;
    try {
      return read_one_rule_file(file.string());
    } catch (const std::runtime_error& error) {
      fail("rule_file", error.what());
    }
  }

 private:
  // Must be declared before root_: members are initialized in this order, and root_ is read from
  // path_.
  std::string path_;
  nlohmann::json root_;
};

// A result in the shape the query service returns, from rows given as column name -> value.
nlohmann::json result_of_rows(const nlohmann::json& rows, const TestFile& file,
                              const std::string& where) {
  if (!rows.is_array()) file.fail(where, "'rows' is not a list");
  // Filled from all rows before any cell is built, because a later row may bring a new column.
  // Rows {"cpu":5,"host":"a"} and {"host":"b","mem":7} give the columns cpu, host, mem, with mem
  // null in the first row and cpu null in the second.
  std::vector<std::string> columns;
  for (const nlohmann::json& row : rows) {
    if (!row.is_object()) file.fail(where, "a row is not an object of column name to value");
    for (const auto& [name, value] : row.items()) {
      if (std::find(columns.begin(), columns.end(), name) == columns.end()) columns.push_back(name);
    }
  }
  nlohmann::json result{{"ColumnInfo", nlohmann::json::array()}, {"Rows", nlohmann::json::array()}};
  for (const std::string& name : columns) result["ColumnInfo"].push_back({{"Name", name}});
  for (const nlohmann::json& row : rows) {
    nlohmann::json data = nlohmann::json::array();
    for (const std::string& name : columns) {
      const auto value = row.find(name);
      // A column that the row leaves out and one it sets to null give the same cell.
      if (value == row.end() || value->is_null()) {
        data.push_back({{"NullValue", true}});
      } else {
        data.push_back(
            {{"ScalarValue", value->is_string() ? value->get<std::string>() : value_text(*value)}});
      }
    }
    result["Rows"].push_back({{"Data", std::move(data)}});
  }
  return result;
}

// The expected status as a code, from `rc` or from the name in `state`. When both are given, `rc`
// decides and `state` is not looked at.
int rc_of(const nlohmann::json& expected, const TestFile& file, const std::string& where) {
  if (expected.contains("rc")) {
    const nlohmann::json& rc = expected["rc"];
    // The type is tested first, so 1.0 is refused although its value would fit.
    if (rc.is_number_integer() && rc.get<int>() >= RC_NORMAL && rc.get<int>() <= RC_CRITICAL) {
      return rc.get<int>();
    }
    file.fail(where, fmt::format("rc must be 0, 1 or 2, not {}", rc.dump()));
  }
  if (expected.contains("state")) {
    // Looks for the name among those state_name gives for the codes, so there is no second table
    // of names to keep in step.
    for (int rc = RC_NORMAL; rc <= RC_CRITICAL; ++rc) {
      if (expected["state"] == state_name(rc)) return rc;
    }
    file.fail(where, "state must be normal, warning or critical");
  }
  file.fail(where, "an expected alert needs rc or state");
}

TestEvent expected_event(const nlohmann::json& expected, const TestFile& file,
                         const std::string& where) {
  if (!expected.is_object()) file.fail(where, "an expected alert is not an object");
  file.only_known_keys(expected, where + ": an expected alert",
                       {"host", "object", "rc", "state", "text"});
  TestEvent event;
  // Pairs each key with the address of the field it fills, so that one check serves both.
  for (auto [key, field] : {std::pair{"host", &event.host}, std::pair{"object", &event.object}}) {
    const auto value = expected.find(key);
    if (value == expected.end() || !value->is_string()) {
      file.fail(where, fmt::format("an expected alert needs '{}' as text", key));
    }
    *field = value->get<std::string>();
  }
  event.rc = rc_of(expected, file, where);
  const auto text = expected.find("text");
  if (text == expected.end()) {
    // An expected alert without a text matches whatever text was sent; "text": "" would demand an
    // empty one.
    event.any_text = true;
  } else if (!text->is_string()) {
    file.fail(where, "'text' is not text");
  } else {
    event.text = text->get<std::string>();
  }
  return event;
}

bool matches(const TestEvent& expected, const TestEvent& sent) {
  return expected.host == sent.host && expected.object == sent.object && expected.rc == sent.rc &&
         (expected.any_text || expected.text == sent.text);
}

// Pairs expected and sent events; what is left on either side is the difference.
void compare(std::vector<TestEvent> expected, StepOutcome& outcome) {
  // Marks events already claimed, so that each counts once: two equal expectations need two sent
  // events.
  std::vector<bool> used(outcome.sent.size(), false);
  for (const TestEvent& want : expected) {
    bool found = false;
    for (std::size_t i = 0; i < outcome.sent.size() && !found; ++i) {
      // Takes the first unclaimed match in sending order. The order in which alerts were sent is
      // not itself compared.
      if (!used[i] && matches(want, outcome.sent[i])) used[i] = found = true;
    }
    if (!found) outcome.missing.push_back(want);
  }
  for (std::size_t i = 0; i < outcome.sent.size(); ++i) {
    if (!used[i]) outcome.unexpected.push_back(outcome.sent[i]);
  }
}

// Converts an offset from the start of the test to wall-clock time: 3600 gives 1700003600.
// Negative offsets are accepted, so a silence can start before the test does.
double test_time(const nlohmann::json& value, const TestFile& file, const std::string& where,
                 const char* what) {
  if (!value.is_number()) file.fail(where, fmt::format("'{}' is not a number of seconds", what));
  return kTestStart + value.get<double>();
}

// The silences that a step adds: matchers, and start and end in seconds after the start of the
// test (start defaults to the step's time).
void add_silences(const nlohmann::json& list, double now, std::vector<Silence>& silences,
                  const TestFile& file, const std::string& where) {
  if (!list.is_array()) file.fail(where, "'silences' is not a list");
  for (const nlohmann::json& entry : list) {
    if (!entry.is_object()) file.fail(where, "a silence is not an object");
    file.only_known_keys(entry, where + ": a silence",
                         {"id", "rule", "host", "object", "start", "end", "comment"});
    Silence silence;
    // The default id goes by position over the whole test: with two silences already known, the
    // next is "silence3". expire_silences can refer to it by that id.
    silence.id = fmt::format("silence{}", silences.size() + 1);
    if (entry.contains("id")) {
      if (!entry["id"].is_string()) file.fail(where, "a silence's 'id' is not text");
      silence.id = entry["id"].get<std::string>();
    }
    for (const auto& [key, matcher] :
         {std::pair{"rule", &silence.rule}, std::pair{"host", &silence.host},
          std::pair{"object", &silence.object}}) {
      if (!entry.contains(key)) continue;
      if (!entry[key].is_string())
        file.fail(where, fmt::format("a silence's '{}' is not text", key));
      *matcher = entry[key].get<std::string>();
    }
    if (!silence.rule && !silence.host && !silence.object) {
      file.fail(where, "a silence needs at least one of rule, host and object");
    }
    silence.starts_at =
        entry.contains("start") ? test_time(entry["start"], file, where, "start") : now;
    if (!entry.contains("end")) file.fail(where, "a silence needs its 'end'");
    silence.ends_at = test_time(entry["end"], file, where, "end");
    // Ids must be unique over all steps, ended silences included, because expire_silences finds a
    // silence by its id alone.
    for (const Silence& known : silences) {
      if (known.id == silence.id)
        file.fail(where, fmt::format("a second silence '{}'", silence.id));
    }
    silences.push_back(std::move(silence));
  }
}

// Ends silences early but leaves them in the list, so their ids stay taken.
void expire_silences(const nlohmann::json& list, double now, std::vector<Silence>& silences,
                     const TestFile& file, const std::string& where) {
  if (!list.is_array()) file.fail(where, "'expire_silences' is not a list of silence ids");
  for (const nlohmann::json& id : list) {
    const auto found = std::find_if(silences.begin(), silences.end(), [&](const Silence& silence) {
      // An entry that is not text matches nothing and so fails below like an unknown id.
      return id.is_string() && silence.id == id.get<std::string>();
    });
    if (found == silences.end()) file.fail(where, fmt::format("no silence {}", id.dump()));
    // The minimum keeps a silence that has already ended from being prolonged: one that ended at
    // 600 and is expired at 900 still ends at 600.
    found->ends_at = std::min(found->ends_at, now);
  }
}

// What the daemon's expiry would have removed by `now`: states unseen for over an hour, except
// those still owed their "no data" alert.
void expire_idle_states(StateTracker& tracker, const std::string& rule_key,
                        const AlertPolicy& policy, double now) {
  for (const std::string& objid : tracker.ids(rule_key)) {
    const std::optional<nlohmann::json> record = tracker.find(objid);
    if (!record || !(*record)["last_touched"].is_number()) continue;
    // A state is kept at exactly STATE_EXPIRE_SECS and goes only beyond that.
    if (now - (*record)["last_touched"].get<double>() <= STATE_EXPIRE_SECS) continue;
    // Removing such a state would lose the object before the no-data pass could report it. Once it
    // is in no-data it may go.
    if (policy.no_data && !in_no_data(*record)) continue;
    tracker.remove(objid);
  }
}

}  // namespace

// Would also hold for a report without steps, but run_rule_test refuses a test that has none.
bool RuleTestReport::passed() const {
  for (const StepOutcome& step : steps) {
    if (!step.passed()) return false;
  }
  return true;
}

std::size_t RuleTestReport::alerts_sent() const {
  std::size_t total = 0;
  for (const StepOutcome& step : steps) total += step.sent.size();
  return total;
}

// The order within a step matters: time first, then silences, expiry of idle states, rows, the
// no-data pass, and last the draining of the queues. The rule, key and overrides are read once and
// stay the same throughout.
RuleTestReport run_rule_test(const std::string& path) {
  const TestFile file(path);
  const nlohmann::json rule = file.rule();
  const std::string rule_key = file.rule_key();
  const nlohmann::json overrides = file.overrides();

  double now = kTestStart;
  // Reads `now` by reference. The tracker and the evaluation share this clock, so assigning `now`
  // moves the time for both.
  const WallClock clock = [&now] { return now; };
  ConfigOptions options;
  // The null sink drops whatever the evaluation logs; what matters to a test is in the report.
  options.logger = make_logger(false, std::make_shared<spdlog::sinks::null_sink_mt>());
  options.alerts_enabled = true;
  Config config(std::move(options));
  StateTracker tracker(clock);
  EvaluationContext context{config,
                            [&overrides](const std::string& key) -> std::optional<nlohmann::json> {
                              const auto found = overrides.find(key);
                              if (found == overrides.end()) return std::nullopt;
                              return *found;
                            },
                            tracker, clock};
  const WorkItem item{rule_key, rule};
  const AlertPolicy policy = AlertPolicy::of_rule(rule);
  std::vector<Silence> silences;
  // The daemon starts with the test: absence counts from then, and again after a failed query.
  double observed_since = kTestStart;
  bool observing = true;

  RuleTestReport report;
  report.path = path;
  // Below zero so that the first step may be at 0. Each later step must be strictly after the one
  // before.
  double previous_at = -1;
  const nlohmann::json& steps = file.steps();
  for (std::size_t index = 0; index < steps.size(); ++index) {
    const nlohmann::json& step = steps[index];
    const std::string where = fmt::format("step {}", index + 1);
    if (!step.is_object()) file.fail(where, "not an object");
    file.only_known_keys(step, where,
                         {"at", "rows", "result", "expect", "skipped", "silences",
                          "expire_silences", "query_failed", "description"});
    const auto at = step.find("at");
    if (at == step.end() || !at->is_number() || at->get<double>() < 0 ||
        at->get<double>() <= previous_at) {
      file.fail(where, "'at' must be a number of seconds, later than the step before");
    }
    previous_at = at->get<double>();
    now = kTestStart + previous_at;

    const bool query_failed = step.contains("query_failed") && step["query_failed"] == true;
    if (step.contains("query_failed") && !step["query_failed"].is_boolean()) {
      file.fail(where, "'query_failed' is not true or false");
    }
    nlohmann::json result;
    if (query_failed) {
      if (step.contains("rows") || step.contains("result")) {
        file.fail(where, "a step whose query failed has no 'rows' or 'result'");
      }
      // An empty result sends a failed query down the same path as the others: there are no rows
      // to evaluate, and the no-data pass is left out further down.
      result = {{"ColumnInfo", nlohmann::json::array()}, {"Rows", nlohmann::json::array()}};
    } else {
      if (step.contains("rows") == step.contains("result")) {
        file.fail(where, "give the query result as either 'rows' or 'result'");
      }
      result = step.contains("rows") ? result_of_rows(step["rows"], file, where) : step["result"];
    }
    const auto rows = result.find("Rows");
    // Also covers a `result` written by hand. find() on something that is not an object gives
    // end(), so the line above is fine for any JSON value.
    if (!result.is_object() || rows == result.end() || !rows->is_array()) {
      file.fail(where, "the result has no Rows");
    }
    // Adding comes before expiring, so one step can do both to the same silence.
    if (const auto added = step.find("silences"); added != step.end()) {
      add_silences(*added, now, silences, file, where);
    }
    if (const auto ended = step.find("expire_silences"); ended != step.end()) {
      expire_silences(*ended, now, silences, file, where);
    }
    std::vector<Silence> active;
    for (const Silence& silence : silences) {
      if (silence.active_at(now)) active.push_back(silence);
    }
    // A new set for every step, since the time and the list may both have changed. It must be in
    // place before the rows and the no-data pass, which read it from the context.
    context.silences = std::make_shared<const SilenceSet>(std::move(active));
    // Done before the rows, so that an object coming back after a long absence starts with a new
    // state, as it would in the daemon.
    expire_idle_states(tracker, rule_key, policy, now);

    StepOutcome outcome;
    outcome.at = previous_at;
    if (const auto skips = step.find("skipped"); skips != step.end()) {
      // The parser stores whole numbers from 0 up as unsigned, so this refuses -1 as well as 2.0.
      if (!skips->is_number_unsigned()) file.fail(where, "'skipped' is not a count");
      outcome.expected_skips = skips->get<std::size_t>();
    }
    std::vector<TestEvent> expected;
    if (const auto expect = step.find("expect"); expect != step.end()) {
      if (!expect->is_array()) file.fail(where, "'expect' is not a list");
      for (const nlohmann::json& entry : *expect) {
        expected.push_back(expected_event(entry, file, where));
      }
    }

    const ResultPage page = ResultPage::of_json(result);
    const ResultColumns columns = find_result_columns(page, rule);
    for (std::size_t row = 0; row < page.rows(); ++row) {
      // A row that throws is noted with its number, counted from 1, and its content, and the other
      // rows are still evaluated.
      try {
        evaluate_row(item, rule, read_row(page, row, columns, rule), context);
      } catch (const std::exception& error) {
        outcome.skipped.push_back(
            fmt::format("row {}: {}: {}", row + 1, error.what(), compact_json(page.row_json(row))));
      }
    }
    if (query_failed) {
      observing = false;
    } else if (policy.no_data) {
      // The first good query after a failure restarts the count of absence. With steps at 0, 300
      // (failed) and 600, the pass at 600 counts from 600, so the time without answers is not held
      // against any object.
      if (!observing) observed_since = now;
      observing = true;
      const NoDataContext absence{config, rule_key,         rule,
                                  policy, context.silences, context.find_override,
                                  now,    observed_since};
      // Runs after the row loop, so it sees the tracker as the rows of this step left it.
      run_no_data_pass(tracker, absence);
    }
    // The evaluation ran on this thread, so its alerts are already queued, and a wait of zero ends
    // the loop as soon as the queue is empty. Draining in every step ties each alert to the step
    // that caused it.
    while (const auto pair = config.alert_queue.take(std::chrono::milliseconds(0))) {
      const AlertResult& sent = pair->second;
      outcome.sent.push_back(
          TestEvent{sent.alert_hostname, sent.alert_object, sent.rc, sent.rc_text, false});
    }
    // Metrics are not part of a test; they are thrown away so that they do not pile up from step
    // to step.
    while (config.metric_queue.take(std::chrono::milliseconds(0))) {
    }
    // Needs the complete list in outcome.sent, so it comes after the draining.
    compare(std::move(expected), outcome);
    report.steps.push_back(std::move(outcome));
  }
  return report;
}

}  // namespace kelpwarden
