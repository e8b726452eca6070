/*
 * Prints JSON values, texts and doubles in a small format language. A format is first parsed into
 * a Spec, then a formatter for the value's kind refuses the options that do not suit it and builds
 * the text. Numbers are taken apart into sign, prefix, integer digits and the rest, and are put
 * together again in one place, where grouping and padding are applied. Integers with a
 * floating-point type take the path of doubles. An empty format bypasses the parser and gives the
 * default text.
 */
#include "rules/value_format.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <optional>

#include "core/utf8.h"
#include "core/value_text.h"

namespace kelpwarden {
namespace {

// The parsed format. '\0' and empty optionals mean "not given", which lets each formatter refuse
// an option that was written and choose its own default for one that was not.
struct Spec {
  std::string fill = " ";  // one code point
  bool fill_given = false;
  char align = '\0';
  char sign = '\0';
  bool no_negative_zero = false;
  bool alternate = false;
  bool zero = false;
  std::optional<std::size_t> width;
  char grouping = '\0';
  std::optional<std::size_t> precision;
  char type = '\0';
};

// The types that print a number as a double.
bool is_float_type(char type) {
  // 'n' is left out on purpose: with it an integer stays an integer, and format_double accepts it
  // by a test of its own.
  return type != '\0' && std::string_view("eEfFgG%").find(type) != std::string_view::npos;
}

bool is_align(char c) {
  return c == '<' || c == '>' || c == '=' || c == '^';
}

// Takes the length from the lead byte, so `text` must not be empty: 0xC3, the first byte of a
// two-byte letter, gives 2. A sequence cut off by the end of the text is clamped to the bytes that
// are there.
std::size_t code_point_length(std::string_view text) {
  const auto lead = static_cast<unsigned char>(text[0]);
  std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
  return std::min(length, text.size());
}

// Reads digits at `pos` and moves past them; without a digit it returns nothing and leaves `pos`
// alone. The value sticks at 4097, one above the maximum, so a long run of digits cannot overflow:
// "99999" goes 9, 99, 999, 4097, 4097. The loop still consumes the whole run, which lets the error
// quote it in full.
std::optional<std::size_t> read_integer(std::string_view text, std::size_t& pos) {
  const std::size_t start = pos;
  std::size_t value = 0;
  while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
    value =
        std::min(value * 10 + static_cast<std::size_t>(text[pos] - '0'), kMaxFormattedBytes + 1);
    ++pos;
  }
  if (value > kMaxFormattedBytes) {
    throw TemplateError(fmt::format(
        "the width or precision {} is above {}, the longest text a template may produce",
        text.substr(start, pos - start), kMaxFormattedBytes));
  }
  if (pos == start) return std::nullopt;
  return value;
}

std::string type_name(char type) {
  return type == '\0' ? "" : std::string(1, type);
}

// Reads the parts in their fixed order, each step moving `pos` past what it recognised. A part out
// of order is therefore left over and fails at the check for remaining characters or as an unknown
// type.
Spec parse_spec(std::string_view text) {
  Spec spec;
  std::size_t pos = 0;
  if (!text.empty()) {
    const std::size_t first = code_point_length(text);
    // The character after the first one is examined before the first itself, so an alignment sign
    // can serve as the fill: "<<5" fills with '<', while in "<5" the second character is no
    // alignment and '<' is the alignment. The fill may take several bytes, hence the code point
    // length.
    if (text.size() > first && is_align(text[first])) {
      spec.fill = std::string(text.substr(0, first));
      spec.fill_given = true;
      spec.align = text[first];
      pos = first + 1;
    } else if (is_align(text[0])) {
      spec.align = text[0];
      pos = 1;
    }
  }
  if (pos < text.size() && (text[pos] == '+' || text[pos] == '-' || text[pos] == ' ')) {
    spec.sign = text[pos++];
  }
  if (pos < text.size() && text[pos] == 'z') {
    spec.no_negative_zero = true;
    ++pos;
  }
  if (pos < text.size() && text[pos] == '#') {
    spec.alternate = true;
    ++pos;
  }
  // After an explicit fill the '0' is just the first digit of the width: "*>08" pads with '*' to
  // 8. Without one, "08" means zero fill and width 8, and "<08" keeps its left alignment but fills
  // with zeros.
  if (!spec.fill_given && pos < text.size() && text[pos] == '0') {
    spec.zero = true;
    spec.fill = "0";
    ++pos;
  }
  spec.width = read_integer(text, pos);
  if (pos < text.size() && text[pos] == ',') {
    spec.grouping = ',';
    ++pos;
  }
  if (pos < text.size() && text[pos] == '_') {
    if (spec.grouping != '\0') throw TemplateError("Cannot specify both ',' and '_'.");
    spec.grouping = '_';
    ++pos;
  }
  if (pos < text.size() && text[pos] == ',' && spec.grouping == '_') {
    throw TemplateError("Cannot specify both ',' and '_'.");
  }
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    // A '.' needs digits after it, but 0 is a valid precision, which is why the optional is tested
    // and not its value.
    spec.precision = read_integer(text, pos);
    if (!spec.precision) throw TemplateError("Format specifier missing precision");
  }
  // At most one character, the type, may be left. `pos` never passes the end of the text, so the
  // subtraction cannot wrap.
  if (text.size() - pos > 1) {
    throw TemplateError(fmt::format("Invalid format specifier '{}'", text));
  }
  if (pos < text.size()) spec.type = text[pos];

