#pragma once

#include <chrono>

namespace kelpwarden {

// Seconds.
inline constexpr double CHECK_INTERVAL_DEFAULT = 60;
inline constexpr double EXPIRE_INTERVAL_DEFAULT = 300;
inline constexpr double METRICS_BACKOFF_SECS = 300;
inline constexpr double STATE_EXPIRE_SECS = 3600;

inline constexpr unsigned CONFIG_FLAG_EXIT = 1;
// Set at shutdown once every thread that feeds alert_queue and metric_queue has ended, so that
// the threads draining them know nothing more will come.
inline constexpr unsigned CONFIG_FLAG_PRODUCERS_DONE = 2;

// How long every consuming thread waits on its queue before it looks at the exit flag.
inline constexpr std::chrono::milliseconds QUEUE_WAIT{5000};

inline constexpr int DEFAULT_WORK_THREADS = 2;
inline constexpr int MAX_WORKER_THREADS = 50;

}  // namespace kelpwarden
