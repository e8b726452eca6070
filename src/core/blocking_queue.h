#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace kelpwarden {

// An unbounded first-in, first-out queue that any number of threads may put into and take from.
// Putting never blocks; taking waits until an entry is there or the caller's time-out runs out.
// Safe for concurrent use without external synchronisation.
template <typename T>
class BlockingQueue {
 public:
  void put(T entry) {
    {
      std::lock_guard lock(mutex_);
      entries_.push_back(std::move(entry));
    }
    not_empty_.notify_one();
  }

  // Every entry, in order, with one wake-up of the takers: a page of results costs a waiting
  // consumer one wake-up rather than one per entry.
  void put_all(std::vector<T> batch) {
    if (batch.empty()) return;
    {
      std::lock_guard lock(mutex_);
      for (T& entry : batch) entries_.push_back(std::move(entry));
    }
    not_empty_.notify_all();
  }

  // The oldest entry, or nothing when the wait ended empty.
  std::optional<T> take(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    // Without a wait there is nothing to ask the kernel: a timed wait that has already run out
    // still costs a system call, once per entry for a consumer that drains a queue.
    if (entries_.empty() && timeout <= std::chrono::milliseconds::zero()) return std::nullopt;
    if (!not_empty_.wait_for(lock, timeout, [this] { return !entries_.empty(); })) {
      return std::nullopt;
    }
    T entry = std::move(entries_.front());
    entries_.pop_front();
    return entry;
  }

  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable not_empty_;
  std::deque<T> entries_;  // guarded by mutex_
};

}  // namespace kelpwarden
