/*
 * Checks three helpers for bytes that may not be UTF-8: telling valid from malformed, printing
 * bytes as ASCII, and marking unreadable text inside JSON. The first two also serve as test labels
 * or results here, so a failing case can be read in the log.
 */
#include "core/utf8.h"

#include <gtest/gtest.h>

namespace kelpwarden {
namespace {

TEST(Utf8Test, TellsWellFormedFromMalformed) {
  const std::pair<std::string, bool> cases[] = {
      {"metricquery:cpu", true},   {"", true},      {"caf\xc3\xa9", true}, {"\xe2\x82\xac", true},
      {"\xf0\x9f\x90\x9f", true},  {"\xff", false}, {"\xc3", false},  // cut short
      {"\xc0\xaf", false},                                            // overlong
      {"\xed\xa0\x80", false},                                        // surrogate
      {"\xf4\x90\x80\x80", false},                                    // past U+10FFFF
      {"\xe2\x28\xa1", false},
  };
  for (const auto& [bytes, valid] : cases) {
    SCOPED_TRACE(escape_bytes(bytes));
    EXPECT_EQ(is_valid_utf8(bytes), valid);
  }
}

TEST(Utf8Test, EscapesBytesThatAreNotPrintableAscii) {
  // The backslash itself is written as \x5c, so it cannot be confused with the start of an escape.
  EXPECT_EQ(escape_bytes("metricquery:\xff\x01x\\"), "metricquery:\\xff\\x01x\\x5c");
}

TEST(Utf8Test, TextThatIsNotUtf8IsMarkedInJsonStringsOnly) {
  const std::string mark(kUnreadableTextMark);
  struct Case {
    std::string text;
    std::optional<std::string> marked;
  };
  // No value means there was nothing to mark. Each malformed byte gets its own mark, so the three
  // bytes of an encoded surrogate give three, and a cut sequence does not swallow the closing
  // quote.
  const std::vector<Case> cases{
      {R"({"a": "caf\u00e9 é \ud83d\ude00 😀"})", std::nullopt},
      {"{\"a\": \"web\xff"
       "01\", \"b\": \"ok\"}",
       "{\"a\": \"web" + mark + "01\", \"b\": \"ok\"}"},
      {"{\"a\": \"\xc3\"}", "{\"a\": \"" + mark + "\"}"},
      {"{\"a\": \"\xed\xa0\x80\"}", "{\"a\": \"" + mark + mark + mark + "\"}"},
      {R"({"a": "x\ud800y"})", R"({"a": "x\ufdd0y"})"},
      {R"({"a": "\udc00", "b": "\"\\ud800"})", R"({"a": "\ufdd0", "b": "\"\\ud800"})"},
      {R"({"a": "\ud800\u0041"})", R"({"a": "\ufdd0\u0041"})"},
  };
  // An escaped lone surrogate is replaced by another escape, but after an escaped backslash the
  // same letters are ordinary text and stay.
  for (const Case& test : cases) {
    SCOPED_TRACE(escape_bytes(test.text));
    EXPECT_EQ(mark_unreadable_text(test.text), test.marked);
  }
}

}  // namespace
}  // namespace kelpwarden
