/*
 * Turns one state id and its stored JSON record into a row for display. A record lacking a numeric
 * time or a string state gets a problem text and no further fields. Otherwise times become ages
 * relative to the caller's now, and the host and object found in the data serve to cut the rule
 * out of the id.
 */
#include "state/state_rows.h"

#include "core/key_names.h"

namespace kelpwarden {
namespace {

std::string text_field(const nlohmann::json& object, const char* key) {
  const auto value = object.find(key);
  return value != object.end() && value->is_string() ? value->get<std::string>() : std::string();
}

}  // namespace

StateRow read_state_row(const std::string& id, const nlohmann::json& record, double now) {
  StateRow row;
  row.id = id;
  row.rule = id;
  if (!record.is_object() || !record.contains("last_change") ||
      !record["last_change"].is_number() || !record.contains("last_touched") ||
      !record["last_touched"].is_number() || !record.contains("state") ||
      !record["state"].is_string()) {
    row.problem = "not a state record";
    return row;
  }
  row.state = record["state"].get<std::string>();
  row.held = now - record["last_change"].get<double>();
  row.idle = now - record["last_touched"].get<double>();
  // A mark left on a state that is itself normal is ignored.
  if (const auto since = record.find("normal_since");
      since != record.end() && since->is_number() && row.state != "normal") {
    row.normal_since = since->get<double>();
  }
  const nlohmann::json& data = record.contains("data") ? record["data"] : nlohmann::json();
  if (data.is_object()) {
    row.host = text_field(data, "alert_hostname");
    row.object = text_field(data, "alert_object");
    row.text = text_field(data, "rc_text");
  }
  // The host and object escaped as in every state id, or joined as they are (the daemon's own
  // states, and those kept from before such names were escaped).
  std::string escaped = ":";
  append_key_part(escaped, row.host);
  escaped.push_back(':');
  append_key_part(escaped, row.object);
  for (const std::string& suffix : {escaped, ":" + row.host + ":" + row.object}) {
    // The strict size test keeps the subtraction from wrapping and the rule from being empty. With
    // host web1 and object avg, load:web1:avg loses ":web1:avg" and leaves load; with no host or
    // no match, the whole id stays the rule.
    if (!row.host.empty() && id.size() > suffix.size() &&
        id.compare(id.size() - suffix.size(), suffix.size(), suffix) == 0) {
      row.rule = id.substr(0, id.size() - suffix.size());
      break;
    }
  }
  return row;
}

}  // namespace kelpwarden