  // Checked once the type is known, since the type decides: decimal and floating-point types take
  // either separator, while binary, octal and hexadecimal take '_' only.
  if (spec.grouping != '\0') {
    switch (spec.type) {
      case 'd':
      case 'e':
      case 'f':
      case 'g':
      case 'E':
      case 'G':
      case '%':
      case 'F':
      case '\0':
        break;
      case 'b':
      case 'o':
      case 'x':
      case 'X':
        if (spec.grouping == '_') break;
        [[fallthrough]];
      default:
        throw TemplateError(
            fmt::format("Cannot specify '{}' with '{}'.", spec.grouping, type_name(spec.type)));
    }
  }
  return spec;
}

// Pads `body` (already complete) to the width with the fill, aligned as given.
std::string pad(const std::string& body, const Spec& spec, char align) {
  // Width counts code points, not bytes, so text outside ASCII gets as much padding as its
  // characters call for.
  const std::size_t length = count_code_points(body);
  if (!spec.width || *spec.width <= length) return body;
  const std::size_t total = *spec.width - length;
  std::size_t left = 0;
  if (align == '>') left = total;
  // An odd remainder goes to the right: a body of 3 in a width of 8 gets 2 fills before it and 3
  // after.
  if (align == '^') left = total / 2;
  std::string out;
  for (std::size_t i = 0; i < left; ++i) out += spec.fill;
  out += body;
  for (std::size_t i = left; i < total; ++i) out += spec.fill;
  return out;
}

std::string format_text(const std::string& text, const Spec& spec) {
  if (spec.type != '\0' && spec.type != 's') {
    throw TemplateError(
        fmt::format("Unknown format code '{}' for object of type 'str'", spec.type));
  }
  if (spec.sign != '\0') throw TemplateError("Sign not allowed in string format specifier");
  if (spec.no_negative_zero) {
    throw TemplateError("Negative zero coercion (z) not allowed in format specifier");
  }
  if (spec.alternate) {
    throw TemplateError("Alternate form (#) not allowed in string format specifier");
  }
  if (spec.align == '=') {
    throw TemplateError("'=' alignment not allowed in string format specifier");
  }
  // A separator without a type passes parse_spec, because there the value could still be a number.
  // Here it is known to be text.
  if (spec.grouping != '\0')
    throw TemplateError(fmt::format("Cannot specify '{}' with 's'.", spec.grouping));
  std::string_view shown = text;
  // For text the precision is a maximum length, applied before padding: "abcdef" with "5.3" gives
  // "abc" and two spaces.
  if (spec.precision) shown = first_code_points(text, *spec.precision);
  return pad(std::string(shown), spec, spec.align == '\0' ? '<' : spec.align);
}

