#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace kelpwarden {

// Text from outside (names, alert texts, comments) made safe to print on a terminal, in the forms
// the log uses: a backslash as \\, line feed, carriage return and tab as \n, \r and \t, the other
// C0 controls and DEL as \xNN, the C1 controls (U+0080 to U+009F, such as the one-character CSI)
// as \u00NN, and each byte that is not part of well-formed UTF-8 as \xNN. Everything else, UTF-8
// included, is copied. Since the backslash itself is escaped, the escaped text reads back
// unambiguously: "a\nb" as printed is a line feed, "a\\nb" a backslash and an n.
std::string escaped_text(std::string_view text);
void append_escaped_text(std::string& out, std::string_view text);
// The same into any buffer with append(first, last) and push_back (the log's).
template <typename Buffer>
void append_escaped_text_to(Buffer& out, std::string_view text);

// True when escaped_text() would change nothing but backslashes: no control, no byte outside
// well-formed UTF-8.
bool is_plain_text(std::string_view text);

namespace text_escape_detail {
// The length of the well-formed UTF-8 sequence at the start of `text` (a lead byte of 0xc2 or
// more), or 0.
std::size_t sequence_at(std::string_view text);
}  // namespace text_escape_detail

template <typename Buffer>
void append_escaped_text_to(Buffer& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  const auto put = [&out](std::initializer_list<char> chars) {
    out.append(chars.begin(), chars.end());
  };
  std::size_t plain = 0;  // start of the bytes copied as they are
  const auto flush = [&](std::size_t to) { out.append(text.data() + plain, text.data() + to); };
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte >= 0x20 && byte < 0x7f && byte != '\\') continue;
    if (byte >= 0x80) {
      const std::size_t length = text_escape_detail::sequence_at(text.substr(i));
      const bool c1 =
          length == 2 && byte == 0xc2 && static_cast<unsigned char>(text[i + 1]) <= 0x9f;
      if (length > 0 && !c1) {
        i += length - 1;
        continue;
      }
      flush(i);
      if (c1) {
        const auto code = static_cast<unsigned char>(text[i + 1]);
        put({'\\', 'u', '0', '0', kHex[code >> 4], kHex[code & 0xf]});
        ++i;
      } else {
        put({'\\', 'x', kHex[byte >> 4], kHex[byte & 0xf]});
      }
      plain = i + 1;
      continue;
    }
    flush(i);
    switch (byte) {
      case '\\':
        put({'\\', '\\'});
        break;
      case '\n':
        put({'\\', 'n'});
        break;
      case '\r':
        put({'\\', 'r'});
        break;
      case '\t':
        put({'\\', 't'});
        break;
      default:
        put({'\\', 'x', kHex[byte >> 4], kHex[byte & 0xf]});
    }
    plain = i + 1;
  }
  flush(text.size());
}

}  // namespace kelpwarden
