/*
 * Moves rules and overrides between a folder of files and the check store, in either direction.
 * rules_command checks the action and its options and hands over to one of two functions. Applying
 * lints the folder, compares its records with the stored ones, prints the difference and then
 * writes it, unless this is a dry run or lint found problems. Exporting reads the store, sets
 * aside the records that cannot go into a file and writes the others. Both return 1 when records
 * were refused or left out.
 */
#include <fmt/format.h>

#include <optional>
#include <ostream>
#include <sstream>

#include "core/counted.h"
#include "core/utf8.h"
#include "ctl/ctl_commands.h"
#include "ctl/ctl_config.h"
#include "ctl/rule_file_lint.h"
#include "ctl/rule_sync.h"
#include "ctl/terminal_output.h"
#include "daemon/daemon_config.h"
#include "rules/rule_lint.h"
#include "sources/source_settings.h"
#include "store/redis_store.h"

namespace kelpwarden {
namespace {

// What --json prints of an apply: the records linted, the changes and what was written.
nlohmann::json apply_json(const FileLint& lint, const std::vector<RuleChange>& changes, bool prune,
                          bool dry_run, std::optional<std::size_t> written) {
  // Indexed by the numeric value of RuleChange::Kind, so the names must stay in the order of its
  // enumerators.
  static constexpr const char* kKinds[] = {"added", "changed", "removed", "unchanged"};
  nlohmann::json listed = nlohmann::json::array();
  for (const RuleChange& change : changes) {
    if (change.kind == RuleChange::Kind::unchanged) continue;
    nlohmann::json entry{{"name", change.name}, {"change", kKinds[static_cast<int>(change.kind)]}};
    // Without --prune a record that only the store has is listed as removed but stays there;
    // `kept` tells the two cases apart.
    if (change.kind == RuleChange::Kind::removed && !prune) entry["kept"] = true;
    if (change.before) entry["before"] = *change.before;
    if (change.after) entry["after"] = *change.after;
    listed.push_back(std::move(entry));
  }
  nlohmann::json out{{"lint", lint.checked},
                     {"problems", lint.problems},
                     {"changes", std::move(listed)},
                     {"dry_run", dry_run}};
  // Absent for a dry run, 0 when lint stopped a real apply, otherwise the count that write_changes
  // returned.
  if (written) out["written"] = *written;
  return out;
}

int apply(const CtlArgs& args, const std::string& folder, CtlStreams& io) {
  const bool dry_run = args.option("dry-run").has_value();
  const bool prune = args.option("prune").has_value();
  const bool json = args.option("json").has_value();
  std::ostringstream discarded;
  // With --json the text reports of lint and diff go to a stream nobody reads, so io.out carries
  // one JSON document and nothing else.
  std::ostream& out = json ? discarded : io.out;
  const auto print_json = [&](const nlohmann::json& value) {
    if (json) {
      // By default dump throws on a string that is not UTF-8; the replace handler puts U+FFFD
      // there instead.
      io.out << value.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
    }
  };
  const nlohmann::json daemon_config = read_ctl_config(args);
  LintOptions options;
  options.cycle_secs = tuning_settings(daemon_config).cycle_secs;
  options.sources = source_names(daemon_config);
  const FileLint lint = lint_files({folder}, options, out, false);
  // A dry run shows what the readable records would change even when lint fails, so that a
  // review sees both; a real apply writes nothing then.
  if (lint.problems > 0 && !dry_run) {
    print_json(apply_json(lint, {}, prune, dry_run, 0));
    io.err << "kelpctl rules apply: the files have problems (above): nothing written\n";
    return 1;
  }
  const StoreSettings settings = ctl_store_settings(args, daemon_config, "check_store");
  RedisStore store(store_options(settings));
  const std::vector<RuleChange> changes = diff_rules(lint.files.records, read_stored_rules(store));
  print_diff(changes, prune, out);
  if (dry_run) {
    out << "Dry run: nothing written\n";
    print_json(apply_json(lint, changes, prune, dry_run, std::nullopt));
    // The exit code of a dry run follows lint alone: five changes and no problems give 0, one
    // problem gives 1 even if nothing would change.
    if (lint.problems == 0) return 0;
    io.err << "kelpctl rules apply: the files have problems (above): applying them would write "
              "nothing\n";
    return 1;
  }
  const std::size_t written = write_changes(store, changes, prune);
  out << fmt::format("{} written to the check store at {}:{}\n", counted(written, "key"),
                     settings.host, settings.port);
  // Printed after the write because it carries the count; if the write throws, no document is
  // printed.
  print_json(apply_json(lint, changes, prune, dry_run, written));
  return 0;
}

int export_to(const CtlArgs& args, const std::string& folder, CtlStreams& io) {
  const nlohmann::json daemon_config = read_ctl_config(args);
  RedisStore store(store_options(ctl_store_settings(args, daemon_config, "check_store")));
  std::vector<StoredRecord> records;
  int skipped = 0;
  for (StoredRecord& record : read_stored_rules(store)) {
    std::string why = record.error;
    // A bad name replaces the reason the record came with, and record_kind is asked only about
    // names that are valid UTF-8.
    if (!is_valid_utf8(record.name)) {
      why = "the name is not UTF-8";
    } else if (record_kind(record.name) == RecordKind::other) {
      why = "the name has nothing after its family";
    }
    if (!why.empty()) {
      io.err << fmt::format("skipped {}: {}\n", shown_key(record.name), shown(why));
      ++skipped;
      continue;
    }
    // Exported as stored; apply will refuse such a key until it is written for one host and object.
    if (record_kind(record.name) == RecordKind::override_record) {
      // Findings are only printed: the record is still exported and the exit code does not change.
      for (const Finding& finding : lint_override_key(record.name)) {
        io.err << fmt::format("{}: {}\n", shown_key(record.name), finding.text);
      }
    }
    records.push_back(std::move(record));
  }
  const std::vector<std::string> files = export_rules(records, folder);
  io.out << fmt::format("{} written to {} in {}\n", counted(records.size(), "record"),
                        counted(files.size(), "file"), folder);
  if (skipped > 0) {
    io.err << fmt::format("kelpctl rules export: {} records could not be exported (above)\n",
                          skipped);
    return 1;
  }
  return 0;
}

}  // namespace

// "rules apply DIR" puts a folder of rule files into the check store; "rules export DIR" writes
// the store's rules and overrides as such a folder.
int rules_command(const CtlArgs& args, CtlStreams& io) {
  args.expect_positional(2, 2);
  const std::string& action = args.positional[0];
  const std::string& folder = args.positional[1];
  if (action == "apply") return apply(args, folder, io);
  if (action == "export") {
    // Refused instead of ignored, since a caller who gave --dry-run would expect no files to be
    // written.
    if (args.option("dry-run") || args.option("prune")) {
      throw UsageError("--dry-run and --prune are options of rules apply");
    }
    return export_to(args, folder, io);
  }
  throw UsageError(fmt::format("unknown action '{}': apply or export", action));
}

}  // namespace kelpwarden
