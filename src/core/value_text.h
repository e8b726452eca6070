#pragma once

#include <nlohmann/json.hpp>

#include <charconv>
#include <string>

namespace kelpwarden {

// The decimal digits of a finite, non-negative double and the position of its decimal point:
// value = 0.DIGITS × 10^decpt. Zero gives "0" with decpt 1.
struct DecimalDigits {
  std::string digits;
  int decpt;
};

// to_chars of a double in the given format with a precision, as text (exact, half to even).
std::string double_to_chars(double value, std::chars_format format, int precision);

// The fewest digits that read back as the same double.
DecimalDigits shortest_digits(double value);
// Exactly `count` significant digits (count >= 1), rounded half to even on the exact value.
DecimalDigits significant_digits(double value, int count);

// The shortest text that reads back as the same double: plain with at least one digit after the
// point for decimal exponents -4 to 15 (80.0, 0.0001), else with an exponent of at least two
// digits (1e-05, 1.5e+16); inf, -inf and nan.
std::string double_text(double value);

// The default text of a value: text unchanged, integers in decimal, doubles as double_text,
// booleans True and False. Null, arrays and objects have none: std::invalid_argument.
std::string value_text(const nlohmann::json& value);

}  // namespace kelpwarden
