/*
 * Parses signed decimal text into 64 bits for two callers that differ only on overflow: one
 * returns nothing, the other the nearest limit.
 */
#include "core/int_text.h"

#include <limits>

#include "core/ascii.h"

namespace kelpwarden {

namespace {

std::optional<std::int64_t> parse(std::string_view text, bool saturate) {
  text = trim_ascii_blanks(text);

  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  // Turns away a lone sign and underscores at either end, so the loop need only look for doubled
  // ones.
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
    // Division rounds towards zero, giving the smallest value that can still take this digit. At
    // -922337203685477580, an 8 fits and reaches kMin exactly, but a 9 does not.
    if (value < (kMin + digit) / 10) {
      if (!saturate) return std::nullopt;
      value = kMin;  // stays there; the rest is only checked to be digits
      previous = c;
      continue;
    }
    value = value * 10 - digit;
    previous = c;
  }
  if (negative) return value;
  // kMin has no positive counterpart, so negating it would overflow.
  if (value == kMin) {
    if (!saturate) return std::nullopt;
    return std::numeric_limits<std::int64_t>::max();
  }
  return -value;
}

}  // namespace

std::optional<std::int64_t> parse_int_text(std::string_view text) {
  return parse(text, false);
}

std::optional<std::int64_t> parse_int_text_saturating(std::string_view text) {
  return parse(text, true);
}

}  // namespace kelpwarden
