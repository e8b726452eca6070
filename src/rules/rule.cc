/*
 * Reads rule records and result rows, and turns what they lack into a RuleError that names the
 * field, column or value at fault. check_rule_fields() and prepare_query() look at the rule
 * itself; find_result_columns() then locates the rule's three columns in a result, and read_row()
 * uses those positions to build a RowDatum, whose fill() later writes the message text.
 * find_result_columns() and read_row() fetch rule fields with at(), so they count on the first two
 * having passed: a missing field would otherwise surface as a JSON library exception.
 */
#include "rules/rule.h"

#include <fmt/format.h>

#include "core/json_text.h"
#include "core/number_text.h"
#include "core/utf8.h"
#include "rules/template.h"
#include "rules/value_format.h"

namespace kelpwarden {
namespace {

// The reference points into `record`, which must outlive it. A null value counts as present, and a
// record that is not an object counts as lacking the field.
const nlohmann::json& required(const nlohmann::json& record, const char* key,
                               const char* where = "the rule") {
  const auto found = record.find(key);
  if (found == record.end()) throw RuleError(fmt::format("{} has no field '{}'", where, key));
  return *found;
}

std::string text_of_cell(const ResultPage& page, std::size_t row, std::optional<std::size_t> column,
                         const nlohmann::json& rule, const char* field) {
  // find_result_columns() leaves an unmatched column empty without complaint; the error comes
  // here, once a row is read, and quotes the column name the rule asked for.
  if (!column) {
    const nlohmann::json& name = rule.at("fields").at(field);
    throw RuleError(
        fmt::format("the result has no column {} (the rule's fields.{})",
                    name.is_string() ? name.get<std::string>() : value_for_message(name), field));
  }
  const ResultPage::Cell cell = page.cell(row, *column);
  // Every kind but kScalar throws, so the text below is used only for a readable scalar.
  switch (cell.kind) {
    case ResultPage::Cell::Kind::kNoData:
      throw RuleError("the row has no Data");
    case ResultPage::Cell::Kind::kNoCell:
      throw RuleError(fmt::format("the row has no cell {} for '{}'", *column, field));
    case ResultPage::Cell::Kind::kNotScalar:
      throw RuleError(fmt::format("the cell {} for '{}' holds no ScalarValue", *column, field));
    case ResultPage::Cell::Kind::kUnreadable:
      throw RuleError(
          fmt::format("the cell {} for '{}' holds text that is not UTF-8", *column, field));
    case ResultPage::Cell::Kind::kScalar:
      break;
  }
  return std::string(cell.text);
}

void check_name(const std::string& name, const char* what) {
  // Counts bytes, not characters: 1024 pass and 1025 do not, so a name in a multi-byte script
  // reaches the limit with fewer characters.
  if (name.size() > kMaxNameBytes) {
    throw RuleError(
        fmt::format("the {} is {} bytes long, more than {}", what, name.size(), kMaxNameBytes));
  }
  if (name.find('\0') != std::string::npos) {
    throw RuleError(fmt::format("the {} holds a NUL byte", what));
  }
}

}  // namespace

// fill_template() calls back with each field's name and format, and the value is appended straight
// to its output. The names accepted here must stay in step with template_record().
std::string RowDatum::fill(std::string_view message, std::size_t limit) const {
  return fill_template(
      message,
      [this](std::string_view field, std::string_view spec, std::string& out) {
        // Texts without a format print as they are: straight into the
        // output.
        const auto text = [&](const std::string& value) {
          if (spec.empty()) {
            out += value;
          } else {
            out += format_text_value(value, spec);
          }
        };
        if (field == "name") {
          text(name);
        } else if (field == "host") {
          text(host);
        } else if (field == "obj") {
          text(obj);
        } else if (field == "measure") {
          out += format_double_value(measure, spec);
        } else if (field == "warning") {
          out += format_value(warning, spec);
        } else if (field == "critical") {
          out += format_value(critical, spec);
        } else {
          // state_message() catches this and sends the message unfilled.
          throw TemplateError(fmt::format("no field named '{}'", field));
        }
      },
      limit);
}

nlohmann::json RowDatum::template_record() const {
  return nlohmann::json{{"name", name},       {"host", host},         {"obj", obj},
                        {"measure", measure}, {"critical", critical}, {"warning", warning}};
}

bool rule_is_due(const nlohmann::json& record) {
  const auto enabled = record.find("enabled");
  if (enabled == record.end()) return true;
  if (enabled->is_boolean()) return enabled->get<bool>();
  // Both 1 and 1.0 run the rule; 0 and 2 do not.
  if (enabled->is_number()) return enabled->get<double>() == 1.0;
  // Null and text, even "true", keep the rule from running.
  return false;
}

bool closes_on_expiry(const nlohmann::json& rule, bool by_default) {
  const auto close = rule.is_object() ? rule.find("close_on_expiry") : rule.end();
  // A null, a number or text is not an answer here and falls back to the default.
  if (close != rule.end() && close->is_boolean()) return close->get<bool>();
  return by_default;
}

std::string rule_display_name(const nlohmann::json& rule, std::string_view key_name) {
  const auto name = rule.is_object() ? rule.find("name") : rule.end();
  // An empty `name` is still text and is returned as it is; only a missing or non-text name gives
  // way to the key name.
  if (name != rule.end() && name->is_string()) return name->get<std::string>();
  return std::string(key_name);
}

namespace {

// The query with the brace groups that belong to the query language doubled: how a template
// writes them. A group holding =, ~ or a quote (a label matcher's {job="x"}) or only digits and
// commas (a regular expression's {2,3}) is the language's; any other (a misspelt placeholder)
// stays as it is.
std::string with_own_braces_doubled(const std::string& query) {
  // So job="x" and 2,3 belong to the language, while warning and an empty group do not.
  const auto the_languages = [](const std::string& inner) {
    return inner.find_first_of("=~\"'") != std::string::npos ||
           (!inner.empty() && inner.find_first_not_of("0123456789,") == std::string::npos);
  };
  std::string out;
  for (std::size_t at = 0; at < query.size(); ++at) {
    const char c = query[at];
    // Pairs are copied whole and skipped; otherwise a query already written correctly would have
    // its braces doubled again.
    if ((c == '{' || c == '}') && at + 1 < query.size() && query[at + 1] == c) {
      out.append(2, c);  // already doubled
      ++at;
      continue;
    }
    if (c == '{') {
      const std::size_t end = query.find('}', at);
      const std::string inner =
          query.substr(at + 1, end == std::string::npos ? std::string::npos : end - at - 1);
      // Only the brace itself is copied, and the loop goes on with the next character. An unclosed
      // brace is treated the same way.
      if (end == std::string::npos || !the_languages(inner)) {
        out.push_back(c);
        continue;
      }
      // For example, up{job="x"} > {warning} becomes up{{job="x"}} > {warning}. Moving to the
      // closing brace keeps the loop from copying the group a second time.
      out += "{{" + inner + "}}";
      at = end;
      continue;
    }
    out.push_back(c);
  }
  return out;
}

}  // namespace

std::string prepare_query(const nlohmann::json& rule) {
  const nlohmann::json& query = required(rule, "query");
  if (!query.is_string()) throw RuleError("the rule's 'query' is not text");
  // These three are the only placeholders a query can use, and all must be present in the rule
  // even if the query names none of them. The values go in as the rule holds them, not converted
  // by threshold_value().
  const nlohmann::json values{{"interval", required(rule, "query_interval")},
                              {"warning", required(rule, "warning")},
                              {"critical", required(rule, "critical")}};
  try {
    return fill_template(query.get<std::string>(), values);
  } catch (const TemplateError& error) {
    // The doubled query is only a suggestion for the error text and is never returned. It is
    // offered only where doubling changes something; for a mere misspelt placeholder the plain
    // error follows.
    const std::string doubled = with_own_braces_doubled(query.get<std::string>());
    if (doubled != query.get<std::string>()) {
      throw RuleError(fmt::format(
          "the query template cannot be filled: {}; braces that the query itself needs are "
          "written doubled: {}",
          error.what(), doubled));
    }
    throw RuleError(fmt::format("the query template cannot be filled: {}", error.what()));
  }
}

void check_rule_fields(const nlohmann::json& rule) {
  if (!required(rule, "name").is_string()) throw RuleError("the rule's 'name' is not text");
  const nlohmann::json& fields = required(rule, "fields");
  if (!fields.is_object()) throw RuleError("the rule's 'fields' is not an object");
  // Only presence is checked. A column name that is not text matches no column later, and
  // text_of_cell() then reports it.
  for (const char* key : {"hostname", "objectname", "value"}) required(fields, key, "'fields'");
  // Any value passes, including a direction other than "above" and "below", for which classify()
  // returns normal.
  required(rule, "alert_threshold");
  const nlohmann::json& duration = required(rule, "alert_duration_secs");
  if (!duration.is_number()) throw RuleError("the rule's 'alert_duration_secs' is not a number");
  if (!required(rule, "messages").is_object()) {
    throw RuleError("the rule's 'messages' is not an object");
  }
}

std::optional<std::size_t> res_get_column_num_by_name(const nlohmann::json* data,
                                                      const nlohmann::json* name) {
  if (data == nullptr || !data->is_object() || data->empty()) return std::nullopt;
  if (name == nullptr || !name->is_string() || name->get_ref<const std::string&>().empty()) {
    return std::nullopt;
  }
  const auto columns = data->find("ColumnInfo");
  if (columns == data->end() || !columns->is_array()) return std::nullopt;
  // The index counts entries that are skipped too, so it remains the position of the cell in a
  // row. With duplicate names the first one wins.
  for (std::size_t i = 0; i < columns->size(); ++i) {
    const nlohmann::json& column = (*columns)[i];
    if (!column.is_object()) continue;
    const auto column_name = column.find("Name");
    if (column_name != column.end() && *column_name == *name) return i;
  }
  return std::nullopt;
}

double threshold_value(const nlohmann::json& value, std::string_view which) {
  if (value.is_number() || value.is_boolean()) return value.get<double>();
  // Number text is accepted, so a rule may hold "90" as well as 90; text that does not parse falls
  // through to the error.
  if (value.is_string()) {
    if (const auto number = parse_number_text(value.get_ref<const std::string&>())) return *number;
  }
  throw RuleError(
      fmt::format("the rule's {} threshold {} is not a number", which, value_for_message(value)));
}

ResultColumns find_result_columns(const nlohmann::json& result, const nlohmann::json& rule) {
  const nlohmann::json& fields = rule.at("fields");
  return ResultColumns{res_get_column_num_by_name(&result, &fields.at("hostname")),
                       res_get_column_num_by_name(&result, &fields.at("objectname")),
                       res_get_column_num_by_name(&result, &fields.at("value"))};
}

ResultColumns find_result_columns(const ResultPage& page, const nlohmann::json& rule) {
  // Wraps the page's column list in a small document, so that both overloads match names by the
  // same code.
  return find_result_columns(nlohmann::json{{"ColumnInfo", page.column_info()}}, rule);
}

RowDatum read_row(const ResultPage& page, std::size_t row, const ResultColumns& columns,
                  const nlohmann::json& rule) {
  // Fields are read one after another, so a row with several faults reports only the first: a bad
  // host hides a bad measure.
  RowDatum datum;
  datum.name = rule.at("name").get<std::string>();
  datum.host = text_of_cell(page, row, columns.host, rule, "hostname");
  datum.obj = text_of_cell(page, row, columns.object, rule, "objectname");
  check_name(datum.host, "host");
  check_name(datum.obj, "object");
  const std::string measure = text_of_cell(page, row, columns.value, rule, "value");
  // The cell arrives as text, so the measure has to parse as a number; the error quotes the text
  // as received.
  const auto number = parse_number_text(measure);
  if (!number) throw RuleError(fmt::format("the value '{}' is not a number", measure));
  datum.measure = *number;
  // Conversion happens here, so evaluate_row() can take both thresholds as doubles even when the
  // rule wrote them as text.
  datum.critical = threshold_value(rule.at("critical"), "critical");
  datum.warning = threshold_value(rule.at("warning"), "warning");
  return datum;
}

RowDatum read_row(const nlohmann::json& row, const ResultColumns& columns,
                  const nlohmann::json& rule) {
  // The row becomes the single entry, index 0, of a temporary page. The datum holds its own
  // strings, so it does not depend on that page after the return.
  return read_row(ResultPage::of_json({{"Rows", nlohmann::json::array({row})}}), 0, columns, rule);
}

}  // namespace kelpwarden
