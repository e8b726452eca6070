/*
 * Keeps a bounded first-in, first-out queue whose limit covers queued entries and held ones
 * together. put(), put_all() and hold_one() ask room() for a place under the mutex; take() frees
 * the place at once, while take_held() turns it into a hold that release() ends.
 */
#include "metrics/metric_queue.h"

namespace kelpwarden {

std::size_t MetricQueue::room() const {
  const std::size_t used = entries_.size() + held_.load();
  const std::size_t limit = limit_.load();
  // set_limit() can put the limit below what is in use; with 120 used and a limit of 100 the
  // unsigned subtraction would wrap, so the answer is 0.
  return used >= limit ? 0 : limit - used;
}

void MetricQueue::put(AlertPair entry) {
  {
    std::lock_guard lock(mutex_);
    if (room() == 0) {
      ++counters.dropped_full;
      return;
    }
    entries_.push_back(std::move(entry));
  }
  not_empty_.notify_one();
}

void MetricQueue::put_all(std::vector<AlertPair> batch) {
  if (batch.empty()) return;
  std::size_t admitted = 0;
  {
    std::lock_guard lock(mutex_);
    // With limit 100, 90 queued and 5 held, a batch of 8 gets its first 5 in and loses the last 3.
    admitted = std::min(batch.size(), room());
    for (std::size_t i = 0; i < admitted; ++i) entries_.push_back(std::move(batch[i]));
  }
  // What was not admitted is freed here, outside the lock.
  if (admitted < batch.size())
    counters.dropped_full += static_cast<long long>(batch.size() - admitted);
  if (admitted > 0) not_empty_.notify_all();
}

std::optional<AlertPair> MetricQueue::take(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  if (entries_.empty() && timeout <= std::chrono::milliseconds::zero()) return std::nullopt;
  if (!not_empty_.wait_for(lock, timeout, [this] { return !entries_.empty(); })) {
    return std::nullopt;
  }
  AlertPair entry = std::move(entries_.front());
  entries_.pop_front();
  return entry;
}

std::vector<AlertPair> MetricQueue::take_held(std::size_t max, std::chrono::milliseconds timeout) {
  std::vector<AlertPair> taken;
  std::unique_lock lock(mutex_);
  if (entries_.empty() && timeout <= std::chrono::milliseconds::zero()) return taken;
  if (!not_empty_.wait_for(lock, timeout, [this] { return !entries_.empty(); })) return taken;
  const std::size_t count = std::min(max, entries_.size());
  taken.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    taken.push_back(std::move(entries_.front()));
    entries_.pop_front();
  }
  // Raised under the lock that removed the entries, so no admission can see their places as free.
  held_ += count;
  return taken;
}

bool MetricQueue::hold_one() {
  std::lock_guard lock(mutex_);
  if (room() == 0) {
    ++counters.dropped_full;
    return false;
  }
  ++held_;
  return true;
}

void MetricQueue::release(std::size_t count) {
  std::lock_guard lock(mutex_);
  // Capped at what is held, so the unsigned count cannot wrap below zero.
  held_ -= std::min(count, held_.load());
}

std::size_t MetricQueue::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

}  // namespace kelpwarden
