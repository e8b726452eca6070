/*
 * Turns rule and override records into findings, and findings into text or JSON. lint_record is
 * the shared check of a single record. lint_files applies it to everything read_rule_files
 * returns, after reporting what could not be read, and gathers the counts and JSON entries in a
 * FileLint.
 */
#include "ctl/rule_file_lint.h"
#include "ctl/terminal_output.h"

#include <fmt/format.h>

#include <ostream>

#include "core/counted.h"

namespace kelpwarden {

// Findings about the key come before those about the value. A name of neither family is not
// checked at all and yields an empty list, which counts as ok.
std::vector<Finding> lint_record(std::string_view name, const nlohmann::json& record,
                                 const LintOptions& options) {
  std::vector<Finding> findings;
  std::vector<Finding> more;
  switch (record_kind(name)) {
    case RecordKind::rule:
      findings = lint_rule_key(name);
      more = lint_rule(record, options);
      break;
    case RecordKind::override_record:
      findings = lint_override_key(name);
      more = lint_override(record);
      break;
    case RecordKind::other:
      break;
  }
  findings.insert(findings.end(), more.begin(), more.end());
  return findings;
}

// Notes alone leave the label at "ok"; only a problem makes it FAIL and the result true.
bool print_findings(const std::string& label, const std::vector<Finding>& findings,
                    std::ostream& out) {
  const bool bad = has_problem(findings);
  out << (bad ? "FAIL " : "ok   ") << label << "\n";
  for (const Finding& finding : findings) {
    out << (finding.kind == Finding::Kind::problem ? "     problem: " : "     note: ")
        << finding.text << "\n";
  }
  return bad;
}

nlohmann::json findings_json(const std::vector<Finding>& findings) {
  // Starting from an explicit array makes an empty list come out as [] and not as null.
  nlohmann::json list = nlohmann::json::array();
  for (const Finding& finding : findings) {
    list.push_back({{"kind", finding.kind == Finding::Kind::problem ? "problem" : "note"},
                    {"text", finding.text}});
  }
  return list;
}

FileLint lint_files(const std::vector<std::string>& paths, const LintOptions& options,
                    std::ostream& out, bool show_clean) {
  FileLint lint;
  lint.files = read_rule_files(paths);
  // These have no record to check, so each is a failure in itself. The name may be empty, and then
  // only the file is printed.
  for (const FileProblem& problem : lint.files.problems) {
    out << "FAIL " << problem.file << (problem.name.empty() ? "" : ": " + problem.name)
        << "\n     problem: " << problem.text << "\n";
    lint.checked.push_back({{"file", problem.file},
                            {"name", problem.name},
                            {"ok", false},
                            {"findings", findings_json({{Finding::Kind::problem, problem.text}})}});
    ++lint.problems;
  }
  for (const FileRecord& record : lint.files.records) {
    if (record_kind(record.name) == RecordKind::rule) ++lint.rules;
    const std::vector<Finding> findings = lint_record(record.name, record.value, options);
    // Added before the test for `show_clean`, so that the JSON lists clean records even when the
    // text leaves them out.
    lint.checked.push_back({{"file", record.file},
                            {"name", record.name},
                            {"ok", !has_problem(findings)},
                            {"findings", findings_json(findings)}});
    // Only a record without any finding is passed over; one that has just a note is still printed.
    if (findings.empty() && !show_clean) continue;
    if (print_findings(record.file + ": " + shown_key(record.name), findings, out)) {
      // Counts the record once however many problems it has: one with three problems adds 1.
      ++lint.problems;
    }
  }
  out << fmt::format("{} read, {} checked, {}\n", counted(lint.files.files_read, "file"),
                     counted(lint.rules, "rule"), counted(lint.problems, "problem"));
  return lint;
}

}  // namespace kelpwarden
