#pragma once

#include <nlohmann/json.hpp>

#include <list>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "store/key_layout.h"

namespace kelpwarden {

// A key-value store in process memory with the key layout of RedisStore. Values are held as given,
// without encoding: get returns a reference to the stored value itself. Keys iterate in the order
// of first insertion. get and del of a missing name throw MissingKeyError; nothing else fails.
// Owned and used by one thread.
class DictionaryStore {
 public:
  explicit DictionaryStore(std::string prefix = std::string(KeyLayout::kDefaultPrefix));

  bool set(std::string_view name, nlohmann::json value);
  nlohmann::json& get(std::string_view name);
  bool exists(std::string_view name) const;
  void del(std::string_view name);
  // Listed names of every key that contains prefix ":" name ":" anywhere, in map order.
  std::vector<std::string> keys(std::string_view name) const;

  const KeyLayout& layout() const { return layout_; }

 private:
  using Entry = std::pair<std::string, nlohmann::json>;

  KeyLayout layout_;
  std::list<Entry> entries_;  // in order of first insertion
  std::unordered_map<std::string, std::list<Entry>::iterator> index_;
};

}  // namespace kelpwarden
