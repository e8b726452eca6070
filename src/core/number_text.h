#pragma once

#include <optional>
#include <string_view>

namespace kelpwarden {

// Reads a decimal floating-point number as it appears in query results and rules: blanks around,
// an optional sign, digits with or without a point and fraction (5, -5.5, .5, 5.), an optional
// exponent, single underscores between two digits (1_000), or inf, infinity and nan in any letter
// case. The nearest double, or nothing ("12,5" and "" cannot be read).
std::optional<double> parse_number_text(std::string_view text);

}  // namespace kelpwarden
