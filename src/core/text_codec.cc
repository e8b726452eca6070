/*
 * Converts text and bytes for other code, returning a new string each time and leaving the
 * caller's data as it was.
 */
#include "core/text_codec.h"

#include <openssl/evp.h>

#include <cctype>

namespace kelpwarden {

std::string ascii_lower(std::string text) {
  // tolower is undefined for negative values other than EOF, which a plain char above 0x7f may be,
  // hence the cast.
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

std::string trim(const std::string& text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return "";
  return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

std::string hex_lower(const unsigned char* data, std::size_t size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(size * 2);
  for (std::size_t i = 0; i < size; ++i) {
    text += kDigits[data[i] >> 4];
    text += kDigits[data[i] & 0xf];
  }
  return text;
}

std::string base64(const std::string& data) {
  // Four characters for each three bytes begun, and one for the zero that EVP_EncodeBlock adds: 4
  // bytes need 9, and the resize to the returned 8 drops that zero.
  std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
  const int size = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                   reinterpret_cast<const unsigned char*>(data.data()),
                                   static_cast<int>(data.size()));
  out.resize(static_cast<std::size_t>(size));
  return out;
}

}  // namespace kelpwarden
