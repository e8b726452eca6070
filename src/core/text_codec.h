#pragma once

#include <cstddef>
#include <string>

namespace kelpwarden {

// Small text conversions shared by the protocol code.

// ASCII letters made lower case; other bytes as they are.
std::string ascii_lower(std::string text);
// Without leading and trailing spaces, tabs and line ends.
std::string trim(const std::string& text);
// Lower-case hex of `size` bytes.
std::string hex_lower(const unsigned char* data, std::size_t size);
// Standard base64 with padding.
std::string base64(const std::string& data);

}  // namespace kelpwarden
