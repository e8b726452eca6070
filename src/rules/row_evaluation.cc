/*
 * Turns one row of a rule's result into a tracked state, and into an alert when one is due.
 * evaluate_row() drives it: an override may replace the row's thresholds, the measure is
 * classified with the earlier tracked state in view, a short dip to normal may be held back, and
 * the state is written to the tracker before decide() rules on sending. The record found before
 * those writes is kept aside, since later steps compare against it. The functions here keep
 * nothing between calls; what lasts is in the tracker record, which previous_rc(), in_no_data()
 * and normal_since() read back.
 */
#include "rules/row_evaluation.h"

#include <fmt/format.h>

#include "core/alert_log.h"
#include "core/json_text.h"
#include "core/key_names.h"
#include "rules/decision_log.h"
#include "rules/output_notices.h"
#include "rules/template.h"

namespace kelpwarden {
namespace {

// Indexed by rc, so the order must follow RC_NORMAL, RC_WARNING, RC_CRITICAL. The same words are
// the keys of a rule's `messages` and the state text kept in tracked records, so a changed word
// would leave stored states that state_rc() no longer reads.
constexpr const char* kStateNames[] = {"normal", "warning", "critical"};

// Stricter than threshold_value(), which also takes number text from a rule: an override holding
// the text "90" does not pass.
bool is_threshold_number(const nlohmann::json& value) {
  return value.is_number_integer() || value.is_number_float();
}

// An absent or null record, or an empty object, stands for no override.
bool is_override(const std::optional<nlohmann::json>& record) {
  // Text or a list still counts as an override here, so that apply_override_record() rejects it
  // instead of passing over it.
  return record && !record->is_null() && !(record->is_object() && record->empty());
}

// The state record under a row's id must be the state of the row's host and object: the two names
// it holds, where it holds them, must be the row's.
void check_record_names(const std::string& objid, const nlohmann::json& record,
                        const RowDatum& datum) {
  const auto data = record.is_object() ? record.find("data") : record.end();
  // A record without a `data` object names nobody, so it passes.
  if (data == record.end() || !data->is_object()) return;
  const auto host = data->find("alert_hostname");
  const auto object = data->find("alert_object");
  // Only a text that differs counts against the record; a missing name or one of another kind does
  // not.
  const bool other_host = host != data->end() && host->is_string() && *host != datum.host;
  const bool other_object = object != data->end() && object->is_string() && *object != datum.obj;
  if (other_host || other_object) {
    throw RuleError(
        fmt::format("the state record {} belongs to host {} and object {}, not to this "
                    "row's",
                    objid, host != data->end() ? compact_json(*host) : "?",
                    object != data->end() ? compact_json(*object) : "?"));
  }
}

}  // namespace

std::string override_key(const RowDatum& datum) {
  std::string key = "mhst:";
  key.reserve(key.size() + datum.host.size() + datum.obj.size() + 1);
  // Escaping keeps pairs apart: host "a:b" with object "c" and host "a" with object "b:c" would
  // otherwise give the same key.
  append_key_part(key, datum.host);
  key.push_back(':');
  append_key_part(key, datum.obj);
  return key;
}

bool apply_override_record(const nlohmann::json& direction,
                           const std::optional<nlohmann::json>& record, RowDatum& datum) {
  if (!is_override(record)) return false;
  const std::string name = override_key(datum);
  // Tested ahead of the direction, so an override that is not an object throws even where the
  // direction has no thresholds to replace.
  if (!record->is_object()) throw RuleError(fmt::format("the override {} is not an object", name));
  const char* warning_key;
  const char* critical_key;
  if (direction == "above") {
    warning_key = "upper_warning";
    critical_key = "upper_critical";
  } else if (direction == "below") {
    warning_key = "lower_warning";
    critical_key = "lower_critical";
  } else {
    return false;
  }
  // Both numbers are checked before either threshold is replaced, so a record with only one of
  // them leaves the datum as it was.
  for (const char* key : {warning_key, critical_key}) {
    const auto value = record->find(key);
    if (value == record->end() || !is_threshold_number(*value)) {
      throw RuleError(fmt::format("the override {} has no number {}", name, key));
    }
  }
  datum.warning = record->at(warning_key);
  datum.critical = record->at(critical_key);
  return true;
}

std::string capped_message(std::string text) {
  if (text.size() <= kMaxMessageBytes) return text;
  // text[end] is the first byte to be dropped. If a two-byte character starts at kMaxMessageBytes
  // - 1, its second byte is at the cap, so end steps back once and the whole character goes.
  std::size_t end = kMaxMessageBytes;
  // Not inside a character: back to the start of the one that would be cut.
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xc0) == 0x80) --end;
  text.resize(end);
  return text;
}

