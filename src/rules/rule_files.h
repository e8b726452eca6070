#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>
#include <vector>

namespace kelpwarden {

// Rules and overrides kept as files: a file is one JSON object whose members are check-store key
// names without the store's prefix ("metricquery:cpu", "mhst:web01:/var") and whose values are
// the records. A folder stands for every "*.json" file directly in it.

inline constexpr std::string_view kOverrideFamily = "mhst";

enum class RecordKind { rule, override_record, other };

// What a key name holds: a rule ("metricquery:..."), an override ("mhst:..."), or neither.
RecordKind record_kind(std::string_view name);

struct FileRecord {
  std::string name;
  nlohmann::json value;
  std::string file;  // where it was read, as the path was given
};

// A file that cannot be used, or a key in it: `name` is empty when the whole file is meant.
struct FileProblem {
  std::string file;
  std::string name;
  std::string text;
};

struct RuleFiles {
  std::vector<FileRecord> records;  // sorted by name
  std::vector<FileProblem> problems;
  std::size_t files_read = 0;
};

// Reads the files and folders given. Each is a problem, never an exception: a path that does not
// exist, a folder without "*.json" files, a file that is not a JSON object (or is nested too
// deep), a member given twice in one file, a key found in two files, a key that names neither a
// rule nor an override.
RuleFiles read_rule_files(const std::vector<std::string>& paths);

// A file of exactly one rule, with the overrides kept beside it, as `kelpctl dry-run` and a rule
// test's `rule_file` take it. Throws std::runtime_error naming the file: every problem that
// read_rule_files finds, no rule, or more than one.
struct OneRuleFile {
  FileRecord rule;
  std::vector<FileRecord> overrides;
};
OneRuleFile read_one_rule_file(const std::string& path);

// The files of a folder that read_rule_files reads, sorted; throws std::runtime_error when the
// folder cannot be listed.
std::vector<std::string> rule_files_in(const std::string& folder);

}  // namespace kelpwarden
