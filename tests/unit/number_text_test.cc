#include "core/number_text.h"

#include <gtest/gtest.h>

#include <cmath>

namespace kelpwarden {
namespace {

TEST(NumberTextTest, ReadsDecimalNumbersAndSpecialWords) {
  const double inf = std::numeric_limits<double>::infinity();
  const std::pair<const char*, double> readable[] = {
      {"5", 5.0},
      {"-5.5", -5.5},
      {".5", 0.5},
      {"5.", 5.0},
      {"5e3", 5000.0},
      {"5.5E-3", 0.0055},
      {"1e3", 1000.0},
      {"+7", 7.0},
      {" 97.26\n", 97.26},
      {"1_000", 1000.0},
      {"1_000.000_5", 1000.0005},
      {"1e1_0", 1e10},
      {"inf", inf},
      {"-Infinity", -inf},
      {"INF", inf},
      {"1e400", inf},
      {"1e-400", 0.0},
      {"0.1", 0.1},
      {"-0", -0.0},
  };
  for (const auto& [text, expected] : readable) {
    SCOPED_TRACE(text);
    const auto value = parse_number_text(text);
    ASSERT_TRUE(value.has_value());
    EXPECT_EQ(*value, expected);
    EXPECT_EQ(std::signbit(*value), std::signbit(expected));
  }
  for (const char* text : {"nan", "NaN", "-nan", " NAN "}) {
    SCOPED_TRACE(text);
    const auto value = parse_number_text(text);
    ASSERT_TRUE(value.has_value());
    EXPECT_TRUE(std::isnan(*value));
  }
}

TEST(NumberTextTest, RefusesEverythingElse) {
  for (const char* text :
       {"",     "  ",   "12,5", "abc", ".",   "e5",      "5e",   "5e+", "1__0",  "_1", "1_",
        "1_.5", "1._5", "0x10", "--5", "+-5", "infinit", "nan5", "5 5", "1.5.5", "∞"}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(parse_number_text(text), std::nullopt);
  }
}

}  // namespace
}  // namespace kelpwarden
