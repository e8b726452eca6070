/*
 * Turns control characters into visible escapes, for single values and for a whole output stream.
 * Every byte written to the buffer, singly or in a run, goes through put(), which may hold back a
 * 0xc2 until the next byte arrives, even from a later write.
 */
#include "ctl/terminal_output.h"

#include "core/text_escape.h"

namespace kelpwarden {

std::string shown(std::string_view text) {
  return escaped_text(text);
}

std::string shown_key(std::string_view key) {
  return is_plain_text(key) ? std::string(key) : escaped_text(key);
}

namespace {

constexpr char kHex[] = "0123456789abcdef";

}  // namespace

ControlEscapingBuffer::~ControlEscapingBuffer() {
  // A 0xc2 still held at the end got no second byte; it goes out as it is, or it would be lost.
  if (held_lead_) target_.put(static_cast<char>(0xc2));
  target_.flush();
}

void ControlEscapingBuffer::put(unsigned char byte, std::string& out) {
  if (held_lead_) {
    held_lead_ = false;
    if (byte >= 0x80 && byte <= 0x9f) {
      out += {'\\', 'u', '0', '0', kHex[byte >> 4], kHex[byte & 0xf]};
      return;
    }
    out.push_back(static_cast<char>(0xc2));
  }
  if (byte == 0xc2) {
    held_lead_ = true;
  } else if ((byte < 0x20 && byte != '\n' && byte != '\t') || byte == 0x7f) {
    if (json_) {
      out += {'\\', 'u', '0', '0', kHex[byte >> 4], kHex[byte & 0xf]};
    } else {
      out += {'\\', 'x', kHex[byte >> 4], kHex[byte & 0xf]};
    }
  } else {
    out.push_back(static_cast<char>(byte));
  }
}

ControlEscapingBuffer::int_type ControlEscapingBuffer::overflow(int_type c) {
  if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
  std::string out;
  put(static_cast<unsigned char>(traits_type::to_char_type(c)), out);
  target_.write(out.data(), static_cast<std::streamsize>(out.size()));
  return target_ ? c : traits_type::eof();
}

std::streamsize ControlEscapingBuffer::xsputn(const char* s, std::streamsize n) {
  std::string out;
  out.reserve(static_cast<std::size_t>(n));
  for (std::streamsize i = 0; i < n; ++i) put(static_cast<unsigned char>(s[i]), out);
  target_.write(out.data(), static_cast<std::streamsize>(out.size()));
  return target_ ? n : 0;
}

int ControlEscapingBuffer::sync() {
  target_.flush();
  return target_ ? 0 : -1;
}

}  // namespace kelpwarden