// Inserts separators into the integer digits, right to left, widening with zeros to `min_width`
// characters when zero padding asks for it (zeros are grouped like digits).
std::string group_digits(const std::string& digits, char separator, std::size_t group,
                         long min_width) {
  // Builds the number backwards in groups, and `min_width` pays for digits and separators alike.
  // "1234" with a width of 8 first yields 234 and leaves 4 after the separator, then 001 and
  // leaves 0. As a separator may not lead, one more zero follows: "0,001,234", a character wider
  // than asked.
  std::string reversed;
  long remaining = static_cast<long>(digits.size());
  std::size_t next = digits.size();
  bool first = true;
  const long group_size = static_cast<long>(group);
  while (true) {
    // The 1 makes the loop write at least one digit after each separator, even when digits and
    // width are both used up.
    const long length = std::min(group_size, std::max({remaining, min_width, 1L}));
    const long zeros = std::max(0L, length - remaining);
    const long chars = std::max(0L, std::min(remaining, length));
    if (!first) reversed.push_back(separator);
    first = false;
    for (long i = 0; i < chars; ++i) reversed.push_back(digits[--next]);
    for (long i = 0; i < zeros; ++i) reversed.push_back('0');
    remaining -= chars;
    min_width -= length;
    if (remaining <= 0 && min_width <= 0) break;
    // Pays for the separator that the next round will write.
    min_width -= 1;
  }
  return std::string(reversed.rbegin(), reversed.rend());
}

// Lays out a number from its parts: sign, prefix (0x...), integer digits and the rest (fraction,
// exponent, percent sign), with grouping and padding.
std::string layout_number(bool negative, const std::string& prefix, const std::string& digits,
                          const std::string& rest, const Spec& spec, std::size_t group) {
  std::string sign;
  if (negative) {
    sign = "-";
  } else if (spec.sign == '+') {
    sign = "+";
  } else if (spec.sign == ' ') {
    sign = " ";
  }
  // An explicit alignment wins over the one implied by a leading '0' in the format. Numbers
  // otherwise go to the right, unlike text.
  const char align = spec.align != '\0' ? spec.align : (spec.zero ? '=' : '>');
  std::string number = digits;
  if (spec.grouping != '\0') {
    long min_width = 0;
    // Zeros that pad after the sign are grouped as digits, so they must be added before the
    // separators are. The sign, prefix and rest take their share of the width first: -1234.5 with
    // "010,.1f" leaves 10 - 1 - 2 = 7, giving "001,234" and in all "-001,234.5".
    if (spec.fill == "0" && align == '=' && spec.width) {
      min_width = static_cast<long>(*spec.width) -
                  static_cast<long>(sign.size() + prefix.size() + rest.size());
    }
    number = group_digits(digits, spec.grouping, group, min_width);
  }
  const std::string body = sign + prefix + number + rest;
  if (align != '=') return pad(body, spec, align);
  const std::size_t length = count_code_points(body);
  if (!spec.width || *spec.width <= length) return body;
  // With '=' the fill goes between prefix and digits: -255 with "#010x" has a body of 5 characters
  // and becomes "-0x00000ff".
  std::string out = sign + prefix;
  for (std::size_t i = length; i < *spec.width; ++i) out += spec.fill;
  return out + number + rest;
}

std::string to_base(std::uint64_t magnitude, int base, bool upper) {
  // The loop below writes no digit at all for zero.
  if (magnitude == 0) return "0";
  const char* symbols = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string out;
  while (magnitude > 0) {
    out.push_back(symbols[magnitude % static_cast<std::uint64_t>(base)]);
    magnitude /= static_cast<std::uint64_t>(base);
  }
  return std::string(out.rbegin(), out.rend());
}

// Declared ahead because format_integer hands its floating-point types over to it.
std::string format_double(double value, const Spec& spec);

