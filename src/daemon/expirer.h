#pragma once

#include "core/clock.h"
#include "core/config.h"
#include "state/state_tracker.h"
#include "store/redis_store.h"

namespace kelpwarden {

// The expiry thread's life: for each expiry item, removes the tracked states listed under the
// rule's key name that have gone unseen for more than STATE_EXPIRE_SECS. Owns its state store and
// tracker. Store failures are logged and end only the item concerned.
class Expirer {
 public:
  explicit Expirer(Config& config, WallClock clock = wall_clock_seconds);

  // Handles every item it takes; ends on an empty wait with the exit flag set.
  void run();
  void handle(const ExpiryItem& item);

 private:
  Config& config_;
  RedisStore state_store_;
  StateTracker tracker_;
};

}  // namespace kelpwarden
