/*
 * Writes names with ':' and '\' escaped, and reads such text back in two ways: one reports what is
 * wrong with it, the other returns the two names or nothing.
 */
#include "core/key_names.h"

namespace kelpwarden {

void append_key_part(std::string& out, std::string_view name) {
  for (const char c : name) {
    if (c == ':' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
}

std::string escape_key_part(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  append_key_part(out, name);
  return out;
}

KeyPartsReading read_key_parts(std::string_view escaped) {
  KeyPartsReading reading;
  for (std::size_t i = 0; i < escaped.size(); ++i) {
    if (escaped[i] == ':') {
      ++reading.separators;
    } else if (escaped[i] == '\\') {
      if (i + 1 < escaped.size() && (escaped[i + 1] == ':' || escaped[i + 1] == '\\')) {
        // Skips the escaped character, so an escaped ':' is not counted as a separator.
        ++i;
      } else if (!reading.bad_escape) {
        // Only the first bad escape is kept, by its offset; a backslash at the very end is one
        // too.
        reading.bad_escape = i;
      }
    }
  }
  return reading;
}

std::optional<std::pair<std::string, std::string>> split_host_object(std::string_view escaped) {
  std::pair<std::string, std::string> parts;
  // Also records whether the separator has been seen: a second one fails, as does never reaching
  // the second part. Either part may be empty.
  std::string* into = &parts.first;
  for (std::size_t i = 0; i < escaped.size(); ++i) {
    const char c = escaped[i];
    if (c == ':') {
      if (into == &parts.second) return std::nullopt;
      into = &parts.second;
    } else if (c == '\\') {
      if (i + 1 == escaped.size() || (escaped[i + 1] != ':' && escaped[i + 1] != '\\')) {
        return std::nullopt;
      }
      into->push_back(escaped[++i]);
    } else {
      into->push_back(c);
    }
  }
  if (into != &parts.second) return std::nullopt;
  return parts;
}

}  // namespace kelpwarden
