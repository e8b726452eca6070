/*
 * Decides which bytes of a text can be shown as they are. The escaping itself is the header's
 * template, here given a std::string to append to, while is_plain_text walks the bytes without
 * writing anything. Both use sequence_at to tell well-formed UTF-8 from stray bytes, so they agree
 * on what needs escaping.
 */
#include "core/text_escape.h"

#include "core/utf8.h"

namespace kelpwarden {
namespace text_escape_detail {

std::size_t sequence_at(std::string_view text) {
  const auto lead = static_cast<unsigned char>(text[0]);
  // The lead byte only picks a length; 0xc0 or 0xf5 get one too and are turned down by
  // is_valid_utf8. The text must not be empty.
  const std::size_t length = lead >= 0xf0 ? 4 : lead >= 0xe0 ? 3 : lead >= 0xc0 ? 2 : 0;
  if (length == 0 || text.size() < length) return 0;
  return is_valid_utf8(text.substr(0, length)) ? length : 0;
}

}  // namespace text_escape_detail

namespace {

using text_escape_detail::sequence_at;

bool is_c1(std::string_view sequence) {
  return sequence.size() == 2 && static_cast<unsigned char>(sequence[0]) == 0xc2 &&
         static_cast<unsigned char>(sequence[1]) <= 0x9f;
}

}  // namespace

void append_escaped_text(std::string& out, std::string_view text) {
  append_escaped_text_to(out, text);
}

std::string escaped_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  append_escaped_text(out, text);
  return out;
}

bool is_plain_text(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x20 || byte == 0x7f) return false;
    if (byte < 0x80) continue;
    const std::size_t length = sequence_at(text.substr(i));
    if (length == 0 || is_c1(text.substr(i, length))) return false;
    // The loop's ++i takes the last step of the sequence.
    i += length - 1;
  }
  return true;
}

}  // namespace kelpwarden
