#pragma once

#include <nlohmann/json.hpp>

#include <functional>
#include <optional>
#include <string>

#include "core/config.h"
#include "core/constants.h"
#include "rules/alert_policy.h"
#include "rules/rule.h"
#include "rules/value_format.h"
#include "silence/silence.h"
#include "state/decision_history.h"
#include "state/state_tracker.h"

namespace kelpwarden {

// The override record stored under a check-store key name; nothing when there is none. The worker
// reads its check store; rule tests read their file.
using OverrideLookup = std::function<std::optional<nlohmann::json>(const std::string& key_name)>;

// What one row's evaluation works with: where overrides come from, the worker's own tracker, and
// the shared context for the queues and the logger.
struct EvaluationContext {
  Config& config;
  OverrideLookup find_override;
  StateTracker& tracker;
  WallClock clock = wall_clock_seconds;
  // The silences in force for this run; none when absent.
  std::shared_ptr<const SilenceSet> silences = nullptr;
  DecisionHistory* history = nullptr;  // kept when given
  // Seconds between the rule's evaluations: tells a problem whose window passed unseen.
  double cycle_secs = CHECK_INTERVAL_DEFAULT;
  bool close_on_expiry = false;  // tuning.close_on_expiry: for rules that do not say
};

// The state a tracked record stands for when a new row is classified with clear levels: its rc,
// or nothing for a record that the "no data" alert changed (its last change is after its last
// row) or that cannot be read.
std::optional<int> previous_rc(const nlohmann::json& record);
// True for a record that the "no data" alert changed and no row has touched since.
bool in_no_data(const nlohmann::json& record);
// When the measure of a tracked problem turned normal, for a state held through a short dip under
// recovery_after_secs (its record's `normal_since`); nothing otherwise.
std::optional<double> normal_since(const nlohmann::json& record);

// What a row of measured state `rc` keeps under the rule's recovery_after_secs: a problem whose
// measure has been normal for no more than that stays as it was (its rc, and the dip's start to
// store); otherwise `rc`, and no dip.
struct DipHold {
  int rc;
  std::optional<double> normal_since;
};
DipHold hold_through_dip(const AlertPolicy& policy, int rc,
                         const std::optional<nlohmann::json>& before, double now);

// The rc of a state name; nothing for other texts.
std::optional<int> state_rc(std::string_view state);

// The tracked-state id of a row: the rule's key name, the host and the object, joined by ":", with
// ':' and '\' inside the host and the object escaped (core/key_names.h). The rule's key name stays
// as it is, so that a rule's states are the keys that begin with it and ":".
std::string object_id(const std::string& rule_key_name, const RowDatum& datum);

// 2 critical, 1 warning, 0 normal; strict comparisons, critical first; NaN is normal, and so is
// every row of a direction other than "above" and "below".
int classify(const nlohmann::json& direction, double measure, double warning, double critical);

// The check-store key name of the override of a row's host and object: "mhst:", host, ":", object,
// escaped as in object_id().
std::string override_key(const RowDatum& datum);

// Replaces the datum's thresholds with an override record's pair for the direction; true when it
// did. An absent or null record, or an empty object, is no override; throws RuleError for a record
// it cannot use.
bool apply_override_record(const nlohmann::json& direction,
                           const std::optional<nlohmann::json>& record, RowDatum& datum);

// Alert texts are cut to this many bytes (at a character boundary): far beyond what a packet
// carries (256 characters); no width or precision in a template goes beyond it.
inline constexpr std::size_t kMaxMessageBytes = kMaxFormattedBytes;
std::string capped_message(std::string text);

// The text of state rc for a row: the rule's message filled from the datum, or the message as
// written when it cannot be filled. Throws RuleError when the rule has no such message.
std::string state_message(const nlohmann::json& rule, int rc, const RowDatum& datum);

// Where a tracked object in `state` for `duration` seconds stands in the alert timing of a rule
// with `window` = alert_duration_secs: "pending" (warning or critical, not longer than the window:
// no alert yet), "alerting" (past the window and before twice it: an alert every cycle), "quiet"
// (twice the window or longer: no more alerts until the state changes), "-" for normal.
std::string_view alert_phase(std::string_view state, double duration, double window);

// Whether a row is alerted: on its first sighting, a warning or critical state that has held longer
// than `window` seconds, or a change to normal; and never once the state has held 2 x `window`.
bool alert_due(int rc, bool is_new, bool changed, double duration, double window);

// "normal", "warning" or "critical".
std::string_view state_name(int rc);

// Applies the host and object's override, classifies the row (with the clear levels in force and
// the tracked state), tracks its state, decides whether to alert under the rule's policy and the
// silences, and puts the row's (work item, alert result) on metric_queue, and on alert_queue when
// a packet goes out. Throws RuleError for a rule or override it cannot use, and store or tracker
// errors.
void evaluate_row(const WorkItem& item, const nlohmann::json& rule, RowDatum datum,
                  EvaluationContext& context);

}  // namespace kelpwarden
