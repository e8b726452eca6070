#include "core/int_text.h"

#include <limits>

#include "core/ascii.h"

namespace kelpwarden {

std::optional<std::int64_t> parse_int_text(std::string_view text) {
  text = trim_ascii_blanks(text);

  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty() || !is_ascii_digit(text.front()) || !is_ascii_digit(text.back()))
    return std::nullopt;

  // Accumulate as a negative number so that the most negative value fits too.
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  std::int64_t value = 0;
  char previous = '\0';
  for (char c : text) {
    if (c == '_') {
      if (previous == '_') return std::nullopt;
      previous = c;
      continue;
    }
    if (!is_ascii_digit(c)) return std::nullopt;
    const int digit = c - '0';
    if (value < (kMin + digit) / 10) return std::nullopt;
    value = value * 10 - digit;
    previous = c;
  }
  if (negative) return value;
  if (value == kMin) return std::nullopt;
  return -value;
}

}  // namespace kelpwarden
