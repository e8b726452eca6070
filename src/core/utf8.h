#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kelpwarden {

// True when the bytes are well-formed UTF-8 (no overlong forms, surrogates or values past
// U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// Number of code points in well-formed UTF-8 text (each lead byte counts once).
std::size_t count_code_points(std::string_view text);

// The first `count` code points of UTF-8 text.
std::string_view first_code_points(std::string_view text, std::size_t count);

// The UTF-8 encoding of one code point (at most U+10FFFF).
std::string encode_code_point(char32_t code_point);

// Stands in for text that was not UTF-8 in an answer (U+FDD0, a noncharacter, never sent as data).
inline constexpr std::string_view kUnreadableTextMark = "\xEF\xB7\x90";

// JSON text whose strings hold bytes that are not UTF-8 or lone surrogate escapes (\ud800), with
// each such byte or escape replaced by kUnreadableTextMark, so that the rest can be parsed and the
// values concerned recognised; nothing when there was nothing to replace.
std::optional<std::string> mark_unreadable_text(std::string_view json_text);

// The bytes with every byte that is not printable ASCII written as \xNN, for log lines that must
// show a name that may not be text.
std::string escape_bytes(std::string_view bytes);

}  // namespace kelpwarden
