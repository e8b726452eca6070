#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "rules/result_page.h"

namespace kelpwarden {

// A rule record that lacks what a step needs, or a row that cannot be read; what() says which.
class RuleError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The per-row record whose fields message templates print. `warning` and `critical` keep their
// JSON kind: the rule's thresholds arrive as doubles, an override's as written.
struct RowDatum {
  std::string name;
  std::string host;
  std::string obj;
  double measure = 0;
  nlohmann::json critical;
  nlohmann::json warning;

  nlohmann::json template_record() const;
  // A message template filled from these fields, as from template_record() but without building
  // it; throws TemplateError. Stops once the text has `limit` bytes (fill_template).
  std::string fill(std::string_view message, std::size_t limit = std::string::npos) const;
};

// True when a rule record is to be run: `enabled` absent, true, or a number equal to 1.
bool rule_is_due(const nlohmann::json& record);

// Whether the rule's announced problems get an rc 0 packet when their state is expired or the rule
// goes: its `close_on_expiry` where it is true or false, else `by_default`
// (tuning.close_on_expiry).
bool closes_on_expiry(const nlohmann::json& rule, bool by_default);

// The rule's display name for log lines: its `name` field, else the key name it is stored under.
std::string rule_display_name(const nlohmann::json& rule, std::string_view key_name);

// The filled query of a rule; throws RuleError when a field it needs is missing or the template
// cannot be filled.
std::string prepare_query(const nlohmann::json& rule);

// Checks the fields the worker and the evaluation read once per item (`name`, `fields` and its
// three entries, `alert_threshold`, `alert_duration_secs`, `messages`); throws RuleError.
void check_rule_fields(const nlohmann::json& rule);

// Position of the first column named `name` in the result's ColumnInfo; nothing when the result or
// the name is absent or empty, or no column matches (exactly, letter case included).
std::optional<std::size_t> res_get_column_num_by_name(const nlohmann::json* data,
                                                      const nlohmann::json* name);

// Converts a rule threshold (a JSON number, or text that reads as a number) to a double.
double threshold_value(const nlohmann::json& value, std::string_view which);

// Columns of the three fields of a rule in one result.
struct ResultColumns {
  std::optional<std::size_t> host;
  std::optional<std::size_t> object;
  std::optional<std::size_t> value;
};

ResultColumns find_result_columns(const nlohmann::json& result, const nlohmann::json& rule);
ResultColumns find_result_columns(const ResultPage& page, const nlohmann::json& rule);

// The longest host or object name a row may have, in bytes: longer ones, and names holding a NUL
// (which would cut them short in an event packet), make the row unreadable.
inline constexpr std::size_t kMaxNameBytes = 1024;

// Builds the row datum of one result row, reading name, host, obj, measure, critical and warning in
// that order; throws RuleError saying what could not be read, and for a host or object longer than
// kMaxNameBytes or holding a NUL.
RowDatum read_row(const ResultPage& page, std::size_t row, const ResultColumns& columns,
                  const nlohmann::json& rule);
// The same for a row given as a document.
RowDatum read_row(const nlohmann::json& row, const ResultColumns& columns,
                  const nlohmann::json& rule);

}  // namespace kelpwarden
