#pragma once

#include <nlohmann/json.hpp>

#include <stdexcept>
#include <string>
#include <string_view>

namespace kelpwarden {

// A template that cannot be filled; what() says why.
class TemplateError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The longest text a template may produce, in bytes (alert texts are cut to it). A width or a
// precision above it is an error of the template: none can cost more than the text it may make.
inline constexpr std::size_t kMaxFormattedBytes = 4096;

// Prints one value in a format of the replacement-field language
// ([[fill]align][sign][z][#][0][width][grouping][.precision][type]). Texts, integers, doubles and
// booleans (as integers, or True/False without a format) are printable; an empty format prints
// the value's default text. Throws TemplateError when a format is malformed or does not suit the
// value's kind, and for a width or precision above kMaxFormattedBytes.
std::string format_value(const nlohmann::json& value, std::string_view spec);
// The same for a text and for a double, without a JSON value around them.
std::string format_text_value(std::string_view text, std::string_view spec);
std::string format_double_value(double value, std::string_view spec);

}  // namespace kelpwarden
