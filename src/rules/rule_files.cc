/*
 * Loads rule and override records from JSON files and folders, gathering what is wrong as a list
 * of problems so that one bad key or file does not stop the rest. read_rule_files takes the paths
 * in order, expands a folder through rule_files_in and hands each file to read_file, which appends
 * to one shared result. A map from key name to the file that first held it lives for the whole
 * call, so a key is caught when it comes again in another file. read_one_rule_file builds on the
 * same reading but turns the first problem into an exception.
 */
#include "rules/rule_files.h"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>

#include "core/json_text.h"
#include "core/utf8.h"
#include "rules/state_listing.h"

namespace kelpwarden {
namespace {

namespace fs = std::filesystem;

// Needs at least one character after the colon: "mhst:" has size 5, not above 4 + 1, and is
// refused, while "mhst:a" passes. The size test must stay first, as it keeps the index of the
// colon inside the name.
bool in_family(std::string_view name, std::string_view family) {
  return name.size() > family.size() + 1 && name.substr(0, family.size()) == family &&
         name[family.size()] == ':';
}

// A record written without its key name (the members of a rule or an override at the top): one
// problem for the file that shows the form it needs, instead of one per member.
std::optional<std::string> bare_record_problem(const nlohmann::json& document) {
  bool rule_like = false;
  bool override_like = false;
  for (const auto& [name, value] : document.items()) {
    // One proper key name is enough to treat the file as key names and records; its stray members
    // are then reported one by one in read_file.
    if (record_kind(name) != RecordKind::other) return std::nullopt;
    if (name == "query" || name == "alert_threshold" || name == "fields") rule_like = true;
    if (name.rfind("upper_", 0) == 0 || name.rfind("lower_", 0) == 0) override_like = true;
  }
  if (rule_like) {
    return fmt::format(
        "holds a bare rule record; a rule file holds key names and their records: "
        "{{\"{}:NAME\": {{\"name\": ..., \"query\": ..., ...}}}}",
        kRuleFamily);
  }
  if (override_like) {
    return fmt::format(
        "holds a bare override record; a rule file holds key names and their records: "
        "{{\"{}:HOST:OBJECT\": {{\"upper_warning\": ..., ...}}}}",
        kOverrideFamily);
  }
  return std::nullopt;
}

// The file's members, or a problem for the whole file.
void read_file(const std::string& path, RuleFiles& into,
               std::map<std::string, std::string>& first_file_of) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    into.problems.push_back({path, "", "cannot be read"});
    return;
  }
  std::ostringstream text;
  text << in.rdbuf();
  ++into.files_read;
  std::set<std::string> seen;
  std::vector<std::string> repeated;
  nlohmann::json document;
  try {
    document = nlohmann::json::parse(
        text.str(), [&](int depth, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
          // The parsed object keeps one value per name, so a repeat has to be noticed while
          // parsing. Depth 1 limits this to the file's own members; the same name in two different
          // records is no repeat.
          if (event == nlohmann::json::parse_event_t::key && depth == 1 &&
              !seen.insert(parsed.get<std::string>()).second) {
            repeated.push_back(parsed.get<std::string>());
          }
          return true;
        });
  } catch (const nlohmann::json::exception& error) {
    into.problems.push_back({path, "", fmt::format("not JSON: {}", error.what())});
    return;
  }
  if (!document.is_object()) {
    into.problems.push_back({path, "",
                             "must be one JSON object of key names and records, not " +
                                 std::string(document.type_name())});
    return;
  }
  for (const std::string& name : repeated) {
    into.problems.push_back({path, name, "given more than once in the file"});
  }
  if (const std::optional<std::string> bare = bare_record_problem(document)) {
    into.problems.push_back({path, "", *bare});
    return;
  }
  for (auto& [name, value] : document.items()) {
    if (!is_valid_utf8(name)) {
      into.problems.push_back({path, escape_bytes(name), "the key name is not UTF-8"});
      continue;
    }
    if (record_kind(name) == RecordKind::other) {
      into.problems.push_back(
          {path, name,
           fmt::format("neither a rule ({}:NAME) nor an override ({}:HOST:OBJECT)", kRuleFamily,
                       kOverrideFamily)});
      continue;
    }
    if (nested_deeper_than(value)) {
      into.problems.push_back(
          {path, name, fmt::format("the record is nested deeper than {} levels", kMaxJsonDepth)});
      continue;
    }
    // emplace leaves an existing entry alone, so the file read first keeps the key and the later
    // record is dropped with a problem naming that first file. The same path given twice therefore
    // reports its keys as "also in" itself.
    const auto [where, fresh] = first_file_of.emplace(name, path);
    if (!fresh) {
      into.problems.push_back({path, name, "also in " + where->second});
      continue;
    }
    into.records.push_back({name, std::move(value), path});
  }
}

}  // namespace

