/*
 * Compares two configurations one level deep and decides which differences a running daemon can
 * take up. The names built by the first function are the strings the second looks up, so a change
 * to their form must be made in both. Neither keeps state between calls, apart from a constant
 * table.
 */
#include "daemon/config_reload.h"

#include <algorithm>
#include <set>

namespace kelpwarden {

std::vector<std::string> changed_settings(const nlohmann::json& before,
                                          const nlohmann::json& after) {
  std::vector<std::string> changed;
  // The union of both sides' names finds additions and removals alike, and the set gives each name
  // once, in sorted order.
  std::set<std::string> sections;
  for (const auto& [name, value] : before.items()) sections.insert(name);
  for (const auto& [name, value] : after.items()) sections.insert(name);
  for (const std::string& name : sections) {
    const auto old_section = before.find(name);
    const auto new_section = after.find(name);
    if (old_section == before.end() || new_section == after.end() || !old_section->is_object() ||
        !new_section->is_object()) {
      // The missing cases come first because an end iterator must not be dereferenced.
      if (old_section == before.end() || new_section == after.end() ||
          *old_section != *new_section) {
        changed.push_back(name);
      }
      continue;
    }
    std::set<std::string> keys;
    for (const auto& [key, value] : old_section->items()) keys.insert(key);
    for (const auto& [key, value] : new_section->items()) keys.insert(key);
    for (const std::string& key : keys) {
      const auto old_value = old_section->find(key);
      const auto new_value = new_section->find(key);
      // Values compare whole, so a change deep inside a nested object still reports just
      // "section.key".
      if (old_value == old_section->end() || new_value == new_section->end() ||
          *old_value != *new_value) {
        changed.push_back(name + "." + key);
      }
    }
  }
  return changed;
}

bool taken_at_run_time(const std::string& setting) {
  static const std::set<std::string> taken{"tuning.cycle_secs",
                                           "tuning.failed_query_cycles",
                                           "tuning.query_deadline_secs",
                                           "tuning.max_response_mb",
                                           "tuning.close_on_expiry",
                                           "timestream.region",
                                           "http",
                                           "http.listen",
                                           "alerting.host",
                                           "alerting.ssl_cert",
                                           "alerting.ssl_key",
                                           "metrics",
                                           "sources"};
  // Every key of these sections: their owners connect anew.
  for (const char* section :
       {"metrics.", "check_store.", "state_store.", "http.", "sources."}) {
    // Matches only at position 0: "http.listen" passes, while a bare "http", reported when the
    // whole section comes or goes, needs its own entry in the table.
    if (setting.rfind(section, 0) == 0) return true;
  }
  return taken.count(setting) != 0;
}

}  // namespace kelpwarden
