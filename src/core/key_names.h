#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace kelpwarden {

// Host and object names inside key names. Key names join their parts with ':', and hosts and
// objects may hold ':' themselves (host:port instances, IPv6 addresses), so inside a name a ':' is
// written "\:" and a backslash "\\"; names without either keep their form. Every (host, object)
// pair thus has a key of its own: mhst:10.0.0.1\:9100:cpu0 is host 10.0.0.1:9100 with object cpu0,
// mhst:10.0.0.1:9100\:cpu0 host 10.0.0.1 with object 9100:cpu0.

// The name as a part of a key name.
std::string escape_key_part(std::string_view name);
// Appends escape_key_part(name) to `out`.
void append_key_part(std::string& out, std::string_view name);

// How an escaped "host:object" text reads.
struct KeyPartsReading {
  std::size_t separators = 0;             // ':' not escaped
  std::optional<std::size_t> bad_escape;  // where a backslash escapes neither ':' nor '\'
};
KeyPartsReading read_key_parts(std::string_view escaped);

// The host and object of an escaped "host:object" text with exactly one unescaped ':' and only
// the two escapes; nothing otherwise.
std::optional<std::pair<std::string, std::string>> split_host_object(std::string_view escaped);

}  // namespace kelpwarden
