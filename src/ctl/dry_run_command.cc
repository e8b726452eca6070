/*
 * Takes a rule file and a saved query result and classifies the result's rows one by one. The rule
 * is checked and the columns are located once; each row is then read, given its stored override if
 * a store is in use, classified against its thresholds and reported. A RuleError inside the row
 * loop costs that one row, while an exception before the loop ends the command. Text lines go out
 * as rows are done, but with --json everything is gathered and printed after the last row.
 */
#include <fmt/format.h>

#include <fstream>
#include <memory>
#include <ostream>
#include <sstream>

#include "core/json_text.h"
#include "core/value_text.h"
#include "ctl/ctl_config.h"
#include "ctl/terminal_output.h"
#include "daemon/daemon_config.h"
#include "rules/row_evaluation.h"
#include "rules/rule.h"
#include "rules/rule_files.h"
#include "store/redis_store.h"

namespace kelpwarden {
namespace {

// Parsing runs with exceptions off, so bad JSON comes back as a discarded value and becomes an
// error that names the file.
nlohmann::json read_json_file(const std::string& path) {
  std::ifstream file(path);
  if (!file) throw std::runtime_error(fmt::format("cannot open {}", path));
  std::stringstream text;
  text << file.rdbuf();
  nlohmann::json value = nlohmann::json::parse(text.str(), nullptr, false);
  if (value.is_discarded()) throw std::runtime_error(fmt::format("{} is not JSON", path));
  return value;
}

}  // namespace

// Classifies every row of a saved query result (the service's reply: ColumnInfo and Rows) with a
// rule file (one rule under its key name), as the daemon would, without tracking states or sending
// anything. Prints one line per row: host, object, value, state and the alert text, separated by
// tabs. Rows that cannot be read are reported on the error stream and skipped.
int dry_run_command(const CtlArgs& args, CtlStreams& io) {
  args.expect_positional(2, 2);
  const nlohmann::json rule = read_one_rule_file(args.positional[0]).rule.value;
  const nlohmann::json result = read_json_file(args.positional[1]);
  if (!rule.is_object()) throw std::runtime_error("the rule is not a JSON object");
  check_rule_fields(rule);
  // Stays null without --config; the row loop then classifies with the thresholds as read_row gave
  // them.
  std::unique_ptr<RedisStore> check_store;
  if (args.option("config")) {
    check_store = std::make_unique<RedisStore>(
        store_options(ctl_store_settings(args, read_ctl_config(args), "check_store")));
  }

  if (!result.is_object() || !result.contains("Rows") || !result["Rows"].is_array()) {
    throw std::runtime_error("the result has no Rows");
  }
  const ResultPage page = ResultPage::of_json(result);
  const ResultColumns columns = find_result_columns(page, rule);
  const bool json = args.option("json").has_value();
  nlohmann::json rows = nlohmann::json::array();
  nlohmann::json skipped_rows = nlohmann::json::array();
  int skipped = 0;
  for (std::size_t index = 0; index < page.rows(); ++index) {
    try {
      RowDatum datum = read_row(page, index, columns, rule);
      const nlohmann::json& direction = rule.at("alert_threshold");
      if (check_store)
        apply_override_record(direction, check_store->get(override_key(datum)), datum);
      // The thresholds are taken from datum after the override step; classifying any earlier would
      // ignore the override.
      const int rc = classify(direction, datum.measure, datum.warning.get<double>(),
                              datum.critical.get<double>());
      if (json) {
        rows.push_back({{"host", datum.host},
                        {"object", datum.obj},
                        {"value", datum.measure},
                        {"warning", datum.warning},
                        {"critical", datum.critical},
                        {"rc", rc},
                        {"state", state_name(rc)},
                        {"text", state_message(rule, rc, datum)}});
      } else {
        // The line is formatted whole before it is written, so a RuleError from state_message
        // leaves no half-printed row.
        io.out << fmt::format("{}\t{}\t{}\t{}\t{}\n", shown(datum.host), shown(datum.obj),
                              value_text(nlohmann::json(datum.measure)), state_name(rc),
                              shown(state_message(rule, rc, datum)));
      }
    } catch (const RuleError& error) {
      if (json) {
        // Row numbers count from 1: index 0 is reported as row 1.
        skipped_rows.push_back({{"row", index + 1}, {"why", error.what()}});
      } else {
        io.err << fmt::format("row {} skipped: {}: {}\n", index + 1, error.what(),
                              compact_json(page.row_json(index)));
      }
      ++skipped;
    }
  }
  if (json) {
    // The replace handler turns bytes that are not UTF-8 into U+FFFD; the default handler would
    // throw and lose the whole output.
    io.out << nlohmann::json{{"rows", std::move(rows)}, {"skipped", std::move(skipped_rows)}}.dump(
                  2, ' ', false, nlohmann::json::error_handler_t::replace)
           << "\n";
  } else if (skipped > 0) {
    io.err << fmt::format("{} of {} rows skipped\n", skipped, page.rows());
  }
  // Skipped rows do not change the status; a caller learns of them from the output alone.
  return 0;
}

}  // namespace kelpwarden
