/*
 * Checks rule and override records, and their key names, and returns what it finds as a list of
 * problems and notes. lint_rule first makes the checks that tolerate a missing or odd member, then
 * lets check_rule_fields and prepare_query decide whether the record is usable; the column,
 * threshold, message, policy and window checks come after that because they fetch members with
 * at(). lint_override works on its own but shares the clear-level and unknown-member checks. The
 * checks append to one list in call order, and has_problem tells whether a list holds more than
 * notes.
 */
#include "rules/rule_lint.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <optional>
#include <string_view>

#include "core/constants.h"
#include "core/did_you_mean.h"
#include "core/json_text.h"
#include "core/key_names.h"
#include "core/text_codec.h"
#include "core/value_text.h"
#include "rules/alert_policy.h"
#include "rules/row_evaluation.h"
#include "rules/rule.h"
#include "rules/template.h"

namespace kelpwarden {
namespace {

// Tries each message with the real fill_template on a made-up row, so a bad template shows up
// before a row reaches that state. The zeros are just numbers to fill in; the row is not
// evaluated. lint_rule calls this after check_rule_fields, as at() throws for a missing member.
void lint_messages(const nlohmann::json& rule, std::vector<Finding>& findings) {
  RowDatum sample;
  sample.name = rule.at("name").get<std::string>();
  sample.host = "host";
  sample.obj = "object";
  sample.measure = 0.0;
  sample.warning = 0.0;
  sample.critical = 0.0;
  const nlohmann::json& messages = rule.at("messages");
  for (const char* state : {"normal", "warning", "critical"}) {
    const auto message = messages.find(state);
    if (message == messages.end() || !message->is_string()) {
      findings.push_back({Finding::Kind::problem,
                          fmt::format("no '{}' message: rows in that state are skipped", state)});
      continue;
    }
    try {
      fill_template(message->get<std::string>(), sample.template_record());
    } catch (const TemplateError& error) {
      // Such an alert would go out as the raw template text, which nobody wants to be paged with.
      findings.push_back(
          {Finding::Kind::problem,
           fmt::format("the '{}' message cannot be filled and would be sent as written: {}", state,
                       error.what())});
    }
  }
}

void lint_thresholds(const nlohmann::json& rule, std::vector<Finding>& findings) {
  double warning = 0;
  double critical = 0;
  try {
    warning = threshold_value(rule.at("warning"), "warning");
    critical = threshold_value(rule.at("critical"), "critical");
  } catch (const RuleError& error) {
    findings.push_back(
        {Finding::Kind::problem, fmt::format("every row is unreadable: {}", error.what())});
    // Without both numbers the comparisons below could run on the initial zeros and report
    // thresholds the rule does not have.
    return;
  }
  const nlohmann::json& direction = rule.at("alert_threshold");
  // Comparing the JSON value with text also covers a direction that is not a string, which equals
  // neither word. The match is exact, so "Above" ends up here too.
  if (direction != "above" && direction != "below") {
    findings.push_back(
        {Finding::Kind::problem,
         fmt::format("'alert_threshold' is {}, neither \"above\" nor \"below\": every row is "
                     "normal and the rule never alerts",
                     compact_json(direction))});
    return;
  }
  const bool above = direction == "above";
  // Crossing order: the warning threshold is met before the critical one.
  const bool reversed = above ? warning > critical : warning < critical;
  if (reversed) {
    findings.push_back(
        {Finding::Kind::problem,
         fmt::format("the warning threshold {} is {} the critical one {} for \"{}\": no row is "
                     "ever in the warning state; swap them",
                     value_text(nlohmann::json(warning)), above ? "above" : "below",
                     value_text(nlohmann::json(critical)), above ? "above" : "below")});
  } else if (warning == critical) {
    findings.push_back({Finding::Kind::note,
                        "the warning and critical thresholds are equal: no row is ever in the "
                        "warning state"});
  }
}

// The seconds an evaluation must keep from each end of the window: a cycle's start drifts by the
// time its listing and queries take.
void lint_window(double window, double cycle_secs, std::vector<Finding>& findings) {
  // For D = 60 and a 60 s cycle no multiple lies strictly between 60 and 120, so the search goes
  // on: 59 works because 60 lies between 59 and 118, 61 because 120 lies between 61 and 122, and
  // the message offers "59 or 61".
  if (!(window > 0) || window_can_fire(window, cycle_secs)) return;
  std::optional<long long> below;
  std::optional<long long> above;
  // The downward search may find nothing: with a 60 s cycle and D = 30, twice any smaller value
  // stays below 60, so `below` stays empty and the message offers just 31.
  for (long long d = static_cast<long long>(window) - 1; d >= 1 && !below; --d) {
    if (window_can_fire(static_cast<double>(d), cycle_secs)) below = d;
  }
  // Needs cycle_secs above 0, as window_can_fire is false for anything else. With a positive cycle
  // it ends: once d is longer than one cycle, the span from d to 2d is too and must hold a
  // multiple.
  for (long long d = static_cast<long long>(window) + 1; !above; ++d) {
    if (window_can_fire(static_cast<double>(d), cycle_secs)) above = d;
  }
  std::string nearest = below ? fmt::format("{} or {}", *below, *above) : std::to_string(*above);
  findings.push_back(
      {Finding::Kind::problem,
       fmt::format("'alert_duration_secs' {} never alerts a lasting problem with a {} s cycle: no "
                   "evaluation falls strictly between {} and {} s of a state's age; the nearest "
                   "values that work are {}",
                   value_text(nlohmann::json(window)), value_text(nlohmann::json(cycle_secs)),
                   value_text(nlohmann::json(window)), value_text(nlohmann::json(2 * window)),
                   nearest)});
}

// A clear level must lie on the normal side of its threshold, or the state could never be left.
void lint_clear_level(const nlohmann::json& direction, const char* level_name,
                      std::optional<double> level, const char* threshold_name, double threshold,
                      std::vector<Finding>& findings) {
  // A missing level has nothing to check, and a bad direction of a rule is reported by
  // lint_thresholds.
  if (!level || (direction != "above" && direction != "below")) return;
  const bool above = direction == "above";
  // Equality is allowed. With "above" and a threshold of 80, a clear level of 80 or 70 passes and
  // 85 is reported; with "below" and 10, levels of 10 or 15 pass and 5 is reported.
  if (above ? *level <= threshold : *level >= threshold) return;
  findings.push_back(
      {Finding::Kind::problem,
       fmt::format("'{}' {} lies {} '{}' {} for \"{}\": the clear level must be {} its "
                   "threshold",
                   level_name, value_text(nlohmann::json(*level)), above ? "above" : "below",
                   threshold_name, value_text(nlohmann::json(threshold)),
                   direction.get<std::string>(), above ? "at or below" : "at or above")});
}

void lint_policy(const nlohmann::json& rule, const LintOptions& options,
                 std::vector<Finding>& findings) {
  AlertPolicy policy;
  try {
    policy = AlertPolicy::of_rule(rule);
  } catch (const RuleError& error) {
    findings.push_back({Finding::Kind::problem, error.what()});
    return;
  }
  if (policy.no_data) {
    const double after = policy.no_data->after_secs;
    // The accepted range runs from one cycle, inclusive, up to STATE_EXPIRE_SECS, exclusive: with
    // a 60 s cycle 59 is a problem and 60 is not. The upper end is open because a state idle for
    // that long is expired.
    if (after < options.cycle_secs) {
      findings.push_back(
          {Finding::Kind::problem,
           fmt::format("'no_data.after_secs' {} is below one cycle ({} s): every object would "
                       "look silent between two evaluations",
                       value_text(nlohmann::json(after)),
                       value_text(nlohmann::json(options.cycle_secs)))});
    } else if (after >= STATE_EXPIRE_SECS) {
      findings.push_back(
          {Finding::Kind::problem,
           fmt::format("'no_data.after_secs' {} is not below {} s, the idle time after which a "
                       "state is expired",
                       value_text(nlohmann::json(after)),
                       value_text(nlohmann::json(STATE_EXPIRE_SECS)))});
    }
  }
  if (policy.repeat_secs > 0) {
    const nlohmann::json& window =
        rule.contains("alert_duration_secs") ? rule.at("alert_duration_secs") : nlohmann::json();
    // An absent window becomes a null value, which is no number, and falls through to the
    // comparison with the cycle. A window of 0 or less gets this note alone.
    if (window.is_number() && !(window.get<double>() > 0)) {
      findings.push_back({Finding::Kind::note,
                          "'repeat_secs' reminds of announced problems, and a rule whose "
                          "'alert_duration_secs' is not above 0 announces none"});
    } else if (policy.repeat_secs < options.cycle_secs) {
      findings.push_back(
          {Finding::Kind::note,
           fmt::format("'repeat_secs' {} is below one cycle ({} s): a lasting problem is reminded "
                       "of at every evaluation",
                       value_text(nlohmann::json(policy.repeat_secs)),
                       value_text(nlohmann::json(options.cycle_secs)))});
    }
  }
  if (policy.recovery_after_secs >= STATE_EXPIRE_SECS) {
    findings.push_back(
        {Finding::Kind::problem,
         fmt::format("'recovery_after_secs' {} is not below {} s, the idle time after which a "
                     "state is expired",
                     value_text(nlohmann::json(policy.recovery_after_secs)),
                     value_text(nlohmann::json(STATE_EXPIRE_SECS)))});
  }
  // The thresholds are converted again here, so threshold_value may throw as it did in
  // lint_thresholds. A throw on the warning threshold also skips the critical clear level.
  try {
    const nlohmann::json& direction = rule.at("alert_threshold");
    lint_clear_level(direction, "clear_warning", policy.clear_warning, "warning",
                     threshold_value(rule.at("warning"), "warning"), findings);
    lint_clear_level(direction, "clear_critical", policy.clear_critical, "critical",
                     threshold_value(rule.at("critical"), "critical"), findings);
  } catch (const RuleError&) {
    // The thresholds' own finding says it.
  }
}

bool is_name_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_';
}

// True when `name` stands in `text` as a whole word.
bool names_word(const std::string& text, const std::string& name) {
  // Looks past partial hits: for `hostname` in "select hostname_id, hostname" the first hit is
  // followed by '_' and refused, and the search resumes one character on and accepts the second,
  // which ends the text. An empty name is turned away by the loop condition, since find would
  // match it at each position.
  for (std::size_t at = text.find(name); !name.empty() && at != std::string::npos;
       at = text.find(name, at + 1)) {
    const bool starts = at == 0 || !is_name_char(text[at - 1]);
    const std::size_t end = at + name.size();
    if (starts && (end == text.size() || !is_name_char(text[end]))) return true;
  }
  return false;
}

// The result columns come from the query; one that the query text never names is likely a typo
// (unless the query selects *).
void lint_columns(const nlohmann::json& rule, const std::string& query,
                  std::vector<Finding>& findings) {
  const std::string text = ascii_lower(query);
  // Any '*' turns the check off, also the one in count(*) or in a product, so a query with one
  // gets no finding about its columns.
  if (text.find('*') != std::string::npos) return;
  for (const char* role : {"hostname", "objectname", "value"}) {
    const nlohmann::json& column = rule.at("fields").at(role);
    if (!column.is_string()) {
      findings.push_back({Finding::Kind::problem,
                          fmt::format("fields.{} is {}, not a column name: every row is skipped",
                                      role, compact_json(column))});
      continue;
    }
    if (!names_word(text, ascii_lower(column.get<std::string>()))) {
      findings.push_back(
          {Finding::Kind::note,
           fmt::format("the query never names the column {} (fields.{}): unless the result has "
                       "it, every row is skipped",
                       column.get<std::string>(), role)});
    }
  }
}

}  // namespace

