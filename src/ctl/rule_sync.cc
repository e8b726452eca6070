/*
 * Moves rules and overrides between the check store and rule files. For an apply, the stored
 * records are read, compared with those of the files into a list of changes, and that list is then
 * printed or written. For an export, the stored records go straight to files. The change list is
 * the only link between comparing and writing, so the printout and the write must be given the
 * same list and the same `prune` to agree.
 */
#include "ctl/rule_sync.h"
#include "ctl/terminal_output.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <ostream>
#include <set>
#include <stdexcept>

#include "core/json_text.h"
#include "core/utf8.h"
#include "rules/state_listing.h"
#include "store/key_slot.h"
#include "store/redis_store.h"
#include "store/store_errors.h"

namespace kelpwarden {
namespace {

namespace fs = std::filesystem;

std::string shown_name(const std::string& name) {
  return shown_key(name);
}

// The members of two records that differ, one line each; whole values for anything but objects.
void print_members(const nlohmann::json& before, const nlohmann::json& after, std::ostream& out) {
  if (!before.is_object() || !after.is_object()) {
    out << "    was: " << compact_json(before) << "\n    now: " << compact_json(after) << "\n";
    return;
  }
  // The set joins the member names of both sides, each once and in order. Going from {"a":1,"b":2}
  // to {"b":3,"c":4} prints "- a: 1", "b: 2 -> 3" and "+ c: 4".
  std::set<std::string> names;
  for (const auto& [name, value] : before.items()) names.insert(name);
  for (const auto& [name, value] : after.items()) names.insert(name);
  for (const std::string& name : names) {
    const auto was = before.find(name);
    const auto now = after.find(name);
    if (was == before.end()) {
      out << fmt::format("    + {}: {}\n", shown(name), compact_json(*now));
    } else if (now == after.end()) {
      out << fmt::format("    - {}: {}\n", shown(name), compact_json(*was));
    } else if (*was != *now) {
      out << fmt::format("    {}: {} -> {}\n", shown(name), compact_json(*was), compact_json(*now));
    }
  }
}

// A file name for a rule: its name without the family, with anything but letters, digits, ".",
// "_" and "-" replaced, never hidden, at most 100 characters.
std::string file_stem(const std::string& rule_key) {
  // Skips the family and the separator after it, so the key must be a rule's; substr throws on one
  // shorter than that.
  std::string stem = rule_key.substr(std::string_view(kRuleFamily).size() + 1, 100);
  for (char& c : stem) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '.' || c == '_' || c == '-';
    // Works byte by byte: "cpu/load 5%" becomes "cpu_load_5_", and a two-byte UTF-8 letter becomes
    // two underscores. Different names can therefore end up with the same stem, which export_rules
    // sorts out.
    if (!plain) c = '_';
  }
  // An empty stem becomes "_", and ".x" becomes "_.x".
  if (stem.empty() || stem.front() == '.') stem.insert(stem.begin(), '_');
  return stem;
}

// Readers of `path` see either the old content or the complete new one, since the text goes to a
// temporary file that is then renamed over it.
void write_file_atomically(const fs::path& path, const std::string& text) {
  // The temporary file is in the same folder because a rename cannot cross file systems. Its name
  // does not end in .json, so one left behind does not stop a later export.
  const fs::path temporary = path.parent_path() / ("." + path.filename().string() + ".tmp");
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out << text;
    // Flushed by hand because the destructor would swallow a late write error, such as a full
    // disk. The block then closes the file before the rename.
    out.flush();
    if (!out) throw std::runtime_error(fmt::format("cannot write {}", temporary.string()));
  }
  fs::rename(temporary, path);
}

// A pending write. The full key is kept beside the command because it decides the hash slot and
// where the transaction is sent.
struct KeyWrite {
  std::string key;
  std::vector<std::string> command;
};

}  // namespace