std::string state_message(const nlohmann::json& rule, int rc, const RowDatum& datum) {
  const nlohmann::json& messages = rule.at("messages");
  const auto message = messages.find(kStateNames[rc]);
  if (message == messages.end() || !message->is_string()) {
    throw RuleError(fmt::format("the rule has no '{}' message", kStateNames[rc]));
  }
  const std::string& text = message->get_ref<const std::string&>();
  try {
    // One byte past the cap: capped_message() then cuts at a character's start.
    return capped_message(datum.fill(text, kMaxMessageBytes + 1));
  } catch (const TemplateError&) {
    // A message with an unknown field or a bad format goes out unfilled, so a template mistake
    // does not cost the alert its text.
    return capped_message(text);
  }
}

// rc must lie between RC_NORMAL and RC_CRITICAL, as it indexes the table directly.
std::string_view state_name(int rc) {
  return kStateNames[rc];
}

// With a window of 300, a warning is "pending" at 300 seconds, "alerting" at 301 and 599, and
// "quiet" from 600 on.
std::string_view alert_phase(std::string_view state, double duration, double window) {
  if (state == kStateNames[RC_NORMAL]) return "-";
  if (!(duration > window)) return "pending";
  return duration < 2 * window ? "alerting" : "quiet";
}

// With a window of 300, a warning is not due at 300 seconds, is due at 301 and stops at 600. That
// upper limit also binds first sightings and returns to normal.
bool alert_due(int rc, bool is_new, bool changed, double duration, double window) {
  const bool due = (duration > window && rc > RC_NORMAL) || (changed && rc == RC_NORMAL) || is_new;
  return due && duration < 2 * window;
}

std::string object_id(const std::string& rule_key_name, const RowDatum& datum) {
  std::string id;
  id.reserve(rule_key_name.size() + datum.host.size() + datum.obj.size() + 2);
  id.append(rule_key_name).push_back(':');
  append_key_part(id, datum.host);
  id.push_back(':');
  append_key_part(id, datum.obj);
  return id;
}

// For "above" with warning 80 and critical 90, a measure of 95 is critical, 90 is a warning and 80
// is normal. Critical has to be tested first, as a measure past both levels would otherwise stop
// at warning.
int classify(const nlohmann::json& direction, double measure, double warning, double critical) {
  if (direction == "above") {
    if (measure > critical) return RC_CRITICAL;
    if (measure > warning) return RC_WARNING;
  } else if (direction == "below") {
    if (measure < critical) return RC_CRITICAL;
    if (measure < warning) return RC_WARNING;
  }
  return RC_NORMAL;
}

std::optional<int> state_rc(std::string_view state) {
  for (int rc = RC_NORMAL; rc <= RC_CRITICAL; ++rc) {
    if (state == kStateNames[rc]) return rc;
  }
  return std::nullopt;
}

bool in_no_data(const nlohmann::json& record) {
  if (!record.is_object()) return false;
  const auto change = record.find("last_change");
  const auto touched = record.find("last_touched");
  // A change at 1000 after a last row at 940 gives true; equal times give false, as do missing or
  // non-numeric ones.
  return change != record.end() && touched != record.end() && change->is_number() &&
         touched->is_number() && change->get<double>() > touched->get<double>();
}

std::optional<int> previous_rc(const nlohmann::json& record) {
  // Without an earlier rc, neither the clear levels nor the dip hold builds on a state that no row
  // measured.
  if (!record.is_object() || in_no_data(record)) return std::nullopt;
  const auto state = record.find("state");
  if (state == record.end() || !state->is_string()) return std::nullopt;
  return state_rc(state->get_ref<const std::string&>());
}

