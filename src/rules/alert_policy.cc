/*
 * Reads a rule's alerting choices and applies them to one evaluated row. The rule record becomes
 * an AlertPolicy, whose clear levels, adjusted by an override, steady the row's state; decide()
 * then says whether a packet goes out and why. Nothing is remembered here between rows: the two
 * episode flags are read from the object's record, passed through decide() and must be stored
 * again with the state, or the next row would not know what was announced or held back. Unusable
 * fields raise RuleError.
 */
#include "rules/alert_policy.h"

#include <fmt/format.h>

#include <cmath>
#include <utility>

#include "core/constants.h"
#include "core/records.h"
#include "rules/row_evaluation.h"
#include "rules/rule.h"

namespace kelpwarden {
namespace {

// Booleans and numeric strings do not count as numbers.
bool is_number(const nlohmann::json& value) {
  return value.is_number_integer() || value.is_number_float();
}

// Absent and null both mean that no level is set, which differs from a level of 0.
std::optional<double> optional_level(const nlohmann::json& record, const char* key,
                                     const char* owner) {
  const auto value = record.find(key);
  if (value == record.end() || value->is_null()) return std::nullopt;
  if (!is_number(*value)) throw RuleError(fmt::format("{} '{}' is not a number", owner, key));
  return value->get<double>();
}

// A choice between two words, the first the default.
bool second_choice(const nlohmann::json& rule, const char* key, const char* first,
                   const char* second) {
  const auto value = rule.find(key);
  if (value == rule.end() || value->is_null() || *value == first) return false;
  if (*value == second) return true;
  throw RuleError(fmt::format("the rule's '{}' must be \"{}\" or \"{}\"", key, first, second));
}

// A number of seconds, 0 or more; 0 where the field is absent or null.
double seconds_field(const nlohmann::json& rule, const char* key) {
  const auto value = rule.find(key);
  if (value == rule.end() || value->is_null()) return 0;
  // NaN, infinities and negative values are refused here, so the time arithmetic further on gets
  // finite seconds.
  if (!is_number(*value) || !std::isfinite(value->get<double>()) || value->get<double>() < 0) {
    throw RuleError(fmt::format("the rule's '{}' is not a number of seconds, 0 or more", key));
  }
  return value->get<double>();
}

}  // namespace

AlertPolicy AlertPolicy::of_rule(const nlohmann::json& rule) {
  AlertPolicy policy;
  // A record that is not an object yields the default policy instead of an error.
  if (!rule.is_object()) return policy;
  policy.recoveries_after_alert = second_choice(rule, "recoveries", "always", "after_alert");
  policy.first_sighting_problems = second_choice(rule, "first_sighting", "always", "problems");
  if (const auto no_data = rule.find("no_data"); no_data != rule.end() && !no_data->is_null()) {
    if (!no_data->is_object()) throw RuleError("the rule's 'no_data' is not an object");
    // Unknown keys are refused so that a misspelt one cannot silently leave a default in force.
    for (const auto& [key, value] : no_data->items()) {
      if (key != "after_secs" && key != "state" && key != "empty_result") {
        throw RuleError(fmt::format("the rule's 'no_data' has an unknown key '{}'", key));
      }
    }
    const auto after = no_data->find("after_secs");
    // Once no_data is given, after_secs is mandatory; the negated comparison also refuses NaN.
    if (after == no_data->end() || !is_number(*after) || !(after->get<double>() > 0)) {
      throw RuleError("the rule's 'no_data.after_secs' is not a number of seconds above 0");
    }
    NoData settings;
    settings.after_secs = after->get<double>();
    const auto state = no_data->find("state");
    // Only an absent key defaults to critical; null matches neither word and throws.
    if (state == no_data->end() || *state == "critical") {
      settings.rc = RC_CRITICAL;
    } else if (*state == "warning") {
      settings.rc = RC_WARNING;
    } else {
      throw RuleError("the rule's 'no_data.state' must be \"critical\" or \"warning\"");
    }
    if (const auto empty = no_data->find("empty_result");
        empty != no_data->end() && !empty->is_null() && *empty != "rule") {
      if (*empty != "objects") {
        throw RuleError("the rule's 'no_data.empty_result' must be \"rule\" or \"objects\"");
      }
      settings.empty_result_objects = true;
    }
    policy.no_data = settings;
  }
  policy.clear_warning = optional_level(rule, "clear_warning", "the rule's");
  policy.clear_critical = optional_level(rule, "clear_critical", "the rule's");
  policy.repeat_secs = seconds_field(rule, "repeat_secs");
  policy.recovery_after_secs = seconds_field(rule, "recovery_after_secs");
  return policy;
}

ClearLevels clear_levels(const AlertPolicy& policy, const nlohmann::json& direction,
                         const std::optional<nlohmann::json>& override_record) {
  // Starts from the rule's levels and replaces each one separately: an override with only
  // upper_clear_warning keeps the rule's clear_critical.
  ClearLevels levels{policy.clear_warning, policy.clear_critical};
  if (!override_record || !override_record->is_object()) return levels;
  const char* side = direction == "above" ? "upper" : direction == "below" ? "lower" : nullptr;
  // With any other direction neither pair of override keys applies, so the rule's levels stand.
  if (side == nullptr) return levels;
  const std::string warning_key = fmt::format("{}_clear_warning", side);
  const std::string critical_key = fmt::format("{}_clear_critical", side);
  const std::string owner = "the override's";
  if (auto level = optional_level(*override_record, warning_key.c_str(), owner.c_str())) {
    levels.warning = level;
  }
  if (auto level = optional_level(*override_record, critical_key.c_str(), owner.c_str())) {
    levels.critical = level;
  }
  return levels;
}

// Holds back improvements only. Example for "above" with warning 80, critical 90, clear levels 75
// and 85, after a critical state: 87 stays critical because it is above 85, 78 becomes warning
// because it is above 75, and 74 is normal.
int classify_with_hysteresis(const nlohmann::json& direction, double measure, double warning,
                             double critical, const ClearLevels& clear,
                             std::optional<int> previous_rc) {
  const int raw = classify(direction, measure, warning, critical);
  // Relies on the codes growing with severity: an equal or worse state takes effect at once,
  // without regard to the clear levels.
  if (!previous_rc || !clear.any() || raw >= *previous_rc) return raw;
  const bool above = direction == "above";
  // Still beyond the clear level: the state is not left yet.
  const auto beyond = [&](const std::optional<double>& level) {
    // Strict comparison: a measure exactly on the clear level has left the state, and a missing
    // level holds nothing.
    return level && (above ? measure > *level : measure < *level);
  };
  if (*previous_rc == RC_CRITICAL && beyond(clear.critical)) return RC_CRITICAL;
  // Also reached from critical, so an object that passed its critical clear level can still be
  // held at warning.
  if (*previous_rc >= RC_WARNING && raw < RC_WARNING && beyond(clear.warning)) return RC_WARNING;
  return raw;
}

EpisodeFlags episode_flags(const nlohmann::json& record) {
  EpisodeFlags flags;
  if (!record.is_object()) return flags;
  // Looks at the type before reading, since get<bool>() would throw on a value that is not a
  // boolean.
  if (const auto announced = record.find("announced");
      announced != record.end() && announced->is_boolean()) {
    flags.announced = announced->get<bool>();
  }
  if (const auto held = record.find("held"); held != record.end() && held->is_boolean()) {
    flags.held = held->get<bool>();
  }
  return flags;
}

void store_episode_flags(nlohmann::json& record, const EpisodeFlags& flags) {
  for (const auto& [key, value] : {std::pair{"announced", flags.announced}, {"held", flags.held}}) {
    if (value) {
      record[key] = true;
    } else {
      // Erasing a key that is not there does nothing, so storing the same flags twice leaves the
      // same record.
      record.erase(key);
    }
  }
}

// Example: window 300, cycle 60, ages 120 then 700. The next paced evaluation past 300 would have
// come at 360, before 600, so the window was missed. With window 60 and cycle 300, ages 10 then
// 310, it comes at 310, beyond 120, and nothing counts as missed.
bool window_passed_unseen(double previous_age, double age, double window, double cycle) {
  // Seen inside the window or past it before, or not past it yet: nothing was missed.
  if (!(window > 0) || !(previous_age <= window) || !(age >= 2 * window)) return false;
  if (!(cycle > 0)) return true;
  // The first evaluation after the window opened, had the rule kept its pace.
  const double paced = previous_age + (std::floor((window - previous_age) / cycle) + 1) * cycle;
  return paced < 2 * window;
}

// Example: window 300 and repeat 600 put reminders at ages 1200, 1800 and so on. Going from 1190
// to 1210 raises the count from 0 to 1, so one is due. A long gap that skips several steps still
// gives a single reminder.
bool reminder_due(double previous_age, double age, double window, double repeat) {
  if (!(window > 0) || !(repeat > 0)) return false;
  // How many reminder times the state has reached by `at`.
  const auto reached = [&](double at) {
    const double past = at - 2 * window;
    // Ages before the first reminder count as 0; flooring a negative value would give -1 and make
    // merely passing twice the window look like a reminder.
    return past >= repeat ? std::floor(past / repeat) : 0.0;
  };
  return reached(age) > reached(previous_age);
}

std::string_view reason_name(DecisionReason reason) {
  switch (reason) {
    case DecisionReason::none:
      return "none";
    case DecisionReason::first_sighting:
      return "first sighting";
    case DecisionReason::window:
      return "inside the window";
    case DecisionReason::recovery:
      return "recovery";
    case DecisionReason::silence_ended:
      return "silence ended";
    case DecisionReason::no_data:
      return "no data";
    case DecisionReason::window_missed:
      return "window passed unseen";
    case DecisionReason::reminder:
      return "reminder";
  }
  return "none";
}

// Tests the occasions in order, each later one only while nothing is due, so a row yields at most
// one packet and one reason. Silence is applied after that, and the flags are updated last because
// they depend on whether the packet was sent or held back. A change from warning to critical
// continues the episode and keeps its flags.
Decision decide(const DecisionInput& in, const AlertPolicy& policy) {
  Decision decision;
  EpisodeFlags flags = in.flags;
  // A new object, or a problem after a normal state, starts an episode that nobody has heard of.
  if (in.is_new || (in.changed && in.previous_normal && in.rc > RC_NORMAL)) flags = {false, false};
  bool due = alert_due(in.rc, in.is_new, in.changed, in.duration, in.window);
  if (due) {
    if (in.is_new) {
      decision.reason = DecisionReason::first_sighting;
      if (in.rc == RC_NORMAL && policy.first_sighting_problems) due = false;
    } else if (in.rc == RC_NORMAL) {
      decision.reason = DecisionReason::recovery;
      // Reads the flags from before this row; they are cleared for a normal state only at the end.
      if (policy.recoveries_after_alert && !flags.announced) due = false;
    } else {
      decision.reason = DecisionReason::window;
    }
  }
  // A problem that a silence held back is told once the silence is over, even past its window.
  if (!due && in.rc > RC_NORMAL && flags.held && !flags.announced && !in.silenced) {
    due = true;
    decision.reason = DecisionReason::silence_ended;
  }
  // A problem whose window passed while nobody evaluated it is told once, late rather than never.
  if (!due && in.rc > RC_NORMAL && !in.is_new && !in.changed && !flags.announced && !flags.held &&
      window_passed_unseen(in.previous_age, in.duration, in.window, in.cycle)) {
    due = true;
    decision.reason = DecisionReason::window_missed;
  }
  // An announced problem that goes on past its window is told again now and then.
  if (!due && in.rc > RC_NORMAL && !in.is_new && !in.changed && flags.announced &&
      reminder_due(in.previous_age, in.duration, in.window, policy.repeat_secs)) {
    due = true;
    decision.reason = DecisionReason::reminder;
  }
  if (due) {
    // A recovery passes through a silence when its problem was announced, so that whoever heard of
    // the problem also hears of its end.
    const bool announced_recovery = in.rc == RC_NORMAL && !in.is_new && flags.announced;
    if (in.silenced && !announced_recovery) {
      decision.held_back = true;
    } else {
      decision.send = true;
    }
  } else {
    // A reason may have been set above before the policy cancelled the packet; it must not outlive
    // that.
    decision.reason = DecisionReason::none;
  }
  if (in.rc > RC_NORMAL) {
    if (decision.send) {
      // Sending marks the problem as announced and settles anything held, which stops the
      // silence-ended and missed-window cases from telling it again.
      flags = {true, false};
    } else if (decision.held_back) {
      // The announced flag is left as it was: a reminder held back by a silence does not make the
      // problem unannounced.
      flags.held = true;
    }
  } else {
    // Back to normal the episode is over: nothing of it is kept.
    flags = {false, false};
  }
  decision.flags = flags;
  return decision;
}

// Example: both choices on and a clock set back by 3600 seconds give "rpb3600.000"; with nothing
// to tell, "-" stands in for an empty string.
std::string policy_letters(const AlertPolicy& policy, double clock_set_back) {
  std::string letters;
  if (policy.recoveries_after_alert) letters += 'r';
  if (policy.first_sighting_problems) letters += 'p';
  if (clock_set_back > 0) letters += fmt::format("b{:.3f}", clock_set_back);
  return letters.empty() ? "-" : letters;
}

}  // namespace kelpwarden
