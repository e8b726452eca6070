/*
 * Keeps JSON values in process memory under prefixed keys, in two structures that must change
 * together: a list of entries in insertion order and a hash index from full key to list node.
 * Names pass through layout_ first, so lookups compare full keys. The index can store iterators
 * because std::list leaves the other nodes in place on insert and erase.
 */
#include "store/dictionary_store.h"

#include "core/utf8.h"
#include "store/store_errors.h"

namespace kelpwarden {

DictionaryStore::DictionaryStore(std::string prefix) : layout_(std::move(prefix)) {}

bool DictionaryStore::set(std::string_view name, nlohmann::json value) {
  std::string key = layout_.full_key(name);
  if (const auto found = index_.find(key); found != index_.end()) {
    // Overwriting in place keeps the key's position in the list.
    found->second->second = std::move(value);
    return true;
  }
  entries_.emplace_back(key, std::move(value));
  index_.emplace(std::move(key), std::prev(entries_.end()));
  return true;
}

nlohmann::json& DictionaryStore::get(std::string_view name) {
  const std::string key = layout_.full_key(name);
  const auto found = index_.find(key);
  if (found == index_.end()) throw MissingKeyError("missing key: " + escape_bytes(key));
  return found->second->second;
}

bool DictionaryStore::exists(std::string_view name) const {
  return index_.contains(layout_.full_key(name));
}

void DictionaryStore::del(std::string_view name) {
  const std::string key = layout_.full_key(name);
  const auto found = index_.find(key);
  if (found == index_.end()) throw MissingKeyError("missing key: " + escape_bytes(key));
  // The node goes first, while found still gives its iterator.
  entries_.erase(found->second);
  index_.erase(found);
}

std::vector<std::string> DictionaryStore::keys(std::string_view name) const {
  const std::string run = layout_.listing_run(name);
  std::vector<std::string> names;
  for (const auto& [key, value] : entries_) {
    if (key.find(run) != std::string::npos) names.push_back(layout_.listed_name(key));
  }
  return names;
}

}  // namespace kelpwarden
