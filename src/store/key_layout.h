#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kelpwarden {

// The key layout every store shares: a full key is the prefix, ":" and the name; a listed name is
// a full key without its first prefix_len ":"-separated pieces. Names are bytes and are never
// decoded here (text is already UTF-8 in a std::string). Immutable after construction.
// `text` with every glob special character of Redis patterns (* ? [ ] \) escaped by a backslash,
// so that a pattern matches it literally.
std::string glob_escape(std::string_view text);

class KeyLayout {
 public:
  static constexpr char kSeparator = ':';
  static constexpr std::string_view kDefaultPrefix = "store";

  explicit KeyLayout(std::string prefix = std::string(kDefaultPrefix));

  const std::string& prefix() const { return prefix_; }
  // Pieces of the prefix split at ":"; 1 for the empty prefix.
  std::size_t prefix_len() const { return prefix_len_; }

  std::string full_key(std::string_view name) const;
  std::string listed_name(std::string_view full_key) const;
  // prefix ":" name ":" — what every key listed under name begins with (or, in memory, contains).
  std::string listing_run(std::string_view name) const;

 private:
  std::string prefix_;
  std::size_t prefix_len_;
};

}  // namespace kelpwarden
