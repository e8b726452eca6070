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

// Reads a rule record the way the scheduler, the worker and the evaluation do, without running
// its query.
std::vector<Finding> lint_rule(const nlohmann::json& record);

// Reads an override record the way the evaluation does.
std::vector<Finding> lint_override(const nlohmann::json& record);

bool has_problem(const std::vector<Finding>& findings);

}  // namespace kelpwarden
