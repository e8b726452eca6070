#pragma once

#include <atomic>

namespace kelpwarden {

// What became of the alerts the workers queued, kept by the alert dispatcher and read by anyone
// (the shutdown summary, self-metrics). Every field is atomic.
struct AlertCounters {
  std::atomic<long long> queued{0};     // taken from alert_queue and made into events
  std::atomic<long long> sent{0};       // written to the alerting server, and its connection kept
                                        // open for the acceptance wait after
  std::atomic<long long> retried{0};    // send attempts of an event after its first
  std::atomic<long long> held{0};       // waiting in the outbox or for confirmation now; at the
                                        // end, left unsent
  std::atomic<long long> dropped{0};    // given up: outbox full, no client, or unencodable
  std::atomic<long long> reminders{0};  // reminders of lasting problems sent by the workers
};

}  // namespace kelpwarden
