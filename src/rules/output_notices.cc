/*
 * Turns one evaluated row, or the stored record of a removed state, into the notice that outputs
 * receive, or into nothing. evaluate_page passes row_notice what the state update returned and
 * publishes the notices a page at a time. A removed state has no row, so its notice is rebuilt
 * from the record's JSON and the object id. Nothing is kept between calls.
 */
#include "rules/output_notices.h"

#include <nlohmann/json.hpp>

#include "core/key_names.h"
#include "rules/row_evaluation.h"

namespace kelpwarden {
namespace {

// The reason as receivers match on it: one word each, stable.
const char* reason_code(DecisionReason reason) {
  switch (reason) {
    case DecisionReason::first_sighting:
      return "first_sighting";
    case DecisionReason::window:
      return "window";
    case DecisionReason::recovery:
      return "recovery";
    case DecisionReason::silence_ended:
      return "silence_ended";
    case DecisionReason::no_data:
      return "no_data";
    case DecisionReason::window_missed:
      return "window_missed";
    case DecisionReason::reminder:
      return "reminder";
    // With no default label, a compiler that checks enum switches can point out a reason added
    // later without a word here.
    case DecisionReason::none:
      break;
  }
  return "";
}

}  // namespace

std::optional<OutputNotice> row_notice(const std::string& rule_key, const std::string& rule_name,
                                       const AlertResult& result, const RowFacts& facts) {
  OutputNotice notice;
  const int rc = result.rc;
  // Set only when the severity differs, so an unchanged state leaves previous_rc empty.
  if (const std::optional<int> before = state_rc(facts.previous_state); before && *before != rc) {
    notice.previous_rc = *before;
  }
  notice.packet = facts.send;
  if (facts.send) notice.reason = reason_code(facts.reason);
  // The window must be exceeded, not just reached: with a window of 300, a duration of 300 fires
  // only if already announced.
  notice.firing =
      rc > RC_NORMAL && !facts.silenced && (facts.duration > facts.window || facts.announced);
  // Runs before rule, result and since are filled in, so ends_or_fires sees their defaults here.
  if (!ends_or_fires(notice) && !notice.packet) return std::nullopt;
  notice.rule = rule_key;
  notice.rule_name = rule_name;
  notice.result = result;
  // A row evaluated at 1000 with a duration of 120 gives 880.
  notice.since = result.evaluated_at - facts.duration;
  return notice;
}

std::optional<OutputNotice> removed_state_notice(std::string_view objid,
                                                 const std::string& record_text, double now,
                                                 const std::optional<std::string>& rule_name) {
  nlohmann::json record;
  try {
    record = nlohmann::json::parse(record_text);
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
  if (!record.is_object()) return std::nullopt;
  const auto state = record.find("state");
  const auto data = record.find("data");
  // The type checks come first because get_ref throws on a value of another type.
  if (state == record.end() || !state->is_string() || data == record.end() || !data->is_object()) {
    return std::nullopt;
  }
  const std::optional<int> rc = state_rc(state->get_ref<const std::string&>());
  const auto host = data->find("alert_hostname");
  const auto object = data->find("alert_object");
  if (!rc || *rc == RC_NORMAL || host == data->end() || !host->is_string() ||
      object == data->end() || !object->is_string()) {
    return std::nullopt;
  }
  // The id is "<rule key>:<host>:<object>", host and object escaped (or, in a state kept from
  // before such names were escaped, as they are): the rule is what comes before them.
  const std::string& host_name = host->get_ref<const std::string&>();
  const std::string& object_name = object->get_ref<const std::string&>();
  std::string escaped = ":";
  append_key_part(escaped, host_name);
  escaped.push_back(':');
  append_key_part(escaped, object_name);
  std::optional<std::size_t> rule_end;
  // Matching from the end allows colons inside any part. For "load:db1:cpu", the suffix ":db1:cpu"
  // takes 8 of 12 characters, leaving "load".
  for (const std::string& suffix : {escaped, ":" + host_name + ":" + object_name}) {
    // The strict size comparison keeps the subtraction from wrapping and refuses an empty rule
    // key.
    if (objid.size() > suffix.size() && objid.substr(objid.size() - suffix.size()) == suffix) {
      rule_end = objid.size() - suffix.size();
      break;
    }
  }
  if (!rule_end) return std::nullopt;
  OutputNotice notice;
  notice.rule = std::string(objid.substr(0, *rule_end));
  notice.rule_name = rule_name.value_or(notice.rule);
  notice.result.alert_hostname = host->get<std::string>();
  notice.result.alert_object = object->get<std::string>();
  notice.result.rc = RC_NORMAL;
  notice.result.rc_text = data->value("rc_text", std::string());
  notice.result.evaluated_at = now;
  // Never RC_NORMAL after the check above, so the notice shows a change from problem to normal.
  notice.previous_rc = *rc;
  notice.gone = true;
  notice.since = now;
  return notice;
}

}  // namespace kelpwarden
