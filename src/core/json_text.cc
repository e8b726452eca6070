/*
 * Guards JSON from outside against excessive depth and turns values into bounded text for logs and
 * errors. The depth check comes before any recursive printing, and both message functions go
 * through the compact form.
 */
#include "core/json_text.h"

#include <fmt/format.h>

#include <stdexcept>
#include <utility>
#include <vector>

namespace kelpwarden {

// Containers wait on a heap-allocated list with their depth, the outermost being 1. Scalars add no
// level: [[1]] is 2 deep, so it passes a limit of 2 and exceeds a limit of 1.
bool nested_deeper_than(const nlohmann::json& value, std::size_t limit) {
  std::vector<std::pair<const nlohmann::json*, std::size_t>> pending{{&value, 1}};
  while (!pending.empty()) {
    // Copied out, because pop_back destroys the entry.
    const auto [node, depth] = pending.back();
    pending.pop_back();
    if (!node->is_structured()) continue;
    if (depth > limit) return true;
    for (const nlohmann::json& child : *node) pending.emplace_back(&child, depth + 1);
  }
  return false;
}

nlohmann::json parse_record(std::string_view text) {
  // The parser itself keeps its own stack, so any depth parses; the limit guards what follows.
  nlohmann::json value = nlohmann::json::parse(text);
  if (nested_deeper_than(value)) {
    throw std::length_error(
        fmt::format("the value is nested deeper than {} levels", kMaxJsonDepth));
  }
  return value;
}

void append_json_string(std::string& out, std::string_view text) {
  // Most names are plain printable ASCII: written as they are, with nothing to escape.
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte >= 0x7f || c == '"' || c == '\\') {
      // Nothing has been appended yet, so the library writes the whole string; if it throws on bad
      // UTF-8, `out` is unchanged.
      out += nlohmann::json(text).dump();
      return;
    }
  }
  out += '"';
  out.append(text);
  out += '"';
}

std::string compact_json(const nlohmann::json& value) {
  if (nested_deeper_than(value)) {
    return fmt::format("<JSON nested deeper than {} levels>", kMaxJsonDepth);
  }
  // The replace handler keeps dump() from throwing on bytes that are not UTF-8.
  std::string text = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  constexpr std::size_t kLongest = 4096;
  if (text.size() > kLongest) {
    const std::size_t total = text.size();
    text.resize(kLongest);
    text += fmt::format("... ({} characters)", total);
  }
  return text;
}

std::string value_for_message(const nlohmann::json& value) {
  if (value.is_array()) return fmt::format("an array of {} items", value.size());
  if (value.is_object()) return fmt::format("an object of {} keys", value.size());
  if (value.is_string()) {
    const std::string& text = value.get_ref<const std::string&>();
    constexpr std::size_t kLongest = 80;
    if (text.size() <= kLongest) return compact_json(value);
    // Cutting before quoting keeps the closing quote. A cut through a multi-byte character leaves
    // a broken sequence, which compact_json replaces rather than rejects.
    return compact_json(nlohmann::json(text.substr(0, kLongest))) +
           fmt::format(" (cut from {} characters)", text.size());
  }
  return compact_json(value);
}

}  // namespace kelpwarden