// Records that exist but cannot be read stay in the result with their error, so that diff_rules
// reports them as changed and not as added.
std::vector<StoredRecord> read_stored_rules(RedisStore& store) {
  std::vector<std::string> names = store.keys(kRuleFamily);
  const std::vector<std::string> overrides = store.keys(kOverrideFamily);
  names.insert(names.end(), overrides.begin(), overrides.end());
  // std::unique drops only neighbouring duplicates, so the sort has to come first. It also gives
  // the result its order.
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  std::vector<PipelinedCommand> reads;
  reads.reserve(names.size());
  for (const std::string& name : names) {
    const std::string key = store.layout().full_key(name);
    reads.push_back(PipelinedCommand{key, {"GET", key}});
  }
  const std::vector<PipelinedReply> replies = store.conn().pipeline(reads);
  std::vector<StoredRecord> records;
  records.reserve(names.size());
  for (std::size_t i = 0; i < names.size(); ++i) {
    // Replies are matched to names by position, so `reads` must keep exactly the order and length
    // of `names`.
    const PipelinedReply& reply = replies[i];
    StoredRecord record{names[i], std::nullopt, ""};
    if (reply.failed()) {
      record.error = reply.error;
    } else if (reply.reply.is_nil()) {
      continue;  // removed since the listing
    } else if (reply.reply.type != RedisReply::Type::kString) {
      record.error = "unexpected reply to GET";
    } else {
      try {
        record.value = parse_record(reply.reply.str);
      } catch (const std::exception& error) {
        record.error = fmt::format("the value is not JSON: {}", error.what());
      }
    }
    records.push_back(std::move(record));
  }
  return records;
}

// Looks up each file record in an index of the store and takes it out once matched; what is left
// over exists only in the store. With a=1 and b=2 in the files and b=3 and c=4 in the store, a is
// added, b changed and c removed.
std::vector<RuleChange> diff_rules(const std::vector<FileRecord>& files,
                                   const std::vector<StoredRecord>& stored) {
  // Holds pointers into `stored`, which must stay unchanged while the index is in use.
  std::map<std::string, const StoredRecord*> in_store;
  for (const StoredRecord& record : stored) in_store.emplace(record.name, &record);
  std::vector<RuleChange> changes;
  for (const FileRecord& file : files) {
    const auto found = in_store.find(file.name);
    if (found == in_store.end()) {
      changes.push_back({RuleChange::Kind::added, file.name, std::nullopt, file.value});
      continue;
    }
    const StoredRecord& record = *found->second;
    // An unreadable stored value has no `value`, so it counts as changed and an apply overwrites
    // it.
    const bool same = record.value && *record.value == file.value;
    changes.push_back({same ? RuleChange::Kind::unchanged : RuleChange::Kind::changed, file.name,
                       record.value, file.value});
    // Each name may occur only once in `files`: a second record of that name would no longer find
    // its entry and would be listed as added.
    in_store.erase(found);
  }
  for (const auto& [name, record] : in_store) {
    changes.push_back({RuleChange::Kind::removed, name, record->value, std::nullopt});
  }
  std::sort(changes.begin(), changes.end(),
            [](const RuleChange& a, const RuleChange& b) { return a.name < b.name; });
  return changes;
}

void print_diff(const std::vector<RuleChange>& changes, bool prune, std::ostream& out) {
  // Indexed by the numeric value of RuleChange::Kind, so the summary below depends on the order
  // added, changed, removed, unchanged in that enum.
  std::size_t counts[4] = {};
  std::size_t kept = 0;
  for (const RuleChange& change : changes) {
    ++counts[static_cast<int>(change.kind)];
    switch (change.kind) {
      case RuleChange::Kind::added:
        out << "+ " << shown_name(change.name) << "\n";
        break;
      case RuleChange::Kind::changed:
        out << "~ " << shown_name(change.name) << "\n";
        if (change.before) {
          print_members(*change.before, *change.after, out);
        } else {
          out << "    (the stored value cannot be read)\n";
        }
        break;
      case RuleChange::Kind::removed:
        if (prune) {
          out << "- " << shown_name(change.name) << "\n";
        } else {
          ++kept;
          out << "  " << shown_name(change.name) << " (not in the files; kept without --prune)\n";
        }
        break;
      case RuleChange::Kind::unchanged:
        break;
    }
  }
  // Without `prune` every removal is also in `kept`: three of them print "0 removed" and then "3
  // only in the store". `kept` never exceeds counts[2], so the unsigned subtraction cannot wrap.
  out << fmt::format("{} added, {} changed, {} removed, {} unchanged", counts[0], counts[1],
                     counts[2] - kept, counts[3]);
  if (kept > 0) out << fmt::format(", {} only in the store", kept);
  out << "\n";
}

