/*
 * Gathers what two Redis stores hold about one object of a rule and tells it as text or JSON. The
 * rule and its override come from the check store and give the thresholds; the state record and
 * the past decisions come from the state store, under the id made from the rule key and the datum.
 * The record, the rule's timing and a matching silence then go through next_packet(), whose
 * sentence both output forms carry. Ages and waiting times are measured against a single clock
 * reading, so they agree with each other.
 */
#include <fmt/format.h>

#include <cmath>
#include <ostream>

#include "core/clock.h"
#include "core/json_text.h"
#include "core/value_text.h"
#include "ctl/ctl_commands.h"
#include "ctl/ctl_config.h"
#include "ctl/ctl_lookup.h"
#include "ctl/terminal_output.h"
#include "rules/alert_policy.h"
#include "rules/row_evaluation.h"
#include "rules/rule.h"
#include "state/decision_history.h"
#include "state/state_rows.h"
#include "store/redis_store.h"

namespace kelpwarden {
namespace {

constexpr std::size_t kHistoryShown = 10;

std::string when(double time, double now) {
  const double ago = now - time;
  // Past times round down and future ones up, so a wait is not told shorter than it is: with now
  // at 100, a time of 97.6 gives "2 s ago" and one of 102.4 gives "in 3 s".
  if (ago >= 0) return fmt::format("{} ({:.0f} s ago)", iso_time(time), std::floor(ago));
  return fmt::format("{} (in {:.0f} s)", iso_time(time), std::ceil(-ago));
}

// Where the object stands in its alert timing and when its next packet would go out, or why none.
std::string next_packet(const std::optional<nlohmann::json>& record, const AlertPolicy& policy,
                        double window, const Silence* silence, double now) {
  if (!record) {
    return policy.first_sighting_problems
               ? "never seen: its first row is alerted if it is warning or critical "
                 "(first_sighting: problems)"
               : "never seen: its first row is alerted (first sighting)";
  }
  const StateRow row = read_state_row(record->value("id", std::string()), *record, now);
  if (!row.problem.empty()) return "the state record cannot be read: " + row.problem;
  // The record's age is turned back into the moment the state began; the ends of the alert window
  // and the reminders below are counted from it.
  const double changed_at = now - row.held;
  // The order of these checks decides which reason is told: no data comes before the state itself,
  // normal before a silence, and a silence before recovery and the alert phases. A silenced object
  // that is recovering is therefore told as held back.
  if (in_no_data(*record)) {
    return fmt::format("no data since {}: the next row starts its state anew",
                       when(record->value("last_touched", 0.0), now));
  }
  if (row.state == "normal") return "normal: no packet until the state changes";
  if (silence) {
    return fmt::format("held back by silence {} until {}", shown(silence->id),
                       when(silence->ends_at, now));
  }
  if (row.normal_since) {
    return fmt::format(
        "recovering: normal since {}; the {} state ends with the first normal row after {} "
        "(recovery_after_secs), a problem row before then keeps it",
        when(*row.normal_since, now), row.state,
        when(*row.normal_since + policy.recovery_after_secs, now));
  }
  const std::string_view phase = alert_phase(row.state, row.held, window);
  // A quiet object that was not announced, or whose rule has no repeat_secs, gets no reminder and
  // falls through to the last return.
  if (policy.repeat_secs > 0 && phase == "quiet" && record->value("announced", false)) {
    const double past = row.held - 2 * window;
    // Reminders fall at whole multiples of repeat_secs after twice the window, and this picks the
    // first one still ahead. With a window of 60, repeat_secs 300 and a state held for 500 s, past
    // is 380, one interval is over, and the next is due 720 s after the change, 220 s from now.
    const double next =
        changed_at + 2 * window +
        (std::floor(std::max(past, 0.0) / policy.repeat_secs) + 1) * policy.repeat_secs;
    return fmt::format(
        "reminding: the next reminder with the first row at or after {} "
        "(repeat_secs)",
        when(next, now));
  }
  // With a window of 60 s and a change at 1000, pending names 1060 as the time to wait for, and
  // alerting, below, names 1120 as its end.
  if (phase == "pending") {
    return fmt::format("pending: a packet with the first row after {}",
                       when(changed_at + window, now));
  }
  if (phase == "alerting") {
    return fmt::format("alerting: a packet with every row until {}",
                       when(changed_at + 2 * window, now));
  }
  return fmt::format(
      "quiet since {}: no packet until the state changes (the window ends at twice "
      "alert_duration_secs)",
      when(changed_at + 2 * window, now));
}

nlohmann::json entry_json(const HistoryEntry& entry) {
  // The value is present even when there is none, as null; the optional keys added below are left
  // out instead.
  nlohmann::json out{{"time", entry.time},         {"from", entry.from},     {"to", entry.to},
                     {"decision", entry.decision}, {"reason", entry.reason}, {"value", nullptr}};
  if (entry.value) out["value"] = *entry.value;
  if (!entry.warning.is_null()) out["warning"] = entry.warning;
  if (!entry.critical.is_null()) out["critical"] = entry.critical;
  if (!entry.thresholds_from.empty()) out["thresholds_from"] = entry.thresholds_from;
  if (!entry.silence.empty()) out["silence"] = entry.silence;
  return out;
}

std::string entry_line(const HistoryEntry& entry) {
  std::string line = fmt::format("  {}  {} -> {}", iso_time(entry.time),
                                 entry.from.empty() ? "(new)" : shown(entry.from), shown(entry.to));
  if (entry.value) line += " at " + value_text(nlohmann::json(*entry.value));
  // One threshold is enough for both to be printed, along with where they came from.
  if (!entry.warning.is_null() || !entry.critical.is_null()) {
    line += fmt::format(" (warning {}, critical {}, {})", shown(value_text(entry.warning)),
                        shown(value_text(entry.critical)), shown_key(entry.thresholds_from));
  }
  line += ": " + shown(entry.decision);
  if (!entry.reason.empty()) line += ", " + shown(entry.reason);
  if (!entry.silence.empty()) line += " (silence " + shown(entry.silence) + ")";
  return line;
}

}  // namespace

// Explains one object of a rule: the thresholds in effect and where they come from, its state and
// alert timing, the silences that match it and its last decisions.
int why_command(const CtlArgs& args, CtlStreams& io) {
  args.expect_positional(3, 3);
  const std::string rule_key = rule_key_of_argument(args.positional[0]);
  RowDatum datum;
  datum.host = args.positional[1];
  datum.obj = args.positional[2];
  const nlohmann::json daemon_config = read_ctl_config(args);
  RedisStore check_store(store_options(ctl_store_settings(args, daemon_config, "check_store")));
  RedisStore state_store(store_options(ctl_store_settings(args, daemon_config, "state_store")));
  const double now = wall_clock_seconds();

  const std::optional<nlohmann::json> rule = check_store.get(rule_key);
  if (!rule) throw std::runtime_error("no rule " + rule_key + " exists");
  if (!rule->is_object()) throw std::runtime_error("the rule " + rule_key + " is not an object");
  const AlertPolicy policy = AlertPolicy::of_rule(*rule);
  const nlohmann::json direction = rule->value("alert_threshold", nlohmann::json());
  const double window = rule->value("alert_duration_secs", 0.0);
  datum.name = rule_display_name(*rule, rule_key);
  // The datum starts with the rule's own thresholds. They must be set before the override is
  // applied to it below, since the datum is what the output then shows as the thresholds in
  // effect.
  datum.warning = threshold_value(rule->value("warning", nlohmann::json()), "warning");
  datum.critical = threshold_value(rule->value("critical", nlohmann::json()), "critical");

  const std::string override_name = override_key(datum);
  const std::optional<nlohmann::json> override_record = check_store.get(override_name);
  std::string override_problem;
  bool override_applied = false;
  // An override that cannot be applied does not end the command: its message is kept, and the
  // state, silence and history are still explained.
  try {
    override_applied = apply_override_record(direction, override_record, datum);
  } catch (const std::exception& error) {
    override_problem = error.what();
  }

  const std::string objid = object_id(rule_key, datum);
  const std::optional<nlohmann::json> state = state_store.get(objid);
  const SilenceSet silences = active_silences(check_store, now);
  const Silence* silence = silences.match(rule_key, datum.host, datum.obj);
  std::vector<HistoryEntry> history = DecisionHistory(state_store).latest(objid, kHistoryShown);
  const std::string next = next_packet(state, policy, window, silence, now);
  std::string phase = "never seen";
  if (state) {
    const StateRow row = read_state_row(objid, *state, now);
    // An unreadable record has no phase to tell, and recovery goes before the alert window. A
    // silence does not change this value; it shows in next_packet and in the silences.
    phase = !row.problem.empty() ? "?"
            : row.normal_since   ? "recovering"
                                 : std::string(alert_phase(row.state, row.held, window));
  }

  if (args.option("json")) {
    // Under "rule" the thresholds stand as the rule stores them; under "thresholds" they are the
    // datum's, after the override step. The two differ when an override changed them.
    nlohmann::json out{
        {"rule",
         {{"key", rule_key},
          {"name", datum.name},
          {"alert_threshold", direction},
          {"warning", rule->value("warning", nlohmann::json())},
          {"critical", rule->value("critical", nlohmann::json())},
          {"alert_duration_secs", window}}},
        {"override", {{"key", override_name}, {"record", override_record.value_or(nullptr)}}},
        {"thresholds",
         {{"warning", datum.warning},
          {"critical", datum.critical},
          {"from", override_applied ? override_name : "rule"}}},
        {"state", state.value_or(nullptr)},
        {"phase", phase},
        {"next_packet", next},
        {"silences", nlohmann::json::array()},
        {"history", nlohmann::json::array()}};
    if (!override_problem.empty()) out["override"]["problem"] = override_problem;
    if (silence) {
      out["silences"].push_back({{"id", silence->id},
                                 {"ends_at", silence->ends_at},
                                 {"author", silence->author},
                                 {"comment", silence->comment}});
    }
    for (const HistoryEntry& entry : history) out["history"].push_back(entry_json(entry));
    io.out << out.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
    return 0;
  }

  // The duration is printed as the rule stores it, so a missing one shows as null here, while the
  // timing counts with 0.
  io.out << fmt::format("Rule {} ({}): {}, warning {}, critical {}, alert_duration_secs {}\n",
                        shown_key(rule_key), shown(datum.name), shown(value_text(direction)),
                        shown(value_text(rule->value("warning", nlohmann::json()))),
                        shown(value_text(rule->value("critical", nlohmann::json()))),
                        shown(value_text(rule->value("alert_duration_secs", nlohmann::json()))));
  // Three cases: an override in effect, one that failed and leaves the rows without thresholds,
  // and none, where the key is still printed so that the reader knows which name was looked up.
  if (override_applied) {
    io.out << fmt::format("Thresholds now: warning {}, critical {} from the override {}\n",
                          shown(value_text(datum.warning)), shown(value_text(datum.critical)),
                          shown_key(override_name));
  } else if (!override_problem.empty()) {
    io.out << fmt::format("Thresholds now: none; the rows are skipped: {}\n",
                          shown(override_problem));
  } else {
    io.out << fmt::format("Thresholds now: the rule's (no override {})\n",
                          shown_key(override_name));
  }
  io.out << "Object id: " << shown_key(objid) << "\n";
  if (state) {
    const StateRow row = read_state_row(objid, *state, now);
    // For a record that cannot be read no state is printed here; the "Next packet" line below
    // gives the problem.
    if (row.problem.empty()) {
      const EpisodeFlags flags = episode_flags(*state);
      io.out << fmt::format("State: {} since {}, last row {}\n", shown(row.state),
                            when(now - row.held, now), when(now - row.idle, now));
      io.out << fmt::format("  text: {}\n  announced: {}, held back: {}\n", shown(row.text),
                            flags.announced ? "yes" : "no", flags.held ? "yes" : "no");
    }
  } else {
    io.out << "State: not tracked\n";
  }
  io.out << "Next packet: " << next << "\n";
  if (silence) {
    io.out << fmt::format("Silence: {} until {} by {}: {}\n", shown(silence->id),
                          iso_time(silence->ends_at), shown(silence->author),
                          shown(silence->comment));
  } else {
    io.out << "Silence: none matches\n";
  }
  if (history.empty()) {
    io.out << "History: none kept\n";
  } else {
    io.out << "History, newest first:\n";
    for (const HistoryEntry& entry : history) io.out << entry_line(entry) << "\n";
  }
  return 0;
}

}  // namespace kelpwarden