bool window_can_fire(double window, double cycle_secs) {
  if (!(window > 0) || !(cycle_secs > 0)) return false;
  // The cycles keep to their grid, so a state's ages are whole multiples of the cycle.
  for (double k = std::floor(window / cycle_secs) + 1; k * cycle_secs < 2 * window; ++k) {
    if (k * cycle_secs > window) return true;
  }
  return false;
}

namespace {

// Members the daemon does not read are ignored by it; in a record they are usually typos that
// leave a setting at its default without a word.
void lint_known_members(const nlohmann::json& object, const std::string& where,
                        const std::vector<std::string>& known, std::vector<Finding>& findings) {
  // A value of another type is passed over, as it has no member names to compare. `where` goes in
  // front of a name: a member `valu` under "fields." is reported as 'fields.valu'. Nested objects
  // are not entered; the caller makes a call for each.
  if (!object.is_object()) return;
  for (const auto& [name, value] : object.items()) {
    if (std::find(known.begin(), known.end(), name) != known.end()) continue;
    findings.push_back(
        {Finding::Kind::problem, fmt::format("unknown field '{}{}'{}: the daemon ignores it", where,
                                             name, did_you_mean(name, known))});
  }
}

void lint_rule_members(const nlohmann::json& rule, std::vector<Finding>& findings) {
  // This list has to keep step with the members the daemon reads: a setting added there and not
  // here is reported as an unknown field, which is a problem and not a note.
  static const std::vector<std::string> kRuleFields{"enabled",        "name",
                                                    "query",          "query_interval",
                                                    "warning",        "critical",
                                                    "fields",         "alert_threshold",
                                                    "messages",       "alert_duration_secs",
                                                    "recoveries",     "first_sighting",
                                                    "no_data",        "clear_warning",
                                                    "clear_critical", "source",
                                                    "repeat_secs",    "recovery_after_secs",
                                                    "close_on_expiry"};
  lint_known_members(rule, "", kRuleFields, findings);
  if (const auto fields = rule.find("fields"); fields != rule.end()) {
    lint_known_members(*fields, "fields.", {"hostname", "objectname", "value"}, findings);
  }
  if (const auto messages = rule.find("messages"); messages != rule.end()) {
    lint_known_members(*messages, "messages.", {"normal", "warning", "critical", "no_data"},
                       findings);
  }
  if (const auto no_data = rule.find("no_data"); no_data != rule.end()) {
    lint_known_members(*no_data, "no_data.", {"after_secs", "state", "empty_result"}, findings);
  }
}

// A rule naming a source the daemon does not have is never queried.
void lint_source(const nlohmann::json& rule, const LintOptions& options,
                 std::vector<Finding>& findings) {
  const auto source = rule.find("source");
  if (source == rule.end()) return;
  if (!source->is_string() || source->get<std::string>().empty()) {
    findings.push_back({Finding::Kind::problem,
                        fmt::format("'source' is {}, not the name of a source: the rule is not run",
                                    compact_json(*source))});
    return;
  }
  const std::string name = source->get<std::string>();
  // No list of sources skips the lookup, while an empty list is a real answer and makes each named
  // source a finding. A rule without `source` has returned already.
  if (options.sources &&
      std::find(options.sources->begin(), options.sources->end(), name) == options.sources->end()) {
    findings.push_back(
        {Finding::Kind::problem,
         fmt::format("'source' is {}, which the configuration has no source of{}: the rule is not "
                     "run",
                     name, did_you_mean(name, *options.sources))});
  }
}

}  // namespace

