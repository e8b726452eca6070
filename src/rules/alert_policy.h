#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace kelpwarden {

// How a rule chooses what to send beyond its alert window: recoveries only of announced problems,
// first sightings only of problems, an alert when an object stops reporting, and clear levels
// (hysteresis). A rule without these fields gets the defaults, which behave as before.
struct AlertPolicy {
  bool recoveries_after_alert = false;   // "recoveries": "after_alert"
  bool first_sighting_problems = false;  // "first_sighting": "problems"
  struct NoData {
    double after_secs = 0;
    int rc = 2;
    // "empty_result": "objects": a result without any row makes every object absent; by default
    // it is one finding about the rule and no object's absence counts meanwhile.
    bool empty_result_objects = false;
  };
  std::optional<NoData> no_data;
  // The rule's own clear levels; an override may bring its own for its direction.
  std::optional<double> clear_warning;
  std::optional<double> clear_critical;
  // An announced problem that lasts past twice its window is told again every repeat_secs (0:
  // never).
  double repeat_secs = 0;
  // A problem ends only once its measure has been normal for more than recovery_after_secs; a
  // shorter dip leaves the state as it was (0: the first normal row ends it).
  double recovery_after_secs = 0;

  // Reads the policy fields of a rule record; throws RuleError naming a field it cannot use.
  static AlertPolicy of_rule(const nlohmann::json& rule);
  bool has_clear_levels() const { return clear_warning || clear_critical; }
};

// The clear levels in force for a row: the override's pair for the rule's direction when it has
// one (upper_clear_* for "above", lower_clear_* for "below"), else the rule's. Throws RuleError
// for a level that is not a number.
struct ClearLevels {
  std::optional<double> warning;
  std::optional<double> critical;
  bool any() const { return warning || critical; }
};
ClearLevels clear_levels(const AlertPolicy& policy, const nlohmann::json& direction,
                         const std::optional<nlohmann::json>& override_record);

// The state of a measure given the state the object was in (`previous_rc`, none for an object not
// tracked or in "no data"): a state is left only once the measure crosses its clear level.
// Without clear levels this is classify().
int classify_with_hysteresis(const nlohmann::json& direction, double measure, double warning,
                             double critical, const ClearLevels& clear,
                             std::optional<int> previous_rc);

// Whether the current problem of an object was announced, and whether a silence held back one of
// its packets. A record holds each flag only while it is true: a key that is absent (or not a
// boolean) reads as false, so that a record of a rule whose problems are not told keeps the six
// keys {id, track_start, last_change, last_touched, state, data} that other tools read.
struct EpisodeFlags {
  bool announced = false;
  bool held = false;
};
EpisodeFlags episode_flags(const nlohmann::json& record);
// Writes the flags into a record in their stored form: `true` where set, the key removed where not.
void store_episode_flags(nlohmann::json& record, const EpisodeFlags& flags);

// Whether a problem's alert window (D, 2D) passed between two evaluations of its object although
// the rule's pace would have put one inside it: the daemon was down, the rule ran elsewhere late,
// or the clock stepped forward. `previous_age` is the state's age at the object's previous
// evaluation, `age` its age now, `window` D and `cycle` the seconds between evaluations (no pace is
// assumed when 0 or less). A window narrower than the cycle, which no evaluation falls into by
// design, is no miss.
bool window_passed_unseen(double previous_age, double age, double window, double cycle);

// Whether a reminder of an announced problem is due: one at each age 2 x `window` + k x `repeat`
// (k = 1, 2, ...) that lies in (previous_age, age]; never where `repeat` or `window` is 0 or less.
bool reminder_due(double previous_age, double age, double window, double repeat);

// Why a packet goes out, or why it does not.
// The values are also the codes the state script returns.
enum class DecisionReason {
  none,            // nothing due
  first_sighting,  // a new object
  window,          // a problem inside its (D, 2D) window
  recovery,        // a return to normal
  silence_ended,   // a problem held back by a silence that has ended
  no_data,         // the object stopped reporting
  window_missed,   // a problem whose window passed while it was not evaluated
  reminder,        // an announced problem that has lasted past its window, told again
};
std::string_view reason_name(DecisionReason reason);

struct DecisionInput {
  int rc = 0;
  bool is_new = false;
  bool changed = false;
  bool previous_normal = true;  // the state before this row was normal (unused for new objects)
  double duration = 0;          // how long the state has held, after the update
  double window = 0;            // alert_duration_secs
  EpisodeFlags flags;           // before this row (unused for new objects)
  bool silenced = false;
  // The state's age when the object was evaluated before this row (unused for new objects and
  // changed states), and the seconds between the rule's evaluations.
  double previous_age = 0;
  double cycle = 0;
};

struct Decision {
  bool send = false;       // a packet goes out
  bool held_back = false;  // a packet was due and a silence held it back
  DecisionReason reason = DecisionReason::none;
  EpisodeFlags flags;  // to be stored with the state
};

// The alert decision of one row under a rule's policy; the state script on the server makes the
// same decision, and the two are tested against each other.
Decision decide(const DecisionInput& input, const AlertPolicy& policy);

// The policy letters the state script reads: "r" recoveries after an alert, "p" first sightings
// of problems only, and, once the wall clock has been set back by `clock_set_back` seconds in all,
// "b" and that number: a state's change stamped ahead of the clock is judged by the clock that
// wrote it.
std::string policy_letters(const AlertPolicy& policy, double clock_set_back = 0);

}  // namespace kelpwarden