RecordKind record_kind(std::string_view name) {
  if (in_family(name, kRuleFamily)) return RecordKind::rule;
  if (in_family(name, kOverrideFamily)) return RecordKind::override_record;
  return RecordKind::other;
}

OneRuleFile read_one_rule_file(const std::string& path) {
  RuleFiles read = read_rule_files({path});
  if (!read.problems.empty()) {
    const FileProblem& first = read.problems.front();
    throw std::runtime_error(first.name.empty()
                                 ? fmt::format("{}: {}", first.file, first.text)
                                 : fmt::format("{}: {}: {}", first.file, first.name, first.text));
  }
  OneRuleFile file;
  std::size_t rules = 0;
  for (FileRecord& record : read.records) {
    if (record_kind(record.name) == RecordKind::rule) {
      // Counts on past the first rule, so that the error below can tell how many there are.
      if (++rules == 1) file.rule = std::move(record);
    } else {
      file.overrides.push_back(std::move(record));
    }
  }
  if (rules != 1) {
    throw std::runtime_error(
        fmt::format("{}: holds {} rules; give a file of exactly one, as {{\"{}:NAME\": {{...}}}}",
                    path, rules, kRuleFamily));
  }
  return file;
}

std::vector<std::string> rule_files_in(const std::string& folder) {
  std::vector<std::string> files;
  std::error_code error;
  // A failed open and a failed step both end the loop through `error`, so it is looked at once,
  // after the loop, and a partly read listing is not returned.
  for (fs::directory_iterator entry(folder, error), end; !error && entry != end;
       entry.increment(error)) {
    const fs::path& path = entry->path();
    if (path.extension() == ".json" && path.filename().string().front() != '.' &&
        entry->is_regular_file()) {
      files.push_back((fs::path(folder) / path.filename()).string());
    }
  }
  if (error) throw std::runtime_error(fmt::format("{}: {}", folder, error.message()));
  // Directory order is unspecified; sorting makes it repeatable which of two files keeps a key
  // they share.
  std::sort(files.begin(), files.end());
  return files;
}

RuleFiles read_rule_files(const std::vector<std::string>& paths) {
  RuleFiles result;
  std::map<std::string, std::string> first_file_of;
  for (const std::string& path : paths) {
    std::error_code error;
    const fs::file_status status = fs::status(path, error);
    if (error || !fs::exists(status)) {
      result.problems.push_back({path, "", "no such file or folder"});
      continue;
    }
    if (!fs::is_directory(status)) {
      read_file(path, result, first_file_of);
      continue;
    }
    std::vector<std::string> files;
    try {
      files = rule_files_in(path);
    } catch (const std::exception& failure) {
      result.problems.push_back({path, "", failure.what()});
      continue;
    }
    if (files.empty()) result.problems.push_back({path, "", "the folder holds no *.json files"});
    for (const std::string& file : files) read_file(file, result, first_file_of);
  }
  // Names are unique here, since read_file adds a key once per call, so sorting by name alone
  // gives one fixed order.
  std::sort(result.records.begin(), result.records.end(),
            [](const FileRecord& a, const FileRecord& b) { return a.name < b.name; });
  return result;
}

}  // namespace kelpwarden