std::vector<Finding> lint_rule(const nlohmann::json& record, const LintOptions& options) {
  std::vector<Finding> findings;
  if (!record.is_object()) {
    return {{Finding::Kind::problem, "the record is not a JSON object"}};
  }
  // These two run before check_rule_fields and look members up with find, so a record that fails
  // there still gets its typos reported, such as a misspelt name for the member that is missing.
  lint_rule_members(record, findings);
  lint_source(record, options, findings);
  if (!rule_is_due(record)) {
    findings.push_back({Finding::Kind::note, fmt::format("disabled: 'enabled' is {}",
                                                         compact_json(record.at("enabled")))});
  }
  std::string query;
  try {
    check_rule_fields(record);
    query = prepare_query(record);
  } catch (const RuleError& error) {
    findings.push_back({Finding::Kind::problem, error.what()});
    // Stops here: the checks below take members with at() and need the query text, neither of
    // which can be relied on now.
    return findings;
  }
  lint_columns(record, query, findings);
  lint_thresholds(record, findings);
  lint_messages(record, findings);
  lint_policy(record, options, findings);
  const double window = record.at("alert_duration_secs").get<double>();
  if (window <= 0) {
    findings.push_back({Finding::Kind::note, "'alert_duration_secs' is not above 0: never alerts"});
  }
  lint_window(window, options.cycle_secs, findings);
  return findings;
}

