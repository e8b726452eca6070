/*
 * Checks rule and override records and reports what is wrong with them, taking them from the check
 * store or from the files and folders given as arguments. The entry point picks the mode, settles
 * the assumed cycle length and source names, and chooses where the readable text goes. Either mode
 * prints its findings as it works and fills one JSON array, which is written only when JSON was
 * asked for. The exit status comes from the number of problems and is the same for both kinds of
 * output.
 */
#include <fmt/format.h>

#include <ostream>
#include <sstream>

#include "core/utf8.h"
#include "core/value_text.h"
#include "ctl/ctl_commands.h"
#include "ctl/ctl_config.h"
#include "ctl/rule_file_lint.h"
#include "ctl/terminal_output.h"
#include "daemon/daemon_config.h"
#include "rules/rule_lint.h"
#include "sources/source_settings.h"
#include "store/redis_store.h"
#include "store/store_errors.h"

namespace kelpwarden {
namespace {

// Reads every rule and override in the check store as the daemon would.
int lint_store(const CtlArgs& args, const nlohmann::json& daemon_config, const LintOptions& options,
               std::ostream& out, nlohmann::json& checked) {
  RedisStore store(store_options(ctl_store_settings(args, daemon_config, "check_store")));
  int rules = 0;
  int bad = 0;
  // Handles a record that never gets as far as lint_record. The printed line, the JSON entry and
  // the count are made together so that they agree.
  const auto refused = [&](const std::string& name, const std::string& why) {
    out << "FAIL " << shown_key(name) << "\n     problem: " << why << "\n";
    // The final dump replaces invalid bytes, which could make two different names look alike, so
    // such a name is escaped first.
    checked.push_back({{"name", is_valid_utf8(name) ? name : escape_bytes(name)},
                       {"ok", false},
                       {"findings", findings_json({{Finding::Kind::problem, why}})}});
    ++bad;
  };
  for (const char* kind : {"metricquery", "mhst"}) {
    const bool is_rule = std::string_view(kind) == "metricquery";
    for (const std::string& name : store.keys(kind)) {
      // Counted before the read, so rules that are refused or vanish are included. Overrides show
      // up in the summary only when they have a problem.
      if (is_rule) ++rules;
      if (!is_valid_utf8(name)) {
        refused(name, "the name is not UTF-8");
        continue;
      }
      std::optional<nlohmann::json> record;
      try {
        record = store.get(name);
      } catch (const ValueCodingError& error) {
        refused(name, error.what());
        continue;
      }
      if (!record) continue;  // removed while we looked
      const std::vector<Finding> findings = lint_record(name, *record, options);
      checked.push_back(
          {{"name", name}, {"ok", !has_problem(findings)}, {"findings", findings_json(findings)}});
      if (print_findings(shown_key(name), findings, out)) ++bad;
    }
  }
  out << fmt::format("{} rules checked, {} records with problems\n", rules, bad);
  return bad == 0 ? 0 : 1;
}

}  // namespace

// Status 1 when any record has a problem. With files or folders, checks them without a store.
int lint_command(const CtlArgs& args, CtlStreams& io) {
  const bool offline = !args.positional.empty();
  LintOptions options;
  nlohmann::json daemon_config = nlohmann::json::object();
  // Offline, the daemon's configuration is read only when named: CI has none.
  if (!offline || args.option("config")) {
    daemon_config = read_ctl_config(args);
    options.sources = source_names(daemon_config);
  }
  // When no configuration was read this is given an empty object, and the line printed below then
  // says "default".
  options.cycle_secs = tuning_settings(daemon_config).cycle_secs;
  const bool json = args.option("json").has_value();
  // With JSON output the readable text is swallowed here, so that io.out carries a single JSON
  // document.
  std::ostringstream discarded;
  std::ostream& out = json ? discarded : io.out;
  out << fmt::format(
      "Assuming a cycle of {} s (tuning.cycle_secs{})\n",
      value_text(nlohmann::json(options.cycle_secs)),
      daemon_config.contains("tuning") && daemon_config["tuning"].contains("cycle_secs")
          ? ""
          : ", default");
  nlohmann::json checked = nlohmann::json::array();
  int status = 0;
  if (offline) {
    FileLint lint = lint_files(args.positional, options, out);
    checked = std::move(lint.checked);
    status = lint.problems == 0 ? 0 : 1;
  } else {
    status = lint_store(args, daemon_config, options, out, checked);
  }
  if (json) {
    // The default error handler of dump throws on invalid UTF-8. With "replace", a finding that
    // quotes raw bytes still comes out.
    io.out << nlohmann::json{{"cycle_secs", options.cycle_secs},
                             {"records", std::move(checked)},
                             {"ok", status == 0}}
                  .dump(2, ' ', false, nlohmann::json::error_handler_t::replace)
           << "\n";
  }
  return status;
}

}  // namespace kelpwarden
