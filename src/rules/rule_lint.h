#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelpwarden {

// One thing found in a check-store record. A problem makes the daemon skip the rule, some of its
// rows or an alert; a note points at behaviour that is valid but perhaps not meant.
struct Finding {
  enum class Kind { problem, note };
  Kind kind;
  std::string text;
};

// What lint assumes of the daemon that would run the rules.
struct LintOptions {
  LintOptions() = default;
  LintOptions(double cycle) : cycle_secs(cycle) {}  // NOLINT: a cycle alone reads as the options
  double cycle_secs = 60;                           // tuning.cycle_secs
  // The names of the configuration's query sources; unknown (no configuration read): a rule's
  // `source` is not checked against them.
  std::optional<std::vector<std::string>> sources;
};

// Reads a rule record the way the scheduler, the worker and the evaluation do, without running
// its query.
std::vector<Finding> lint_rule(const nlohmann::json& record, const LintOptions& options = {});

// Reads an override record the way the evaluation does.
std::vector<Finding> lint_override(const nlohmann::json& record);

// Reads an override's key name (mhst:HOST:OBJECT) as the evaluation looks it up: exactly one ':'
// between host and object, with ':' and '\' inside them written "\:" and "\\"; says how to
// write a key that could stand for more than one host and object.
std::vector<Finding> lint_override_key(std::string_view name);

// A rule's key name ending in '\' would make the ids of its states read as another rule's.
std::vector<Finding> lint_rule_key(std::string_view name);

// Whether a rule evaluated every `cycle_secs` has an evaluation inside its alert window (D, 2D):
// a whole multiple of the cycle strictly between D and 2D, as the ages of states are on the
// cycles' grid.
bool window_can_fire(double window, double cycle_secs);

bool has_problem(const std::vector<Finding>& findings);

}  // namespace kelpwarden
