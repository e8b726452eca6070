#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <vector>

#include "core/records.h"

namespace kelpwarden {

// The default of the `metrics` key queue_limit: about 40 MB of queued results at the most.
inline constexpr std::size_t METRICS_QUEUE_LIMIT_DEFAULT = 100'000;

// What became of the measurements of the metrics path since start-up. Every field is atomic.
struct MeasurementCounters {
  std::atomic<long long> written{0};         // taken by InfluxDB
  std::atomic<long long> dropped_full{0};    // not admitted: the path held its limit
  std::atomic<long long> refused{0};         // in a batch InfluxDB refused as malformed
  std::atomic<long long> dropped_unsent{0};  // left unwritten at shutdown or at a reload
};

// The queue from the workers to the metrics thread, and the bound on every measurement the metrics
// path holds: results waiting here plus the measurements the metrics thread has taken and not yet
// seen written or dropped ("held"). While queued + held has reached the limit, new results are
// dropped and counted: what is already on its way is kept, so a long outage leaves one gap that
// begins when the bound was reached. Putting never blocks; taking waits at most the caller's
// time-out. Safe for concurrent use without external synchronisation.
class MetricQueue {
 public:
  explicit MetricQueue(std::size_t limit = METRICS_QUEUE_LIMIT_DEFAULT) : limit_(limit) {}

  void put(AlertPair entry);
  // As many as the bound admits, in order, with one wake-up of the taker; the rest are dropped.
  void put_all(std::vector<AlertPair> batch);

  // The oldest entry, or nothing when the wait ended empty. The entry no longer counts against the
  // limit.
  std::optional<AlertPair> take(std::chrono::milliseconds timeout);
  // Up to `max` entries, oldest first, waiting at most `timeout` for the first. They go on
  // counting against the limit as held until release().
  std::vector<AlertPair> take_held(std::size_t max, std::chrono::milliseconds timeout);
  // Counts one measurement made past the queue as held; false (and counted as dropped) when the
  // bound is reached.
  bool hold_one();
  // Held measurements that were written or dropped.
  void release(std::size_t count);

  std::size_t size() const;
  std::size_t held() const { return held_.load(); }
  std::size_t limit() const { return limit_.load(); }
  void set_limit(std::size_t limit) { limit_.store(limit); }

  MeasurementCounters counters;

 private:
  std::size_t room() const;  // with mutex_ held

  mutable std::mutex mutex_;
  std::condition_variable not_empty_;
  std::deque<AlertPair> entries_;  // guarded by mutex_
  std::atomic<std::size_t> limit_;
  // Changed with mutex_ held, so that an admission sees queue and held together; read without.
  std::atomic<std::size_t> held_{0};
};

}  // namespace kelpwarden
