/*
 * Fixes which texts count as integers for two parsers that share a grammar and differ only beyond
 * the 64-bit range. Both tests are tables of a text and its expected value, where nullopt means
 * refused.
 */
#include "core/int_text.h"

#include <gtest/gtest.h>

namespace kelpwarden {
namespace {

struct IntCase {
  const char* text;
  std::optional<std::int64_t> expected;
};

// Blanks around the number, one sign, leading zeros and single underscores between digits are
// allowed, so " -1_000 " gives -1000. One past INT64_MAX is refused here, not wrapped or clamped.
TEST(IntTextTest, ReadsIntegersAsOperatorsWriteThem) {
  const IntCase cases[] = {
      {"8086", 8086},
      {"  42\t", 42},
      {"+7", 7},
      {"-12", -12},
      {" -1_000 ", -1000},
      {"1_2_3", 123},
      {"007", 7},
      {"0", 0},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"-", std::nullopt},
      {"abc", std::nullopt},
      {"12a", std::nullopt},
      {"1.0", std::nullopt},
      {"1e3", std::nullopt},
      {"_1", std::nullopt},
      {"1_", std::nullopt},
      {"1__0", std::nullopt},
      {"- 5", std::nullopt},
      {"0x10", std::nullopt},
      {"+-1", std::nullopt},
  };
  for (const IntCase& c : cases) {
    SCOPED_TRACE(std::string("text '") + c.text + "'");
    EXPECT_EQ(parse_int_text(c.text), c.expected);
  }
}

// Only the range is relaxed: 9223372036854775808 becomes INT64_MAX, yet a stray x after too many
// digits is still refused.
TEST(IntTextTest, SaturatingReadsTakeIntegersBeyond64BitsAsTheNearestValue) {
  const IntCase cases[] = {
      {"99999999999999999999", INT64_MAX},        {"9223372036854775808", INT64_MAX},
      {"-99_999_999_999_999_999_999", INT64_MIN}, {" 42 ", 42},
      {"99999999999999999999x", std::nullopt},    {"1e30", std::nullopt},
  };
  for (const IntCase& c : cases) {
    SCOPED_TRACE(std::string("text '") + c.text + "'");
    EXPECT_EQ(parse_int_text_saturating(c.text), c.expected);
  }
}

}  // namespace
}  // namespace kelpwarden
