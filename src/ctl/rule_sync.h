#pragma once

#include <nlohmann/json.hpp>

#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include "rules/rule_files.h"

namespace kelpwarden {

class RedisStore;

// A rule or override as the check store holds it; `error` says why a value cannot be read.
struct StoredRecord {
  std::string name;
  std::optional<nlohmann::json> value;
  std::string error;
};

// Every rule and override in the check store, sorted by name: one listing and one pipelined read.
// Throws StoreError.
std::vector<StoredRecord> read_stored_rules(RedisStore& store);

struct RuleChange {
  enum class Kind { added, changed, removed, unchanged };
  Kind kind;
  std::string name;
  std::optional<nlohmann::json> before;  // as stored; none when absent or unreadable
  std::optional<nlohmann::json> after;   // as in the files; none for a removal
};

// What the files change in the store, sorted by name. A stored value that cannot be read differs
// from every file's.
std::vector<RuleChange> diff_rules(const std::vector<FileRecord>& files,
                                   const std::vector<StoredRecord>& stored);

// Prints each change that is not "unchanged" ("+", "~" with the members that differ, "-"; a
// removal that `prune` would not make is marked as kept), then the counts.
void print_diff(const std::vector<RuleChange>& changes, bool prune, std::ostream& out);

// Writes the added and changed records and, with `prune`, removes the removed ones, each key
// atomically. On one server it is a single MULTI/EXEC. On a cluster Redis runs a transaction
// within one hash slot only, so there is one per slot, in this order: overrides written, rules
// written, rules removed, overrides removed (a new rule finds its overrides in place; a removed
// rule goes before the overrides it used). Returns how many keys were written or removed. Throws
// StoreError naming how far a failed apply got.
std::size_t write_changes(RedisStore& store, const std::vector<RuleChange>& changes, bool prune);

// Writes the records into `folder` (made when missing; it must hold no *.json file yet): one file
// per rule named after it, and overrides.json with every override. Returns the files written.
// Throws std::runtime_error.
std::vector<std::string> export_rules(const std::vector<StoredRecord>& records,
                                      const std::string& folder);

}  // namespace kelpwarden
