/*
 * Checks the escaping of text before it is shown and the matching test for whether text is plain.
 * Both functions get the same inputs: printable UTF-8 passes unchanged, while control characters
 * and malformed bytes become visible escapes.
 */
#include "core/text_escape.h"

#include <gtest/gtest.h>

namespace kelpwarden {
namespace {

TEST(TextEscapeTest, ControlsBackslashesAndBrokenUtf8AreEscaped) {
  struct Case {
    std::string text;
    std::string escaped;
    bool plain;
  };
  // Plain is not the same as unchanged: a backslash is doubled by the escaping, yet the text
  // counts as plain. Where a literal is split after \x9b, the split keeps the following digit out
  // of the hex escape.
  const std::vector<Case> cases{
      {"web01", "web01", true},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x90\x99", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x90\x99",
       true},
      {R"(10.0.0.1\:9100)", R"(10.0.0.1\\:9100)", true},
      {"a\nb\rc\td", R"(a\nb\rc\td)", false},
      {R"(a\nb)", R"(a\\nb)", true},
      {"\x1b[31mRED\x1b]0;T\x07", R"(\x1b[31mRED\x1b]0;T\x07)", false},
      {std::string("nul\0x", 5), R"(nul\x00x)", false},
      {"del\x7f", R"(del\x7f)", false},
      {"csi\xc2\x9b"
       "2J \xc2\x80 \xc2\x9f",
       R"(csi\u009b2J \u0080 \u009f)", false},
      {"nbsp\xc2\xa0", "nbsp\xc2\xa0", true},
      {"raw\xff\xc2", R"(raw\xff\xc2)", false},
      {"overlong\xc0\xaf", R"(overlong\xc0\xaf)", false},
      {"surrogate\xed\xa0\x80", R"(surrogate\xed\xa0\x80)", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.escaped);
    EXPECT_EQ(escaped_text(c.text), c.escaped);
    EXPECT_EQ(is_plain_text(c.text), c.plain);
  }
}

}  // namespace
}  // namespace kelpwarden
