/*
 * Turns a row's outcome into an entry of the decision history: one function tells whether the
 * outcome merits an entry, another builds it and has the decision and its reason filled in.
 */
#include "rules/decision_log.h"

namespace kelpwarden {

bool worth_keeping(const RowOutcome& outcome) {
  return outcome.is_new || outcome.changed || outcome.send || outcome.held_back;
}

// A held back packet keeps the reason it was due for; when none was due, the reason is derived
// from the state and policy.
void note_decision(HistoryEntry& entry, const RowOutcome& outcome, const AlertPolicy& policy) {
  if (outcome.send || outcome.held_back) {
    entry.decision = outcome.send ? "sent" : "held back";
    entry.reason = std::string(reason_name(outcome.reason));
    return;
  }
  entry.decision = "none";
  // Must precede the recovery test: with both policies on, a new normal object would otherwise be
  // recorded as a recovery.
  if (outcome.is_new && outcome.rc == 0 && policy.first_sighting_problems) {
    entry.reason = "first sighting of a normal object (first_sighting: problems)";
  } else if (outcome.rc == 0 && policy.recoveries_after_alert) {
    entry.reason = "recovery of a problem never announced (recoveries: after_alert)";
  } else if (outcome.rc > 0) {
    entry.reason = "pending: no packet before the state has held alert_duration_secs";
  } else {
    entry.reason = "nothing due";
  }
}

HistoryEntry row_history_entry(const std::string& objid, const AlertResult& result,
                               std::string thresholds_from, std::string from, std::string to,
                               const RowOutcome& outcome, const AlertPolicy& policy,
                               std::string silence_id) {
  HistoryEntry entry;
  entry.objid = objid;
  entry.time = result.evaluated_at;
  entry.value = result.measure;
  entry.warning = result.warning;
  entry.critical = result.critical;
  entry.thresholds_from = std::move(thresholds_from);
  entry.from = std::move(from);
  entry.to = std::move(to);
  // The silence is recorded only where it held a packet back; otherwise the id passed in is
  // ignored.
  if (outcome.held_back) entry.silence = std::move(silence_id);
  note_decision(entry, outcome, policy);
  return entry;
}

}  // namespace kelpwarden
