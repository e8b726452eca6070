#pragma once

#include <nlohmann/json.hpp>

#include <string>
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
  double cycle_secs = 60;  // tuning.cycle_secs
};

// Reads a rule record the way the scheduler, the worker and the evaluation do, without running
// its query.
std::vector<Finding> lint_rule(const nlohmann::json& record, const LintOptions& options = {});

// Reads an override record the way the evaluation does.
std::vector<Finding> lint_override(const nlohmann::json& record);

// Whether a rule evaluated every `cycle_secs` has an evaluation inside its alert window (D, 2D):
// a whole multiple of the cycle strictly between D and 2D, as the ages of states are on the
// cycles' grid.
bool window_can_fire(double window, double cycle_secs);

bool has_problem(const std::vector<Finding>& findings);

}  // namespace kelpwarden
