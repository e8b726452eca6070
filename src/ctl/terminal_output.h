#pragma once

#include <ostream>
#include <streambuf>
#include <string>
#include <string_view>

namespace kelpwarden {

// A value from a store or a result as kelpctl prints it: escaped_text() (core/text_escape.h).
std::string shown(std::string_view text);
// A key name (a state id, an override key, a rule's key name) as kelpctl prints it: as it is, so
// that it can be copied, its own "\:" and "\\" included, unless it holds a control or bytes that
// are not UTF-8; then escaped like any other value.
std::string shown_key(std::string_view key);

// The last guard between a command and the terminal: writes through to `target` with every C0
// control but line feed and tab, DEL and every C1 control (U+0080 to U+009F) escaped, as \xNN and
// \u00NN, or all as \u00NN for JSON output, where that keeps the document valid and its values
// the same. Commands escape the values they print themselves (shown()); this catches whatever
// else reaches the output. Owns nothing; `target` must outlive it.
class ControlEscapingBuffer : public std::streambuf {
 public:
  ControlEscapingBuffer(std::ostream& target, bool json) : target_(target), json_(json) {}
  ControlEscapingBuffer(const ControlEscapingBuffer&) = delete;
  ControlEscapingBuffer& operator=(const ControlEscapingBuffer&) = delete;
  ~ControlEscapingBuffer() override;

 protected:
  int_type overflow(int_type c) override;
  std::streamsize xsputn(const char* s, std::streamsize n) override;
  int sync() override;

 private:
  void put(unsigned char byte, std::string& out);

  std::ostream& target_;
  bool json_;
  bool held_lead_ = false;  // a 0xc2 whose next byte decides whether it starts a C1 control
};

// An output stream through a ControlEscapingBuffer.
class ControlEscapingStream : public std::ostream {
 public:
  ControlEscapingStream(std::ostream& target, bool json)
      : std::ostream(nullptr), buffer_(target, json) {
    rdbuf(&buffer_);
  }

 private:
  ControlEscapingBuffer buffer_;
};

}  // namespace kelpwarden
