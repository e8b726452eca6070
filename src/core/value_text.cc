/*
 * Writes doubles and JSON scalars as text. Every double goes through std::to_chars in scientific
 * form, which from_scientific takes apart into digits and a point position. double_text then lays
 * those out as plain or exponent notation, and value_text picks the form by JSON type.
 */
#include "core/value_text.h"

#include <charconv>
#include <cmath>
#include <stdexcept>

namespace kelpwarden {
namespace {

// Splits to_chars' scientific output "d.ddde+XX" into digits and decimal point position.
DecimalDigits from_scientific(std::string_view text) {
  DecimalDigits result;
  const std::size_t e = text.find('e');
  for (char c : text.substr(0, e)) {
    if (c != '.') result.digits.push_back(c);
  }
  int exponent = 0;
  std::string_view exponent_text = text.substr(e + 1);
  // std::from_chars does not accept a leading plus sign.
  if (!exponent_text.empty() && exponent_text.front() == '+') exponent_text.remove_prefix(1);
  std::from_chars(exponent_text.data(), exponent_text.data() + exponent_text.size(), exponent);
  // The point moves from after the first digit to before it: "1.5e+16" gives digits "15" and decpt
  // 17, that is 0.15 × 10^17.
  result.decpt = exponent + 1;
  return result;
}

}  // namespace

DecimalDigits shortest_digits(double value) {
  // The shortest form has at most 17 digits besides the point and exponent, so it always fits.
  char buffer[64];
  const auto end =
      std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  return from_scientific(std::string_view(buffer, end.ptr - buffer));
}

std::string double_to_chars(double value, std::chars_format format, int precision) {
  // Room for 309 integer digits, the point, the precision's digits and an exponent.
  std::string buffer(static_cast<std::size_t>(precision) + 400, '\0');
  const auto end =
      std::to_chars(buffer.data(), buffer.data() + buffer.size(), value, format, precision);
  buffer.resize(static_cast<std::size_t>(end.ptr - buffer.data()));
  return buffer;
}

DecimalDigits significant_digits(double value, int count) {
  // Scientific precision counts only the digits after the point, hence one less: 0.0125 with count
  // 3 is "1.25e-02", giving "125" and decpt -1.
  return from_scientific(double_to_chars(value, std::chars_format::scientific, count - 1));
}

std::string double_text(double value) {
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  // signbit also sees the sign of negative zero, which prints as "-0.0". The digits are taken from
  // the magnitude, since from_scientific would keep a minus sign among them.
  std::string out = std::signbit(value) ? "-" : "";
  const auto [digits, decpt] = shortest_digits(std::fabs(value));
  const int length = static_cast<int>(digits.size());
  // decpt is one more than the decimal exponent. 0.0001 has decpt -3 and gets three zeros after
  // the point; 0.00001 has -4 and becomes 1e-05. At the upper end 1e15 has 16 and stays plain,
  // while 1e16 has 17.
  if (decpt > -4 && decpt <= 16) {
    if (decpt <= 0) {
      out += "0." + std::string(static_cast<std::size_t>(-decpt), '0') + digits;
    } else if (decpt >= length) {
      out += digits + std::string(static_cast<std::size_t>(decpt - length), '0') + ".0";
    } else {
      out += digits.substr(0, static_cast<std::size_t>(decpt)) + "." +
             digits.substr(static_cast<std::size_t>(decpt));
    }
    return out;
  }
  out += digits.substr(0, 1);
  if (length > 1) out += "." + digits.substr(1);
  const int exponent = decpt - 1;
  char exponent_text[16];
  std::snprintf(exponent_text, sizeof exponent_text, "e%c%02d", exponent < 0 ? '-' : '+',
                std::abs(exponent));
  return out + exponent_text;
}

std::string value_text(const nlohmann::json& value) {
  // The stored JSON type decides, not the numeric value: 80 gives "80" but 80.0 gives "80.0".
  switch (value.type()) {
    case nlohmann::json::value_t::string:
      return value.get_ref<const std::string&>();
    case nlohmann::json::value_t::number_integer:
      return std::to_string(value.get<std::int64_t>());
    case nlohmann::json::value_t::number_unsigned:
      return std::to_string(value.get<std::uint64_t>());
    case nlohmann::json::value_t::number_float:
      return double_text(value.get<double>());
    case nlohmann::json::value_t::boolean:
      return value.get<bool>() ? "True" : "False";
    default:
      throw std::invalid_argument(std::string("a value of kind ") + value.type_name() +
                                  " has no text form");
  }
}

}  // namespace kelpwarden
