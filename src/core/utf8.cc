/*
 * Checks, measures, cuts, encodes and repairs UTF-8 text. is_valid_utf8 holds the strict rules,
 * and mark_unreadable_text leans on it through sequence_length to find the bytes a JSON parser
 * would refuse. Counting and cutting look only at continuation bytes, so they expect text that is
 * already well formed. No state is kept between calls.
 */
#include "core/utf8.h"

#include <fmt/format.h>

namespace kelpwarden {

bool is_valid_utf8(std::string_view bytes) {
  std::size_t i = 0;
  const std::size_t n = bytes.size();
  while (i < n) {
    const auto lead = static_cast<unsigned char>(bytes[i]);
    if (lead < 0x80) {
      ++i;
      continue;
    }
    std::size_t length;
    // Only the second byte has a range that depends on the lead: after 0xE0 and 0xF0 the higher
    // start shuts out overlong forms, after 0xED the lower end shuts out surrogates, and after
    // 0xF4 it stops at U+10FFFF. So ED A0 80, which would be U+D800, fails because 0xA0 is above
    // 0x9F.
    unsigned char low = 0x80, high = 0xBF;  // allowed range of the second byte
    if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      if (lead == 0xE0) low = 0xA0;
      if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      if (lead == 0xF0) low = 0x90;
      if (lead == 0xF4) high = 0x8F;
    } else {
      return false;
    }
    // A sequence cut off by the end of the text is malformed; this also keeps the reads below in
    // bounds.
    if (i + length > n) return false;
    const auto second = static_cast<unsigned char>(bytes[i + 1]);
    if (second < low || second > high) return false;
    for (std::size_t k = 2; k < length; ++k) {
      const auto next = static_cast<unsigned char>(bytes[i + k]);
      if (next < 0x80 || next > 0xBF) return false;
    }
    i += length;
  }
  return true;
}

namespace {
bool is_continuation(char c) {
  return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}
}  // namespace

std::size_t count_code_points(std::string_view text) {
  std::size_t count = 0;
  for (char c : text) count += is_continuation(c) ? 0 : 1;
  return count;
}

// Cuts just before the lead byte that follows the wanted code points, so no character is split:
// with count 1, "éa" stops at i = 2 and keeps both bytes of é. A text with no more than `count`
// code points comes back whole. The result is a view into `text` and lives no longer than its
// bytes.
std::string_view first_code_points(std::string_view text, std::size_t count) {
  std::size_t seen = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (!is_continuation(text[i])) {
      if (seen == count) return text.substr(0, i);
      ++seen;
    }
  }
  return text;
}

// The lead byte carries the top bits and each later byte six more: U+20AC becomes E2 82 AC.
std::string encode_code_point(char32_t code_point) {
  std::string out;
  if (code_point < 0x80) {
    out.push_back(static_cast<char>(code_point));
  } else if (code_point < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (code_point >> 6)));
    out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  } else if (code_point < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (code_point >> 12)));
    out.push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (code_point >> 18)));
    out.push_back(static_cast<char>(0x80 | ((code_point >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  }
  return out;
}

std::string escape_bytes(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte < 0x7F && byte != '\\') {
      out.push_back(c);
    } else {
      out += fmt::format("\\x{:02x}", byte);
    }
  }
  return out;
}

namespace {

// Reads the first four characters as hex of either case and ignores what follows; fewer than four,
// or another character among them, gives nothing.
std::optional<unsigned> hex4(std::string_view text) {
  if (text.size() < 4) return std::nullopt;
  unsigned value = 0;
  for (std::size_t i = 0; i < 4; ++i) {
    const char c = text[i];
    value <<= 4;
    if (c >= '0' && c <= '9') {
      value |= static_cast<unsigned>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      value |= static_cast<unsigned>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      value |= static_cast<unsigned>(c - 'A' + 10);
    } else {
      return std::nullopt;
    }
  }
  return value;
}

// The length of the well-formed UTF-8 sequence at the start of `text`, or 0.
std::size_t sequence_length(std::string_view text) {
  const auto lead = static_cast<unsigned char>(text[0]);
  const std::size_t length = lead >= 0xf0 ? 4 : lead >= 0xe0 ? 3 : lead >= 0xc0 ? 2 : 0;
  if (length == 0 || text.size() < length) return 0;
  return is_valid_utf8(text.substr(0, length)) ? length : 0;
}

}  // namespace

// Walks the JSON once, tracking only whether it is inside a string, and copies everything but the
// unreadable pieces. It does not check the JSON's structure.
std::optional<std::string> mark_unreadable_text(std::string_view text) {
  // Six ASCII characters that a JSON parser decodes to the same U+FDD0 as the raw bytes of
  // kUnreadableTextMark.
  constexpr std::string_view kMarkEscape = "\\ufdd0";
  std::string out;
  out.reserve(text.size());
  bool changed = false;
  bool in_string = false;
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    // Bytes outside strings are copied unchecked. An escaped quote never gets here, because the
    // backslash branch takes it together with its backslash.
    if (!in_string || c == '"') {
      if (c == '"') in_string = !in_string;
      out += c;
      ++i;
      continue;
    }
    if (c == '\\') {
      const std::optional<unsigned> code =
          i + 1 < text.size() && text[i + 1] == 'u' ? hex4(text.substr(i + 2)) : std::nullopt;
      if (!code) {
        out.append(text.substr(i, 2));
        i += 2;
        continue;
      }
      if (*code >= 0xd800 && *code <= 0xdbff && i + 12 <= text.size() && text[i + 6] == '\\' &&
          text[i + 7] == 'u') {
        const std::optional<unsigned> low = hex4(text.substr(i + 8));
        if (low && *low >= 0xdc00 && *low <= 0xdfff) {
          out.append(text.substr(i, 12));
          i += 12;
          continue;
        }
      }
      if (*code >= 0xd800 && *code <= 0xdfff) {
        out += kMarkEscape;
        changed = true;
      } else {
        out.append(text.substr(i, 6));
      }
      i += 6;
      continue;
    }
    if (static_cast<unsigned char>(c) < 0x80) {
      out += c;
      ++i;
      continue;
    }
    if (const std::size_t length = sequence_length(text.substr(i)); length > 0) {
      out.append(text.substr(i, length));
      i += length;
      continue;
    }
    // Going on by one byte gives one mark per bad byte: E2 82 before a closing quote becomes two
    // marks, and the quote still ends the string.
    out += kUnreadableTextMark;
    changed = true;
    ++i;
  }
  if (!changed) return std::nullopt;
  return out;
}

}  // namespace kelpwarden
