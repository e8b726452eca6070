#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace kelpwarden {

// What differs between two configurations, as "section.key" (a key added, removed or changed) or
// "section" (a section added or removed, or one that is not an object), sorted by section and
// key.
std::vector<std::string> changed_settings(const nlohmann::json& before,
                                          const nlohmann::json& after);

// Whether a running daemon takes a change of this setting (as changed_settings names it) at once;
// the others take effect at the next start.
bool taken_at_run_time(const std::string& setting);

}  // namespace kelpwarden