// Sign and magnitude come separately so that one function covers the whole signed and unsigned
// 64-bit ranges.
std::string format_integer(bool negative, std::uint64_t magnitude, const Spec& spec) {
  if (is_float_type(spec.type)) {
    // A double holds integers exactly up to 2^53; larger ones may be rounded before they are
    // printed.
    const double as_double = static_cast<double>(magnitude);
    return format_double(negative ? -as_double : as_double, spec);
  }
  switch (spec.type) {
    case 'd':
    case 'n':
    case '\0':
    case 'b':
    case 'o':
    case 'x':
    case 'X':
    case 'c':
      break;
    default:
      throw TemplateError(
          fmt::format("Unknown format code '{}' for object of type 'int'", spec.type));
  }
  // This can be refused outright only because the floating-point types, which do take a precision,
  // have already left above.
  if (spec.precision) throw TemplateError("Precision not allowed in integer format specifier");
  if (spec.no_negative_zero) {
    throw TemplateError("Negative zero coercion (z) not allowed in integer format specifier");
  }
  if (spec.type == 'c') {
    if (spec.sign != '\0')
      throw TemplateError("Sign not allowed with integer format specifier 'c'");
    if (spec.alternate) {
      throw TemplateError("Alternate form (#) not allowed with integer format specifier 'c'");
    }
    // Besides values above the last code point, the surrogates 0xD800 to 0xDFFF are refused: they
    // are not characters and have no valid UTF-8 form.
    if (negative || magnitude > 0x10FFFF || (magnitude >= 0xD800 && magnitude <= 0xDFFF)) {
      throw TemplateError("%c arg not in range(0x110000)");
    }
    // A character has no sign to pad after: '=' puts the padding in front, as '>' does.
    const char align = spec.align == '\0' || spec.align == '=' ? '>' : spec.align;
    return pad(encode_code_point(static_cast<char32_t>(magnitude)), spec, align);
  }
  int base = 10;
  std::string prefix;
  switch (spec.type) {
    case 'b':
      base = 2;
      prefix = "0b";
      break;
    case 'o':
      base = 8;
      prefix = "0o";
      break;
    case 'x':
      base = 16;
      prefix = "0x";
      break;
    case 'X':
      base = 16;
      prefix = "0X";
      break;
    default:
      break;
  }
  // The prefix is shown only when '#' asks for it, and decimal has none.
  if (!spec.alternate || base == 10) prefix.clear();
  const std::string digits = to_base(magnitude, base, spec.type == 'X');
  // Decimal digits are grouped by thousands, the other bases by four: 65535 with "_b" gives
  // 1111_1111_1111_1111.
  return layout_number(negative, prefix, digits, "", spec, base == 10 ? 3 : 4);
}

// The exponent has a sign and at least two digits: -5 gives "e-05", 120 gives "e+120".
std::string exponent_suffix(int exponent, char letter) {
  return fmt::format("{}{}{:02d}", letter, exponent < 0 ? '-' : '+', std::abs(exponent));
}

// Digits laid out in plain or exponent notation, as the g-like types and the default print them.
struct GeneralLayout {
  std::string integer_part;
  std::string rest;
};

// `decpt` is the place of the decimal point counted from the first digit. The digits "125" give
// 1.25 for 1, 0.0125 for -1 and 12500 for 5. In exponent notation one digit stands before the
// point, so the exponent is `decpt` - 1.
GeneralLayout general_layout(DecimalDigits decimal, bool use_exponent, bool keep_zeros,
                             bool add_dot_zero, bool force_point, std::size_t min_digits) {
  std::string digits = decimal.digits;
  // Either the digits are filled up with zeros to `min_digits`, or trailing zeros are dropped. The
  // last digit stays in any case, so zero does not end up as an empty text.
  if (keep_zeros) {
    if (digits.size() < min_digits) digits.append(min_digits - digits.size(), '0');
  } else {
    while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  }
  GeneralLayout out;
  if (use_exponent) {
    out.integer_part = digits.substr(0, 1);
    if (digits.size() > 1 || force_point) out.rest = "." + digits.substr(1);
    out.rest += exponent_suffix(decimal.decpt - 1, 'e');
    return out;
  }
  const int decpt = decimal.decpt;
  const int length = static_cast<int>(digits.size());
  if (decpt <= 0) {
    out.integer_part = "0";
    out.rest = "." + std::string(static_cast<std::size_t>(-decpt), '0') + digits;
  } else if (decpt >= length) {
    // The digits end before the point, so zeros fill the gap. A plain whole number then gets ".0"
    // if it must still look like a double, or a bare point for '#'.
    out.integer_part = digits + std::string(static_cast<std::size_t>(decpt - length), '0');
    if (add_dot_zero) {
      out.rest = ".0";
    } else if (force_point) {
      out.rest = ".";
    }
  } else {
    out.integer_part = digits.substr(0, static_cast<std::size_t>(decpt));
    out.rest = "." + digits.substr(static_cast<std::size_t>(decpt));
  }
  return out;
}