// Sorts the changes into four phases, groups the phases into transactions and runs these one after
// another, stopping at the first that fails.
std::size_t write_changes(RedisStore& store, const std::vector<RuleChange>& changes, bool prune) {
  // In the order of the phases: overrides written, rules written, rules removed, overrides removed.
  std::vector<KeyWrite> phases[4];
  for (const RuleChange& change : changes) {
    const bool is_rule = record_kind(change.name) == RecordKind::rule;
    const std::string key = store.layout().full_key(change.name);
    if (change.kind == RuleChange::Kind::added || change.kind == RuleChange::Kind::changed) {
      phases[is_rule ? 1 : 0].push_back({key, {"SET", key, change.after->dump()}});
    } else if (change.kind == RuleChange::Kind::removed && prune) {
      phases[is_rule ? 2 : 3].push_back({key, {"DEL", key}});
    }
  }
  std::size_t total = 0;
  for (const auto& phase : phases) total += phase.size();
  // Needed before the grouping: on one server an empty list would still make one transaction, and
  // writes.front() below would have nothing to refer to.
  if (total == 0) return 0;

  // Transactions in order, each a list of writes of one slot (or of the one server).
  std::vector<std::vector<const KeyWrite*>> transactions;
  // The transactions point into `phases`, which must not change from here on.
  if (!store.conn().is_cluster()) {
    transactions.emplace_back();
    for (const auto& phase : phases) {
      for (const KeyWrite& write : phase) transactions.back().push_back(&write);
    }
  } else {
    for (const auto& phase : phases) {
      // Grouped anew for each phase, because joining a slot's writes across phases would break the
      // order. Overrides in slots 5 and 9 and a rule in slot 5 make three transactions: 5, 9, then
      // 5 again.
      std::map<int, std::vector<const KeyWrite*>> by_slot;
      for (const KeyWrite& write : phase) by_slot[key_slot(write.key)].push_back(&write);
      for (auto& [slot, writes] : by_slot) transactions.push_back(std::move(writes));
    }
  }
  std::size_t done = 0;
  for (const auto& writes : transactions) {
    std::vector<std::vector<std::string>> commands;
    commands.reserve(writes.size());
    for (const KeyWrite* write : writes) commands.push_back(write->command);
    PipelinedReply reply;
    try {
      // The first key stands for the whole transaction, which works because on a cluster all its
      // keys share one slot.
      reply = store.conn().transaction(writes.front()->key, commands);
    } catch (const StoreError& error) {
      // `done` counts the keys of finished transactions only. On a cluster those stay applied, and
      // the message tells how many there were.
      throw StoreError(
          fmt::format("the apply stopped after {} of {} keys: {}", done, total, error.what()));
    }
    // EXEC answers with an array when the transaction ran; any other reply type is reported as not
    // run.
    if (reply.failed() || reply.reply.type != RedisReply::Type::kArray) {
      throw StoreError(fmt::format("the apply stopped after {} of {} keys: {}", done, total,
                                   reply.failed() ? reply.error : "the transaction was not run"));
    }
    done += writes.size();
  }
  return done;
}

std::vector<std::string> export_rules(const std::vector<StoredRecord>& records,
                                      const std::string& folder) {
  std::error_code error;
  // A folder that already exists is not an error for this call.
  fs::create_directories(folder, error);
  if (error) throw std::runtime_error(fmt::format("cannot make {}: {}", folder, error.message()));
  // The whole folder is looked through before anything is written, so a refused export leaves its
  // files as they were.
  for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
    if (entry.path().extension() == ".json") {
      throw std::runtime_error(fmt::format(
          "{} already holds {}: export into an empty folder, so that no file of a rule removed "
          "since stays behind",
          folder, entry.path().filename().string()));
    }
  }
  // All content is gathered before the first write, since overrides.json collects many records.
  // The map also puts the returned paths in order of file name.
  std::map<std::string, nlohmann::json> files;  // file name -> its object
  // Reserves the stem of overrides.json: a rule whose stem is "overrides" goes to
  // overrides-2.json.
  std::set<std::string> taken{"overrides"};
  for (const StoredRecord& record : records) {
    // Unreadable records get no file. Their `error` is still in `records` for the caller to
    // report.
    if (!record.value) continue;
    if (record_kind(record.name) != RecordKind::rule) {
      files["overrides.json"][record.name] = *record.value;
      continue;
    }
    // Two names that read alike once made safe get numbered files.
    const std::string base = file_stem(record.name);
    std::string stem = base;
    // insert() reports whether the stem was free. For rules named "a b" and "a/b" the base is
    // "a_b" both times, so the second gets "a_b-2". The numbers follow the order of `records`, so
    // sorted input gives the same names each time.
    for (int n = 2; !taken.insert(stem).second; ++n) stem = base + "-" + std::to_string(n);
    files[stem + ".json"][record.name] = *record.value;
  }
  std::vector<std::string> written;
  for (const auto& [name, object] : files) {
    write_file_atomically(fs::path(folder) / name, object.dump(2) + "\n");
    written.push_back((fs::path(folder) / name).string());
  }
  return written;
}

}  // namespace kelpwarden
