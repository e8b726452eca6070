#pragma once

#include <optional>
#include <string>
#include <vector>

#include "silence/silence.h"

namespace kelpwarden {

class RedisStore;

// Silences kept in the check store, one key each under "silence:<id>", outside the rule family.
// Each key expires by itself a day after the silence's end, so ended silences stay listable for a
// while and then vanish. Uses the caller's store; throws StoreError subclasses for the store's
// failures.
class SilenceStore {
 public:
  static constexpr double kKeptAfterEnd = 86'400;

  explicit SilenceStore(RedisStore& check_store) : store_(check_store) {}

  // Stores a new silence (its id must be set).
  void add(const Silence& silence);
  // Every silence still stored, in no order, read in one pipeline after the listing; records
  // that cannot be read are reported in `unreadable` (key name: why) when given.
  std::vector<Silence> all(std::vector<std::string>* unreadable = nullptr);
  // Ends a silence at `now`; false when there is no such silence or it had already ended.
  bool expire(const std::string& id, double now);
  // Moves the end of a silence that has not ended by `now` to `ends_at`; the silence as it now
  // stands, or nothing when there is no such silence or it had already ended.
  std::optional<Silence> extend(const std::string& id, double ends_at, double now);

  // A new random id: 12 hexadecimal digits.
  static std::string new_id();

 private:
  void write(const Silence& silence);
  RedisStore& store_;
};

}  // namespace kelpwarden
