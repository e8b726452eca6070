#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace kelpwarden {

struct Silence;

// Finds the first of a list of silences whose matchers match a rule, host and object, trying only
// the silences that can match: each silence is filed under one of its matchers, an exact one
// (a text without glob characters) by its text, a glob by the literal text it begins with, and
// only a silence whose every matcher is absent or a glob beginning with a glob character is tried
// for every row. The answer is the one a walk over every silence in order would give.
// Built once from the list (which it copies what it needs of) and immutable after; safe to share.
class SilenceIndex {
 public:
  static constexpr std::size_t kNone = static_cast<std::size_t>(-1);

  SilenceIndex() = default;
  explicit SilenceIndex(const std::vector<Silence>& silences);

  // The position in the list of the first silence that matches, or kNone.
  std::size_t find(std::string_view rule_key, std::string_view host, std::string_view object) const;

 private:
  enum Field : std::size_t { kRule, kHost, kObject, kFields };
  enum class Kind { any, exact, glob };
  struct Matcher {
    Kind kind = Kind::any;
    std::string text;  // the exact text or the glob
  };
  using Matchers = std::array<Matcher, kFields>;

  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const {
      return std::hash<std::string_view>()(text);
    }
  };
  using Buckets =
      std::unordered_map<std::string, std::vector<std::size_t>, TextHash, std::equal_to<>>;

  // The texts of one row as the matchers see them.
  struct Row {
    std::string rule;    // the rule's key
    std::string suffix;  // the key after the rule family's prefix, when it has one
    bool has_suffix = false;
    std::string host;
    std::string object;
  };
  bool matches(const Matchers& matchers, const Row& row) const;
  void try_bucket(const Buckets& buckets, std::string_view text, const Row& row,
                  std::size_t& best) const;
  void try_prefixes(Field field, std::string_view text, const Row& row, std::size_t& best) const;
  void try_positions(const std::vector<std::size_t>& positions, const Row& row,
                     std::size_t& best) const;

  std::vector<Matchers> matchers_;         // per silence, in the list's order
  std::array<Buckets, kFields> exact_;     // exact text -> positions, ascending
  std::array<Buckets, kFields> prefixed_;  // a glob's literal beginning -> positions
  std::array<std::vector<std::size_t>, kFields> prefix_lengths_;  // of prefixed_'s keys
  std::vector<std::size_t> everywhere_;                           // silences tried for every row
};

}  // namespace kelpwarden
