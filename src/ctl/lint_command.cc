#include <fmt/format.h>

#include <ostream>

#include "core/utf8.h"
#include "core/value_text.h"
#include "ctl/ctl_config.h"
#include "daemon/daemon_config.h"
#include "rules/rule_lint.h"
#include "store/redis_store.h"
#include "store/store_errors.h"

namespace kelpwarden {
namespace {

// Prints a record's findings; returns true when one is a problem.
bool report(const std::string& name, const std::optional<nlohmann::json>& record, bool is_rule,
            const LintOptions& options, std::ostream& out) {
  if (!record) return false;  // removed while we looked
  const std::vector<Finding> findings =
      is_rule ? lint_rule(*record, options) : lint_override(*record);
  const bool bad = has_problem(findings);
  out << (bad ? "FAIL " : "ok   ") << name << "\n";
  for (const Finding& finding : findings) {
    out << (finding.kind == Finding::Kind::problem ? "     problem: " : "     note: ")
        << finding.text << "\n";
  }
  return bad;
}

}  // namespace

// Reads every rule and override in the check store as the daemon would; status 1 when any has a
// problem.
int lint_command(const CtlArgs& args, CtlStreams& io) {
  args.expect_positional(0, 0);
  const nlohmann::json daemon_config = read_ctl_config(args);
  RedisStore store(store_options(ctl_store_settings(args, daemon_config, "check_store")));
  LintOptions options;
  options.cycle_secs = tuning_settings(daemon_config).cycle_secs;
  io.out << fmt::format(
      "Assuming a cycle of {} s (tuning.cycle_secs{})\n",
      value_text(nlohmann::json(options.cycle_secs)),
      daemon_config.contains("tuning") && daemon_config["tuning"].contains("cycle_secs")
          ? ""
          : ", default");
  int rules = 0;
  int bad = 0;
  for (const char* kind : {"metricquery", "mhst"}) {
    const bool is_rule = std::string_view(kind) == "metricquery";
    for (const std::string& name : store.keys(kind)) {
      if (is_rule) ++rules;
      if (!is_valid_utf8(name)) {
        io.out << "FAIL " << escape_bytes(name) << "\n     problem: the name is not UTF-8\n";
        ++bad;
        continue;
      }
      std::optional<nlohmann::json> record;
      try {
        record = store.get(name);
      } catch (const ValueCodingError& error) {
        io.out << "FAIL " << name << "\n     problem: " << error.what() << "\n";
        ++bad;
        continue;
      }
      if (report(name, record, is_rule, options, io.out)) ++bad;
    }
  }
  io.out << fmt::format("{} rules checked, {} records with problems\n", rules, bad);
  return bad == 0 ? 0 : 1;
}

}  // namespace kelpwarden
