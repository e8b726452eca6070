#pragma once

#include <string>

#include "core/records.h"
#include "rules/alert_policy.h"
#include "state/decision_history.h"

namespace kelpwarden {

// What a row's outcome was, as the history keeps it.
struct RowOutcome {
  int rc = 0;
  bool is_new = false;
  bool changed = false;
  bool send = false;
  bool held_back = false;
  DecisionReason reason = DecisionReason::none;
};

// Whether an outcome belongs in the history: a new object, a change of state, a packet sent or
// held back; not a row that changed nothing.
bool worth_keeping(const RowOutcome& outcome);

// Fills the entry's decision ("sent", "held back", "none") and its reason: the reason of the
// packet, or why a change sent none.
void note_decision(HistoryEntry& entry, const RowOutcome& outcome, const AlertPolicy& policy);

// The entry of a row's decision: its time, value and thresholds from the result, the states before
// (empty for a new object) and after, the decision and reason, and the silence that held it back.
HistoryEntry row_history_entry(const std::string& objid, const AlertResult& result,
                               std::string thresholds_from, std::string from, std::string to,
                               const RowOutcome& outcome, const AlertPolicy& policy,
                               std::string silence_id);

// The source of a row's thresholds: the override's key name when one applied, else "rule".
inline std::string thresholds_source(bool override_applied, const std::string& override_name) {
  return override_applied ? override_name : "rule";
}

}  // namespace kelpwarden