// The scan stops at the exponent, whose digits say nothing about whether the printed value is
// zero.
bool all_zero_digits(const std::string& text) {
  for (char c : text) {
    if (c >= '1' && c <= '9') return false;
    if (c == 'e' || c == 'E') break;
  }
  return true;
}

// Formats the absolute value and keeps the sign aside, so that padding can later go between the
// two. Each type first produces plain text, which is then split into integer digits and rest for
// layout_number.
std::string format_double(double value, const Spec& spec) {
  if (!is_float_type(spec.type) && spec.type != 'n' && spec.type != '\0') {
    throw TemplateError(
        fmt::format("Unknown format code '{}' for object of type 'float'", spec.type));
  }
  const bool upper = spec.type == 'E' || spec.type == 'F' || spec.type == 'G';
  // The sign bit of a NaN carries no meaning and is dropped, while that of -0.0 is kept unless 'z'
  // removes it below.
  bool negative = std::signbit(value) && !std::isnan(value);
  double magnitude = std::fabs(value);
  // Scaled before the check for infinity, because the product can overflow: 1e307 becomes infinite
  // here and prints as "inf%".
  if (spec.type == '%') magnitude *= 100;

  std::string integer_part;
  std::string rest;
  if (!std::isfinite(magnitude)) {
    integer_part = std::isnan(magnitude) ? "nan" : "inf";
    if (spec.type == '%') rest = "%";
  } else {
    const int precision = static_cast<int>(spec.precision.value_or(6));
    std::string text;
    switch (spec.type) {
      case 'f':
      case 'F':
      case '%':
        text = double_to_chars(magnitude, std::chars_format::fixed, precision);
        if (spec.alternate && precision == 0) text += ".";
        if (spec.type == '%') text += "%";
        break;
      case 'e':
      case 'E': {
        text = double_to_chars(magnitude, std::chars_format::scientific, precision);
        // With precision 0 there is a single digit before the exponent, so the point goes in at
        // index 1: "5e+03" becomes "5.e+03".
        if (spec.alternate && precision == 0) text.insert(1, ".");
        break;
      }
      default: {
        GeneralLayout layout;
        if (spec.type == '\0' && !spec.precision) {
          const DecimalDigits digits = shortest_digits(magnitude);
          // Plain notation is kept from 0.0001 (`decpt` -3) up to below 1e16 (`decpt` 16). 0.00001
          // prints as 1e-05 and 1e16 as 1e+16.
          const bool use_exponent = digits.decpt <= -4 || digits.decpt > 16;
          layout = general_layout(digits, use_exponent, false, true, spec.alternate, 0);
        } else {
          // A precision of 0 is taken as 1, since at least one significant digit has to be
          // printed.
          const int significant = std::max(1, precision);
          const DecimalDigits digits = significant_digits(magnitude, significant);
          // Without a type the plain form must keep a digit after the point, so it gives way to
          // exponent notation one digit earlier.
          const int limit = spec.type == '\0' ? significant - 1 : significant;
          // For 1234 `decpt` is 4: ".4g" has a limit of 4 and prints 1234, but ".4" has a limit of
          // 3 and prints 1.234e+03.
          const bool use_exponent = digits.decpt <= -4 || digits.decpt > limit;
          layout = general_layout(digits, use_exponent, spec.alternate, spec.type == '\0',
                                  spec.alternate, static_cast<std::size_t>(significant));
        }
        text = layout.integer_part + layout.rest;
        break;
      }
    }
    // Decided on the finished text, because rounding can turn a small negative value into zero:
    // -0.04 with "z.1f" gives 0.0, not -0.0.
    if (spec.no_negative_zero && negative && all_zero_digits(text)) negative = false;
    // Only the leading digits may be grouped or widened with zeros, so point, fraction, exponent
    // and percent sign are split off.
    const std::size_t split = text.find_first_not_of("0123456789");
    integer_part = text.substr(0, split);
    rest = split == std::string::npos ? "" : text.substr(split);
  }
  // The steps above write letters in lower case whatever the type; this turns the exponent letter,
  // inf and nan into capitals for E, F and G.
  if (upper) {
    for (char& c : integer_part) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    for (char& c : rest) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  if (!std::isfinite(magnitude)) {
    // inf and nan are not digits: no grouping and no zero padding between sign and letters.
    Spec plain = spec;
    plain.grouping = '\0';
    return layout_number(negative, "", integer_part, rest, plain, 3);
  }
  return layout_number(negative, "", integer_part, rest, spec, 3);
}

}  // namespace

