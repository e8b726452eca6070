#pragma once

#include <string>
#include <string_view>

namespace kelpwarden {

// True when the bytes are well-formed UTF-8 (no overlong forms, surrogates or values past U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// The bytes with every byte that is not printable ASCII written as \xNN, for log lines that must
// show a name that may not be text.
std::string escape_bytes(std::string_view bytes);

}  // namespace kelpwarden
