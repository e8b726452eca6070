#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <string>
#include <string_view>

namespace kelpwarden {

// Records from outside deeper than this are refused before anything walks them: printing, copying
// and comparing a JSON value recurse once per level, and a value nested 100,000 deep would
// exhaust the stack.
inline constexpr std::size_t kMaxJsonDepth = 64;

// True when `value` has containers nested more than `limit` deep; walks without recursion.
bool nested_deeper_than(const nlohmann::json& value, std::size_t limit = kMaxJsonDepth);

// Parses a record read from outside: JSON text nested no deeper than kMaxJsonDepth. Throws
// nlohmann::json::exception for text that is not JSON, and std::length_error naming the limit.
nlohmann::json parse_record(std::string_view text);

// Appends `text` as a JSON string, byte for byte as nlohmann's dump() writes it. Throws
// nlohmann::json::exception for text that is not UTF-8.
void append_json_string(std::string& out, std::string_view text);

// Compact JSON text for log lines; bytes that are not UTF-8 are shown as U+FFFD instead of failing.
// A value nested too deep is named, not printed, and long text is cut at 4096 characters.
std::string compact_json(const nlohmann::json& value);

// A value as an error message shows it: numbers, booleans and null as written, text quoted and
// cut at 80 characters, arrays and objects by their kind and size, never their content.
std::string value_for_message(const nlohmann::json& value);

}  // namespace kelpwarden