std::vector<Finding> lint_override(const nlohmann::json& record) {
  // Null and {} give no findings, not even the one about missing thresholds at the end.
  if (record.is_null() || (record.is_object() && record.empty())) return {};
  if (!record.is_object()) return {{Finding::Kind::problem, "the record is not a JSON object"}};
  std::vector<Finding> findings;
  static const std::vector<std::string> kOverrideFields{
      "upper_warning",       "upper_critical",       "lower_warning",       "lower_critical",
      "upper_clear_warning", "upper_clear_critical", "lower_clear_warning", "lower_clear_critical"};
  lint_known_members(record, "", kOverrideFields, findings);
  bool has_pair = false;
  // The two directions are checked independently. With just upper_warning given, the upper pair
  // counts as begun: the absent upper_critical is reported as not a number, the comparison is
  // skipped, and the lower pair, wholly absent, is passed over.
  for (const auto& [warning_key, critical_key] : {std::pair{"upper_warning", "upper_critical"},
                                                  std::pair{"lower_warning", "lower_critical"}}) {
    const bool has_warning = record.contains(warning_key);
    const bool has_critical = record.contains(critical_key);
    if (!has_warning && !has_critical) continue;
    bool numbers = true;
    for (const char* key : {warning_key, critical_key}) {
      const auto value = record.find(key);
      if (value == record.end() || !(value->is_number_integer() || value->is_number_float())) {
        numbers = false;
        findings.push_back(
            {Finding::Kind::problem, fmt::format("'{}' is not a number: rows of its host and "
                                                 "object are skipped for that direction",
                                                 key)});
      }
    }
    // Set even when a number is unusable, so the closing finding about having no thresholds at all
    // does not join the more exact one above.
    has_pair = true;
    if (!numbers) continue;
    // Crossing order, as for rules: going up, warning comes first; going down, likewise.
    const bool upper = std::string_view(warning_key) == "upper_warning";
    const double warning = record.at(warning_key).get<double>();
    const double critical = record.at(critical_key).get<double>();
    if (upper ? warning > critical : warning < critical) {
      findings.push_back(
          {Finding::Kind::problem,
           fmt::format("'{}' {} is {} '{}' {}: no row is ever in the warning state in that "
                       "direction and values between them are critical; swap them",
                       warning_key, value_text(nlohmann::json(warning)), upper ? "above" : "below",
                       critical_key, value_text(nlohmann::json(critical)))});
    } else if (warning == critical) {
      findings.push_back({Finding::Kind::note,
                          fmt::format("'{}' and '{}' are equal: no row is ever in the warning "
                                      "state in that direction",
                                      warning_key, critical_key)});
    }
  }
  // Builds the key names from side and state: "upper" and "warning" give upper_clear_warning,
  // checked against upper_warning with the direction "above". Runs apart from the pairs above, so
  // a level is compared as soon as its own threshold is a number.
  for (const auto& [direction, side] : {std::pair{"above", "upper"}, std::pair{"below", "lower"}}) {
    for (const char* state : {"warning", "critical"}) {
      const std::string level_key = fmt::format("{}_clear_{}", side, state);
      const std::string threshold_key = fmt::format("{}_{}", side, state);
      const auto level = record.find(level_key);
      if (level == record.end()) continue;
      if (!(level->is_number_integer() || level->is_number_float())) {
        findings.push_back({Finding::Kind::problem, fmt::format("'{}' is not a number: rows of "
                                                                "its host and object are skipped",
                                                                level_key)});
        continue;
      }
      const auto threshold = record.find(threshold_key);
      if (threshold == record.end() || !threshold->is_number()) continue;
      lint_clear_level(nlohmann::json(direction), level_key.c_str(), level->get<double>(),
                       threshold_key.c_str(), threshold->get<double>(), findings);
    }
  }
  if (!has_pair) {
    findings.push_back({Finding::Kind::problem,
                        "neither upper_warning/upper_critical nor lower_warning/lower_critical: "
                        "rows of its host and object are skipped"});
  }
  return findings;
}