std::string format_value(const nlohmann::json& value, std::string_view spec_text) {
  if (spec_text.empty()) {
    try {
      return value_text(value);
    } catch (const std::invalid_argument& error) {
      // Turned into the error type of templates, so that a value without a default text fails like
      // any other field.
      throw TemplateError(error.what());
    }
  }
  // Goes through format_double_value before any parsing, to profit from its short path for common
  // formats.
  if (value.is_number_float()) return format_double_value(value.get<double>(), spec_text);
  const Spec spec = parse_spec(spec_text);
  switch (value.type()) {
    case nlohmann::json::value_t::string:
      return format_text(value.get_ref<const std::string&>(), spec);
    case nlohmann::json::value_t::boolean:
      // With a format a boolean is an integer, so true with "d" prints 1 and the type 's' is
      // refused.
      return format_integer(false, value.get<bool>() ? 1 : 0, spec);
    case nlohmann::json::value_t::number_unsigned:
      return format_integer(false, value.get<std::uint64_t>(), spec);
    case nlohmann::json::value_t::number_integer: {
      const std::int64_t number = value.get<std::int64_t>();
      // Negating the smallest 64-bit integer would overflow, so the magnitude is computed unsigned
      // by two's complement: -5 gives 4 + 1 = 5, and the smallest value gives 2^63.
      const std::uint64_t magnitude =
          number < 0 ? ~static_cast<std::uint64_t>(number) + 1 : static_cast<std::uint64_t>(number);
      return format_integer(number < 0, magnitude, spec);
    }
    case nlohmann::json::value_t::number_float:
      return format_double(value.get<double>(), spec);
    default:
      throw TemplateError(std::string("a value of kind ") + value.type_name() +
                          " cannot be printed");
  }
}

std::string format_text_value(std::string_view text, std::string_view spec_text) {
  if (spec_text.empty()) return std::string(text);
  return format_text(std::string(text), parse_spec(spec_text));
}

std::string format_double_value(double value, std::string_view spec_text) {
  if (spec_text.empty()) return double_text(value);
  // ".Nf", the usual format in a message, of a finite value: the digits with a sign and
  // nothing around them, as the full path below lays them out.
  if (spec_text.size() >= 3 && spec_text.size() <= 4 && spec_text.front() == '.' &&
      spec_text.back() == 'f' && std::isfinite(value) &&
      std::all_of(spec_text.begin() + 1, spec_text.end() - 1,
                  [](char c) { return c >= '0' && c <= '9'; })) {
    // The length check allows one or two digits, so the conversion cannot fail and the precision
    // is at most 99, which the buffer size relies on.
    const int precision = std::stoi(std::string(spec_text.substr(1, spec_text.size() - 2)));
    char buffer[512];  // 309 integer digits, the point and up to 99 decimals
    const auto end = std::to_chars(buffer, buffer + sizeof buffer, std::fabs(value),
                                   std::chars_format::fixed, precision);
    if (end.ec == std::errc()) {
      // The sign is taken from the sign bit before rounding, so -0.001 with ".2f" prints -0.00, as
      // format_double does without 'z'.
      std::string text = std::signbit(value) ? "-" : "";
      text.append(buffer, end.ptr);
      return text;
    }
  }
  return format_double(value, parse_spec(spec_text));
}

}  // namespace kelpwarden
