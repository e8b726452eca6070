#include "daemon/expirer.h"

#include <cmath>

#include "store/store_errors.h"

namespace kelpwarden {

Expirer::Expirer(Config& config, WallClock clock)
    : config_(config),
      state_store_(store_options(config.state_store.value_or(StoreSettings{"127.0.0.1", "state"}))),
      tracker_(state_store_, std::move(clock)) {}

void Expirer::run() {
  while (true) {
    std::optional<ExpiryItem> item = config_.expire_queue.take(QUEUE_WAIT);
    if (!item) {
      if (config_.exit_requested()) return;
      continue;
    }
    handle(*item);
  }
}

void Expirer::handle(const ExpiryItem& item) {
  config_.logger->info("[tid={}] Performing expiry for rule {}", current_thread_id(), item.name);
  try {
    for (const std::string& objid : state_store_.keys(item.name)) {
      double idle = 0;
      try {
        idle = tracker_.last_touched_duration(objid);
      } catch (const InvalidValueError&) {
        continue;  // removed since the listing, by another thread
      }
      if (idle > STATE_EXPIRE_SECS) {
        config_.logger->info("Expiring objid {} last_touched={}", objid,
                             static_cast<long long>(std::trunc(idle)));
        try {
          tracker_.remove(objid);
        } catch (const InvalidValueError&) {
        }
      }
    }
  } catch (const std::exception& error) {
    config_.logger->warn("An error occurred while expiring the states of rule {}", item.name);
    config_.logger->warn("The exception was: {}", error.what());
  }
}

}  // namespace kelpwarden
