/*
 * Runs the query of one stored rule and prints its columns, its first rows and the total row
 * count. The rule comes from the check store, its query goes through prepare_query, and the
 * deadline and size limit from the tuning settings are handed to the client as hooks. Pages are
 * printed as they arrive, while the row count goes on past the display limit. Failures leave as
 * exceptions, so the function itself returns only 0.
 */
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <ostream>

#include "aws/timestream_query_client.h"
#include "core/int_text.h"
#include "ctl/ctl_commands.h"
#include "ctl/ctl_config.h"
#include "ctl/ctl_lookup.h"
#include "daemon/daemon_config.h"
#include "rules/rule.h"
#include "sources/source_clients.h"
#include "store/redis_store.h"

namespace kelpwarden {
namespace {

// The number of rows printed when --rows is not given. It limits the display only, not what is
// fetched or counted.
constexpr std::size_t kRowsShown = 10;

// Gives missing and undecodable cells a marker in parentheses, so that neither looks like an empty
// string.
std::string cell_text(const ResultPage& page, std::size_t row, std::size_t column) {
  const ResultPage::Cell cell = page.cell(row, column);
  switch (cell.kind) {
    case ResultPage::Cell::Kind::kScalar:
      return std::string(cell.text);
    case ResultPage::Cell::Kind::kUnreadable:
      return "(not UTF-8)";
    default:
      return "(null)";
  }
}

}  // namespace

// Runs a rule's query now, through the client the daemon would use (its source's, else
// Timestream's), and prints the columns and the first rows: what `fields` can name.
int query_command(const CtlArgs& args, CtlStreams& io) {
  args.expect_positional(1, 1);
  std::size_t shown = kRowsShown;
  if (const auto rows = args.option("rows")) {
    const std::optional<std::int64_t> count = parse_int_text(*rows);
    // Zero is accepted: it prints the columns and the count without any row.
    if (!count || *count < 0) throw UsageError("--rows takes a number of rows, not " + *rows);
    shown = static_cast<std::size_t>(*count);
  }
  const std::string rule_key = rule_key_of_argument(args.positional[0]);
  const nlohmann::json daemon_config = read_ctl_config(args);
  RedisStore check_store(store_options(ctl_store_settings(args, daemon_config, "check_store")));
  const std::optional<nlohmann::json> rule = check_store.get(rule_key);
  if (!rule) throw std::runtime_error("no rule " + rule_key + " exists");
  if (!rule->is_object()) throw std::runtime_error("the rule " + rule_key + " is not an object");
  const std::string query = prepare_query(*rule);

  QueryClientHooks hooks;
  const TuningSettings tuning = tuning_settings(daemon_config);
  // Both limits are converted from the units of the configuration and cut to whole numbers: 2 s
  // becomes 2000 ms, and 2 MB below becomes 2097152 bytes.
  hooks.query_deadline =
      std::chrono::milliseconds(static_cast<long long>(tuning.query_deadline_secs * 1000));
  hooks.max_response_bytes = static_cast<std::size_t>(tuning.max_response_mb * 1024 * 1024);
  std::unique_ptr<QueryClient> client;
  const auto source = rule->find("source");
  if (source != rule->end()) {
    if (!source->is_string()) throw std::runtime_error("the rule's source is not text");
    // Printed before the client is made, so that the query text is already there if making or
    // running the client fails.
    io.out << fmt::format("Rule {}, source {}:\n  {}\n", rule_key, source->get<std::string>(),
                          query);
    client = source_client_factory(hooks)(source->get<std::string>(), daemon_config);
  } else {
    io.out << fmt::format("Rule {}, Timestream:\n  {}\n", rule_key, query);
    client = timestream_client_factory(hooks)(daemon_config);
  }

  QueryRun run;  // asked at the present
  run.on_warnings = [&](const std::string& warnings) {
    io.out << fmt::format("warnings: {}\n", warnings);
  };
  client->begin_run(run);
  bool columns_told = false;
  std::size_t printed = 0;
  long long rows = 0;
  // The callback returns true for every page, even after the last row to be shown, because `rows`
  // is meant to cover the whole result.
  client->query_pages(query, [&](ResultPage& page) {
    // The columns are taken from the first page, also when that page has no rows.
    if (!columns_told) {
      std::vector<std::string> names;
      for (const nlohmann::json& column : page.column_info()) {
        names.push_back(column.is_object() ? column.value("Name", "") : "");
      }
      io.out << fmt::format("columns: {}\n", fmt::join(names, ", "));
      columns_told = true;
    }
    // `printed` carries over between pages: with a limit of 10 and pages of 6 rows, the first page
    // prints 6 and the second 4.
    for (std::size_t row = 0; row < page.rows() && printed < shown; ++row, ++printed) {
      std::vector<std::string> cells;
      for (std::size_t column = 0; column < page.column_info().size(); ++column) {
        cells.push_back(fmt::format("{}={}", page.column_info()[column].value("Name", ""),
                                    cell_text(page, row, column)));
      }
      io.out << fmt::format("  {}\n", fmt::join(cells, " "));
    }
    rows += static_cast<long long>(page.rows());
    return true;
  });
  io.out << fmt::format("{} {}, {} shown\n", rows, rows == 1 ? "row" : "rows",
                        std::min<long long>(rows, static_cast<long long>(printed)));
  return 0;
}

}  // namespace kelpwarden
