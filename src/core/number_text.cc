/*
 * Turns text into a double by copying only the characters its own grammar accepts into a plain
 * string and handing that string to strtod. The sign and the words for infinity and nan are
 * settled first, so strtod meets no leading sign, hexadecimal form or underscore. All digit runs
 * advance one shared position, which must reach the end of the text for the number to count.
 */
#include "core/number_text.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>

#include "core/ascii.h"

namespace kelpwarden {
namespace {

bool equals_ignoring_case(std::string_view text, std::string_view word) {
  if (text.size() != word.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Only `text` is folded, so `word` has to be given in lower case.
    if (std::tolower(static_cast<unsigned char>(text[i])) != word[i]) return false;
  }
  return true;
}

// Copies a run of digits with single underscores between digits; the count of digits read.
std::size_t copy_digits(std::string_view text, std::size_t& pos, std::string& out) {
  // Counting anew in each call keeps an underscore from opening a run: 1_000 gives 1000, while _5,
  // 1._5 and 1__0 stop at an underscore and the caller refuses them.
  std::size_t count = 0;
  while (pos < text.size()) {
    if (is_ascii_digit(text[pos])) {
      out.push_back(text[pos++]);
      ++count;
    } else if (text[pos] == '_' && count > 0 && pos + 1 < text.size() &&
               is_ascii_digit(text[pos + 1])) {
      ++pos;
    } else {
      break;
    }
  }
  return count;
}

}  // namespace

std::optional<double> parse_number_text(std::string_view text) {
  text = trim_ascii_blanks(text);

  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  const double sign = negative ? -1.0 : 1.0;
  if (equals_ignoring_case(text, "inf") || equals_ignoring_case(text, "infinity")) {
    return sign * std::numeric_limits<double>::infinity();
  }
  if (equals_ignoring_case(text, "nan")) return std::copysign(std::nan(""), sign);

  std::string cleaned;
  std::size_t pos = 0;
  std::size_t digits = copy_digits(text, pos, cleaned);
  if (pos < text.size() && text[pos] == '.') {
    cleaned.push_back(text[pos++]);
    digits += copy_digits(text, pos, cleaned);
  }
  // The count covers both sides of the point, so .5 and 5. pass but a lone point does not.
  if (digits == 0) return std::nullopt;
  if (pos < text.size() && (text[pos] == 'e' || text[pos] == 'E')) {
    cleaned.push_back('e');
    ++pos;
    if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) cleaned.push_back(text[pos++]);
    if (copy_digits(text, pos, cleaned) == 0) return std::nullopt;
  }
  if (pos != text.size()) return std::nullopt;

  // strtod rounds correctly; overflow gives infinity and underflow zero, as wanted.
  errno = 0;
  const double magnitude = std::strtod(cleaned.c_str(), nullptr);
  return sign * magnitude;
}

}  // namespace kelpwarden
