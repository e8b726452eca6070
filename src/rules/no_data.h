#pragma once

#include <nlohmann/json.hpp>

#include <memory>
#include <optional>
#include <string>

#include "core/absence_memory.h"
#include "core/config.h"
#include "rules/alert_policy.h"
#include "rules/row_evaluation.h"
#include "silence/silence.h"

namespace kelpwarden {

class RedisStore;
class StateTracker;

// What a run of a rule tells about the absence of its objects.
struct Observation {
  double since = 0;           // absence counts from then
  bool counting = true;       // false: the result was empty where the rule had rows
  bool record_found = false;  // the state store had the record before this run
};

// Since when a rule's queries have succeeded here without a gap, and whether its result has ever
// had rows, kept in the state store so that every daemon (and the next process) sees the same:
// absence of an object counts only from then. The count starts again after a failed run, after a
// run whose result was empty where it had rows (when the rule judges that for the rule), after a
// gap of more than `max_gap` seconds between two runs (the daemon was down, or its listing
// failed), and when another process runs the rule (a restart, a move).
class RuleObservation {
 public:
  // After a complete, successful run by `runner` (process_token() in the daemon) begun at
  // `run_start` and ended at `now`, whose result had `rows` rows. `empty_pauses`: an empty result
  // of a rule that had rows is one finding about the rule, and stops the count. Throws StoreError.
  static Observation confirm(RedisStore& state_store, const std::string& rule_key, double run_start,
                             double now, double max_gap, const std::string& runner,
                             long long rows = 1, bool empty_pauses = false);
  // After a failed run ended at `now`. Throws StoreError.
  static void interrupt(RedisStore& state_store, const std::string& rule_key, double now);
  // The state-store name of the record.
  static std::string record_name(const std::string& rule_key);
};

// Tells this process from every other one that runs rules on the same state store.
const std::string& process_token();

// What the "no data" check of one rule works with.
struct NoDataContext {
  Config& config;
  const std::string& rule_key;
  const nlohmann::json& rule;
  const AlertPolicy& policy;  // with no_data set
  std::shared_ptr<const SilenceSet> silences;
  OverrideLookup find_override;  // thresholds in the message; may be empty
  double now = 0;
  double observed_since = 0;
  DecisionHistory* history = nullptr;  // each change kept in it when given
  // When given, the pass keeps every tracked object of the rule in it (over a state store only).
  AbsenceMemory* memory = nullptr;
  // How far the wall clock has been set back while this process ran: a time stored ahead of `now`
  // is judged on the clock that wrote it.
  double clock_set_back = 0;
};

// What becomes of one tracked object that has had no row for too long.
struct NoDataChange {
  nlohmann::json record;  // to be stored in place of the one read
  Decision decision;
  AlertResult result;
  const Silence* silence = nullptr;
};

// Judges one tracked record of the rule: nothing to do, or the record changed to the rule's "no
// data" state (once per absence) or, for one whose alert a silence held back, the packet now due.
std::optional<NoDataChange> judge_no_data(const nlohmann::json& record,
                                          const NoDataContext& context);

// Checks every tracked object of the rule in the state store (each changed only if no one changed
// it meanwhile), logs and queues what goes out; returns how many objects changed. Throws
// StoreError.
int run_no_data_pass(RedisStore& state_store, const NoDataContext& context);
// Writes the remembered states that the state store no longer has (one it has stands); returns
// how many were written. Throws StoreError.
int restore_forgotten(RedisStore& state_store, const AbsenceMemory::Seen& seen);
// The same over a tracker's records.
int run_no_data_pass(StateTracker& tracker, const NoDataContext& context);

}  // namespace kelpwarden
