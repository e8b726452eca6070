#pragma once

#include <nlohmann/json.hpp>

#include <string>

namespace kelpwarden {

// Compact JSON text for log lines; bytes that are not UTF-8 are shown as U+FFFD instead of failing.
inline std::string compact_json(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace kelpwarden
