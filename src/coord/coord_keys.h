#pragma once

#include <string>
#include <string_view>

namespace kelpwarden {

// The names under which the daemons share their rules, in the state store beside the tracked
// states: the instance registry and a lease per rule, all in one family that no object id, rule or
// decision history begins with, so that whatever walks the states (the expiry of removed rules,
// listings) can leave them out. Each is a single key, so a script on one never spans hash slots.
inline constexpr std::string_view kCoordinationFamily = "kelpwarden-coord:";

inline std::string registry_key_name() {
  return std::string(kCoordinationFamily) + "instances";
}

inline std::string lease_key_name(std::string_view rule) {
  std::string name(kCoordinationFamily);
  name.append("lease:").append(rule);
  return name;
}

// Whether a listed name of the state store is one of the names above.
inline bool is_coordination_name(std::string_view name) {
  return name.substr(0, kCoordinationFamily.size()) == kCoordinationFamily;
}

}  // namespace kelpwarden
