#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace kelpwarden {

// Reads decimal integer text as operators write it in environment variables: optional blanks
// around, an optional sign, digits with single underscores allowed between two digits
// (" -1_000 " reads as -1000). Nothing when the text is not such an integer or does not fit
// in 64 bits.
std::optional<std::int64_t> parse_int_text(std::string_view text);
// The same, except that an integer beyond 64 bits reads as the nearest 64-bit value.
std::optional<std::int64_t> parse_int_text_saturating(std::string_view text);

}  // namespace kelpwarden
