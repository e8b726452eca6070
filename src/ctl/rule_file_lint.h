#pragma once

#include <nlohmann/json.hpp>

#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

#include "rules/rule_files.h"
#include "rules/rule_lint.h"

namespace kelpwarden {

// The findings of a check-store record by the kind its key name gives.
std::vector<Finding> lint_record(std::string_view name, const nlohmann::json& record,
                                 const LintOptions& options);

// Prints "ok   LABEL" or "FAIL LABEL" and the findings below it; true when one is a problem.
bool print_findings(const std::string& label, const std::vector<Finding>& findings,
                    std::ostream& out);

// Findings as JSON for --json: {"kind": "problem"|"note", "text": ...} each.
nlohmann::json findings_json(const std::vector<Finding>& findings);

struct FileLint {
  RuleFiles files;
  long long rules = 0;
  long long problems = 0;  // files and records with a problem
  // Every file problem and record checked, as {"file", "name", "ok", "findings"}.
  nlohmann::json checked = nlohmann::json::array();
};

// Reads and checks rule files and folders, printing each record's findings named by its file and
// key (records without any only with `show_clean`), then a summary line.
FileLint lint_files(const std::vector<std::string>& paths, const LintOptions& options,
                    std::ostream& out, bool show_clean = true);

}  // namespace kelpwarden
