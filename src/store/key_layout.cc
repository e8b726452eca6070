/*
 * Joins a prefix and a name into a full key, and strips the prefix again by skipping as many
 * colon-separated pieces as it has. That number is computed once, at construction. glob_escape
 * stands apart and works on plain text.
 */
#include "store/key_layout.h"

#include <algorithm>

namespace kelpwarden {

KeyLayout::KeyLayout(std::string prefix)
    : prefix_(std::move(prefix)),
      prefix_len_(static_cast<std::size_t>(std::count(prefix_.begin(), prefix_.end(), kSeparator)) +
                  1) {}

std::string KeyLayout::full_key(std::string_view name) const {
  std::string key;
  key.reserve(prefix_.size() + 1 + name.size());
  key.append(prefix_).push_back(kSeparator);
  key.append(name);
  return key;
}

std::string KeyLayout::listed_name(std::string_view full_key) const {
  std::size_t start = 0;
  // With prefix "a:b", prefix_len_ is 2, so "a:b:x:y" gives "x:y"; a key with too few colons gives
  // an empty string.
  for (std::size_t dropped = 0; dropped < prefix_len_; ++dropped) {
    const std::size_t colon = full_key.find(kSeparator, start);
    if (colon == std::string_view::npos) return {};
    start = colon + 1;
  }
  return std::string(full_key.substr(start));
}

std::string glob_escape(std::string_view text) {
  std::string escaped;
  escaped.reserve(text.size());
  for (const char c : text) {
    if (c == '*' || c == '?' || c == '[' || c == ']' || c == '\\') escaped += '\\';
    escaped += c;
  }
  return escaped;
}

std::string KeyLayout::listing_run(std::string_view name) const {
  std::string run = full_key(name);
  run.push_back(kSeparator);
  return run;
}

}  // namespace kelpwarden
