#include <fmt/format.h>

#include <ostream>

#include "core/utf8.h"
#include "core/value_text.h"
#include "ctl/ctl_commands.h"
#include "ctl/ctl_config.h"
#include "ctl/rule_file_lint.h"
#include "ctl/terminal_output.h"
#include "daemon/daemon_config.h"
#include "rules/rule_lint.h"
#include "store/redis_store.h"
#include "store/store_errors.h"

namespace kelpwarden {
namespace {

// Reads every rule and override in the check store as the daemon would.
int lint_store(const CtlArgs& args, const nlohmann::json& daemon_config, const LintOptions& options,
               CtlStreams& io) {
  RedisStore store(store_options(ctl_store_settings(args, daemon_config, "check_store")));
  int rules = 0;
  int bad = 0;
  for (const char* kind : {"metricquery", "mhst"}) {
    const bool is_rule = std::string_view(kind) == "metricquery";
    for (const std::string& name : store.keys(kind)) {
      if (is_rule) ++rules;
      if (!is_valid_utf8(name)) {
        io.out << "FAIL " << shown_key(name) << "\n     problem: the name is not UTF-8\n";
        ++bad;
        continue;
      }
      std::optional<nlohmann::json> record;
      try {
        record = store.get(name);
      } catch (const ValueCodingError& error) {
        io.out << "FAIL " << shown_key(name) << "\n     problem: " << error.what() << "\n";
        ++bad;
        continue;
      }
      if (!record) continue;  // removed while we looked
      if (print_findings(shown_key(name), lint_record(name, *record, options), io.out)) ++bad;
    }
  }
  io.out << fmt::format("{} rules checked, {} records with problems\n", rules, bad);
  return bad == 0 ? 0 : 1;
}

}  // namespace

// Status 1 when any record has a problem. With files or folders, checks them without a store.
int lint_command(const CtlArgs& args, CtlStreams& io) {
  const bool offline = !args.positional.empty();
  LintOptions options;
  nlohmann::json daemon_config = nlohmann::json::object();
  // Offline, the daemon's configuration is read only when named: CI has none.
  if (!offline || args.option("config")) daemon_config = read_ctl_config(args);
  options.cycle_secs = tuning_settings(daemon_config).cycle_secs;
  io.out << fmt::format(
      "Assuming a cycle of {} s (tuning.cycle_secs{})\n",
      value_text(nlohmann::json(options.cycle_secs)),
      daemon_config.contains("tuning") && daemon_config["tuning"].contains("cycle_secs")
          ? ""
          : ", default");
  if (!offline) return lint_store(args, daemon_config, options, io);
  return lint_files(args.positional, options, io.out).problems == 0 ? 0 : 1;
}

}  // namespace kelpwarden
