#pragma once

#include "core/config.h"
#include "outputs/output_sender.h"

namespace kelpwarden {

// The bodies of the daemon's threads. Each takes the shared context and nothing else, and ends
// once it sees CONFIG_FLAG_EXIT.
void alert_thread(Config& config);
void metrics_thread(Config& config);
void expiration_thread(Config& config);
void worker_thread(Config& config);
// One output beside the packet server: the shared context and the output's sender.
void output_thread(Config& config, OutputSender& sender);

}  // namespace kelpwarden