std::vector<Finding> lint_override_key(std::string_view name) {
  constexpr std::string_view kFamily = "mhst:";
  if (name.substr(0, kFamily.size()) != kFamily) return {};
  const std::string_view parts = name.substr(kFamily.size());
  const KeyPartsReading reading = read_key_parts(parts);
  std::vector<Finding> findings;
  // bad_escape counts from after the prefix, so adding the prefix length and 1 gives a position
  // counted from 1 in the whole name: in `mhst:a\b:c` the offset 1 becomes 5 + 1 + 1 = 7.
  if (reading.bad_escape) {
    findings.push_back(
        {Finding::Kind::problem,
         fmt::format("the '\\' at {} of the key name escapes neither ':' nor '\\': write a "
                     "backslash inside a host or object as '\\\\'",
                     kFamily.size() + *reading.bad_escape + 1)});
  }
  if (reading.separators == 0) {
    findings.push_back({Finding::Kind::problem,
                        "the key name has no ':' between host and object: it is no row's "
                        "override"});
  } else if (reading.separators > 1 && !reading.bad_escape) {
    // Each unescaped ':' could be the one between host and object: the key as written for each.
    std::vector<std::size_t> colons;
    // Steps over the character after a '\', so an escaped ':' is not collected: in `a\:b:c:d` the
    // colons kept are at 4 and 6.
    for (std::size_t i = 0; i < parts.size(); ++i) {
      if (parts[i] == '\\') {
        ++i;
      } else if (parts[i] == ':') {
        colons.push_back(i);
      }
    }
    constexpr std::size_t kShown = 3;
    std::string ways;
    // Reading n leaves colon n bare and escapes the other collected ones: `mhst:a:b:c` gives
    // `mhst:a:b\:c` and then `mhst:a\:b:c`. Colons that were escaped already are not in the list,
    // so they do not get a second backslash. At most three readings are spelled out, then "...".
    for (std::size_t n = 0; n < colons.size() && n < kShown; ++n) {
      std::string key(kFamily);
      for (std::size_t i = 0; i < parts.size(); ++i) {
        if (parts[i] == ':' && i != colons[n] &&
            std::find(colons.begin(), colons.end(), i) != colons.end()) {
          key.push_back('\\');
        }
        key.push_back(parts[i]);
      }
      const auto host_object = split_host_object(std::string_view(key).substr(kFamily.size()));
      ways += fmt::format("{}{} for host {} and object {}", n == 0 ? "" : "; ", key,
                          host_object ? host_object->first : "?",
                          host_object ? host_object->second : "?");
    }
    if (colons.size() > kShown) ways += "; ...";
    findings.push_back(
        {Finding::Kind::problem,
         fmt::format("the key name is ambiguous: it has {} ':' after mhst: and no row looks it "
                     "up; write a ':' inside a host or object as '\\:' and a '\\' as "
                     "'\\\\': {}",
                     reading.separators, ways)});
  }
  return findings;
}

std::vector<Finding> lint_rule_key(std::string_view name) {
  // The empty test comes first because back() on an empty view is undefined. The last character
  // alone decides, so a name ending in two backslashes is reported as well.
  if (name.empty() || name.back() != '\\') return {};
  return {{Finding::Kind::problem,
           "the key name ends in '\\': the ids of its states could be read as those of another "
           "rule; rename it"}};
}

// Notes alone, like an empty list, count as no problem.
bool has_problem(const std::vector<Finding>& findings) {
  for (const Finding& finding : findings) {
    if (finding.kind == Finding::Kind::problem) return true;
  }
  return false;
}

}  // namespace kelpwarden
