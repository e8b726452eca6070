/*
 * Compares the check_store and state_store sections in use with the current settings once the
 * settings generation has moved, and returns parsed settings for each that differs and parses; the
 * constructor takes the first baseline.
 */
#include "daemon/store_reload.h"

#include "daemon/daemon_config.h"

namespace kelpwarden {

StoreReloads::StoreReloads(const Config& config)
    : generation_(config.settings.generation()),
      check_store_(config.daemon_config.value("check_store", nlohmann::json())),
      state_store_(config.daemon_config.value("state_store", nlohmann::json())) {}

StoreReloads::Changes StoreReloads::take(const Config& config) {
  Changes changes;
  const unsigned long generation = config.settings.generation();
  if (generation == generation_) return changes;
  generation_ = generation;
  const std::shared_ptr<const nlohmann::json> current = config.settings.current();
  for (auto [name, in_use, change] :
       {std::tuple{"check_store", &check_store_, &changes.check_store},
        std::tuple{"state_store", &state_store_, &changes.state_store}}) {
    const nlohmann::json section = current->value(name, nlohmann::json());
    if (section == *in_use) continue;
    // Parsing comes first: if it throws, the old section stays the baseline and is compared again
    // after the next generation change.
    try {
      *change = store_settings(*current, name);
      *in_use = section;
    } catch (const StartupError&) {
    }
  }
  return changes;
}

}  // namespace kelpwarden
