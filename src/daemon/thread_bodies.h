#pragma once

#include "core/config.h"

namespace kelpwarden {

// The bodies of the daemon's threads. Each takes the shared context and nothing else, and ends
// once it sees CONFIG_FLAG_EXIT.
void alert_thread(Config& config);
void metrics_thread(Config& config);
void expiration_thread(Config& config);
void worker_thread(Config& config);

}  // namespace kelpwarden
