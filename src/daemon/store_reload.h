#pragma once

#include <nlohmann/json.hpp>

#include <optional>

#include "core/config.h"
#include "core/store_settings.h"

namespace kelpwarden {

// For a thread that owns store connections: notices a reload that changed the check_store or
// state_store section, so that the thread connects anew (a moved server, a new password or
// prefix). Used by its owning thread alone.
class StoreReloads {
 public:
  explicit StoreReloads(const Config& config);

  struct Changes {
    std::optional<StoreSettings> check_store;  // present when the section changed
    std::optional<StoreSettings> state_store;
  };
  // What changed since the last call (or since start-up); nothing when no reload happened. A
  // section that cannot be read (the reload checked it, so rarely) is left as it was.
  Changes take(const Config& config);

 private:
  unsigned long generation_;
  nlohmann::json check_store_;  // the sections in use
  nlohmann::json state_store_;
};

}  // namespace kelpwarden