std::optional<double> normal_since(const nlohmann::json& record) {
  if (!record.is_object()) return std::nullopt;
  const auto since = record.find("normal_since");
  // A null reads like a missing field, so the null that evaluate_row() writes at the end of a dip
  // means no dip.
  if (since == record.end() || !since->is_number()) return std::nullopt;
  return since->get<double>();
}

// Example with recovery_after_secs 120: a critical object first measures normal at 1000, so it
// stays critical and 1000 is returned for storing. At 1120 the difference is 120, not more, and it
// still holds; at 1121 the row turns normal and no dip is returned.
DipHold hold_through_dip(const AlertPolicy& policy, int rc,
                         const std::optional<nlohmann::json>& before, double now) {
  if (!(policy.recovery_after_secs > 0) || !before || rc != RC_NORMAL) return {rc, std::nullopt};
  const std::optional<int> was = previous_rc(*before);
  if (!was || *was == RC_NORMAL) return {rc, std::nullopt};
  // Without a stored start, the dip begins with this row.
  const double since = normal_since(*before).value_or(now);
  if (now - since > policy.recovery_after_secs) return {rc, std::nullopt};
  return {*was, since};
}

// The datum is taken by value because an override writes into it. Bad overrides, mismatched record
// names and missing messages all throw before the first tracker write, so such a row leaves its
// tracked state alone.
void evaluate_row(const WorkItem& item, const nlohmann::json& rule, RowDatum datum,
                  EvaluationContext& context) {
  const nlohmann::json& direction = rule.at("alert_threshold");
  const AlertPolicy policy = AlertPolicy::of_rule(rule);
  const std::optional<nlohmann::json> override_record = context.find_override(override_key(datum));
  if (is_override(override_record) && context.config.logger->should_log(spdlog::level::debug)) {
    context.config.logger->debug("using override {}", compact_json(*override_record));
  }
  // Has to come before the classification and the AlertResult, which both take their thresholds
  // from the datum.
  const bool override_applied = apply_override_record(direction, override_record, datum);
  const ClearLevels clear = clear_levels(policy, direction, override_record);

  const std::string objid = object_id(item.name, datum);
  // Read ahead of add() and update(), because the previous state, flags and times are needed after
  // those calls have changed the record.
  const std::optional<nlohmann::json> before = context.tracker.find(objid);
  if (before) check_record_names(objid, *before, datum);
  const double now = context.clock();
  // A short dip to normal leaves a problem as it was.
  const DipHold dip = hold_through_dip(
      policy,
      classify_with_hysteresis(direction, datum.measure, datum.warning.get<double>(),
                               datum.critical.get<double>(), clear,
                               before ? previous_rc(*before) : std::nullopt),
      before, now);
  // During a held dip this is the earlier problem's rc, so the message and the tracked state still
  // show the problem while the result carries the normal measure.
  const int rc = dip.rc;
  const std::string state = kStateNames[rc];
  AlertResult result{
      datum.host,    datum.obj,     rc, state_message(rule, rc, datum), now, datum.measure,
      datum.warning, datum.critical};
  const nlohmann::json data{{"alert_hostname", result.alert_hostname},
                            {"alert_object", result.alert_object},
                            {"rc", result.rc},
                            {"rc_text", result.rc_text}};

  bool is_new = false;
  if (!before) {
    try {
      context.tracker.add(objid, state, data);
      is_new = true;
      context.config.logger->info("Tracking new resource {} {}", objid, state);
    } catch (const InvalidValueError&) {
      // Another worker added it in between; it is tracked now, so carry on as with a known object.
    }
  }
  // Runs after a successful add() too, so both paths get `changed` the same way. The duration is
  // read afterwards and so belongs to the state just written.
  const bool changed = context.tracker.update(objid, state, data);
  const double duration = context.tracker.current_duration(objid);

  const Silence* silence =
      context.silences ? context.silences->match(item.name, datum.host, datum.obj) : nullptr;
  DecisionInput input;
  input.rc = rc;
  input.is_new = is_new;
  input.changed = changed;
  // An object without a record counts as previously normal; a record without a `state` does not.
  input.previous_normal = !before || before->value("state", std::string()) == kStateNames[0];
  input.duration = duration;
  input.window = rule.at("alert_duration_secs").get<double>();
  input.flags = before ? episode_flags(*before) : EpisodeFlags{};
  input.silenced = silence != nullptr;
  // The age is how long the previous state had lasted at its last row: changed at 1000 and touched
  // at 1300 gives 300. If either time is missing, the input keeps its default.
  if (before) {
    const auto touched = before->find("last_touched");
    const auto change = before->find("last_change");
    if (touched != before->end() && touched->is_number() && change != before->end() &&
        change->is_number()) {
      input.previous_age = touched->get<double>() - change->get<double>();
    }
  }
  input.cycle = context.cycle_secs;
  const Decision decision = decide(input, policy);
  // The flags in their stored form: present only while true.
  const auto flag = [](bool value) { return value ? nlohmann::json(true) : nlohmann::json(); };
  nlohmann::json fields{{"announced", flag(decision.flags.announced)},
                        {"held", flag(decision.flags.held)},
                        {"close_on_expiry", flag(closes_on_expiry(rule, context.close_on_expiry))}};
  // Written only when there is a dip to store or an old start to clear with null; other rows leave
  // the field out.
  if (dip.normal_since || (before && normal_since(*before))) {
    fields["normal_since"] =
        dip.normal_since ? nlohmann::json(*dip.normal_since) : nlohmann::json();
  }
  // Stored before anything is queued: if this throws, no alert goes out whose flags were not
  // recorded.
  context.tracker.set_fields(objid, fields);
  if (decision.send && decision.reason == DecisionReason::window_missed) {
    context.config.logger->info(
        "Rule {}: problems announced late, their alert window having passed while they were not "
        "evaluated: 1",
        rule_display_name(rule, item.name));
  }

  if (decision.send && decision.reason == DecisionReason::reminder) {
    ++context.config.alert_counters.reminders;
  }
  if (decision.send) {
    log_alert(context.config.logger,
              {item.name, result.alert_hostname, result.alert_object, result.rc,
               reason_name(decision.reason)},
              result.rc_text);
    // With alerts disabled the decision is still logged and stored, but nothing is queued.
    // `alerted` is set before the result is copied, so the metric entry below carries it as well.
    if (context.config.alerts_enabled) {
      result.alerted = true;
      context.config.alert_queue.put(AlertPair{WorkItem{item.name, nullptr}, result});
    }
  } else if (decision.held_back) {
    // Dereferences `silence`, so held_back relies on a silence having matched.
    context.config.silences.note_held(silence->id, objid);
  }
  if (context.config.outputs.active()) {
    // The previous state comes from `before`, as the tracker already holds the new one.
    const RowFacts facts{before ? before->value("state", std::string()) : std::string(),
                         duration,
                         input.window,
                         decision.flags.announced,
                         silence != nullptr,
                         decision.send,
                         decision.reason};
    if (auto notice = row_notice(item.name, rule_display_name(rule, item.name), result, facts)) {
      context.config.outputs.publish({std::move(*notice)});
    }
  }
  const RowOutcome outcome{rc, is_new, changed, decision.send, decision.held_back, decision.reason};
  if (context.history && worth_keeping(outcome)) {
    // A failed append comes back as a value and is only logged, so the row still reaches the
    // metric queue.
    const std::optional<std::string> error = context.history->append(
        {row_history_entry(objid, result, thresholds_source(override_applied, override_key(datum)),
                           before ? before->value("state", std::string()) : std::string(), state,
                           outcome, policy, silence ? silence->id : std::string())});
    if (error) context.config.logger->warn("Could not keep the decision history: {}", *error);
  }
  // Reached whether or not an alert was sent. This is the last use of the result, so it can be
  // moved.
  context.config.metric_queue.put(AlertPair{WorkItem{item.name, nullptr}, std::move(result)});
  // Counted last, so a row that threw on the way is not included.
  ++context.config.rows_evaluated;
}

}  // namespace kelpwarden
