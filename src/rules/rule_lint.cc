#include "rules/rule_lint.h"

#include <fmt/format.h>

#include <cctype>

#include "core/json_text.h"
#include "core/text_codec.h"
#include "core/value_text.h"
#include "rules/rule.h"
#include "rules/template.h"

namespace kelpwarden {
namespace {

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
      findings.push_back(
          {Finding::Kind::note,
           fmt::format("the '{}' message cannot be filled and is sent as written: {}", state,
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
    return;
  }
  const nlohmann::json& direction = rule.at("alert_threshold");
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

bool is_name_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_';
}

// True when `name` stands in `text` as a whole word.
bool names_word(const std::string& text, const std::string& name) {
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

std::vector<Finding> lint_rule(const nlohmann::json& record) {
  std::vector<Finding> findings;
  if (!record.is_object()) {
    return {{Finding::Kind::problem, "the record is not a JSON object"}};
  }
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
    return findings;
  }
  lint_columns(record, query, findings);
  lint_thresholds(record, findings);
  lint_messages(record, findings);
  if (record.at("alert_duration_secs").get<double>() <= 0) {
    findings.push_back({Finding::Kind::note, "'alert_duration_secs' is not above 0: never alerts"});
  }
  return findings;
}

std::vector<Finding> lint_override(const nlohmann::json& record) {
  if (record.is_null() || (record.is_object() && record.empty())) return {};
  if (!record.is_object()) return {{Finding::Kind::problem, "the record is not a JSON object"}};
  std::vector<Finding> findings;
  bool has_pair = false;
  for (const auto& [warning_key, critical_key] : {std::pair{"upper_warning", "upper_critical"},
                                                  std::pair{"lower_warning", "lower_critical"}}) {
    const bool has_warning = record.contains(warning_key);
    const bool has_critical = record.contains(critical_key);
    if (!has_warning && !has_critical) continue;
    for (const char* key : {warning_key, critical_key}) {
      const auto value = record.find(key);
      if (value == record.end() || !(value->is_number_integer() || value->is_number_float())) {
        findings.push_back(
            {Finding::Kind::problem, fmt::format("'{}' is not a number: rows of its host and "
                                                 "object are skipped for that direction",
                                                 key)});
      }
    }
    has_pair = true;
  }
  if (!has_pair) {
    findings.push_back({Finding::Kind::problem,
                        "neither upper_warning/upper_critical nor lower_warning/lower_critical: "
                        "rows of its host and object are skipped"});
  }
  return findings;
}

bool has_problem(const std::vector<Finding>& findings) {
  for (const Finding& finding : findings) {
    if (finding.kind == Finding::Kind::problem) return true;
  }
  return false;
}

}  // namespace kelpwarden
