#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <deque>
#include <optional>
#include <string>
#include <utility>

#include "alerting/velmora_event.h"

namespace kelpwarden {

// One alert waiting to be delivered: its event, made (and time-stamped) once, and what to say
// about it in the log.
struct HeldAlert {
  std::string rule;
  VelmoraEvent event;
  int attempts = 0;   // sends tried so far
  std::string entry;  // its text in the state store's copy of the outbox; empty without one
};

// Alerts waiting for delivery, oldest first, at most `limit` of them: putting one more into a full
// outbox drops the oldest. Owned and used by one thread.
class AlertOutbox {
 public:
  explicit AlertOutbox(std::size_t limit) : limit_(limit < 1 ? 1 : limit) {}

  // Returns the oldest alert when it was dropped to make room.
  std::optional<HeldAlert> put(HeldAlert alert) {
    std::optional<HeldAlert> dropped;
    if (alerts_.size() >= limit_) {
      dropped = std::move(alerts_.front());
      alerts_.pop_front();
    }
    alerts_.push_back(std::move(alert));
    return dropped;
  }

  bool empty() const { return alerts_.empty(); }
  std::size_t size() const { return alerts_.size(); }
  std::size_t limit() const { return limit_; }
  HeldAlert& front() { return alerts_.front(); }
  const std::deque<HeldAlert>& alerts() const { return alerts_; }
  void pop() { alerts_.pop_front(); }
  // Puts alerts back at the head, in their order, ahead of everything waiting; the limit may be
  // passed by them (they were taken from this outbox).
  void put_back(std::deque<HeldAlert> alerts) {
    alerts_.insert(alerts_.begin(), std::make_move_iterator(alerts.begin()),
                   std::make_move_iterator(alerts.end()));
  }

 private:
  std::size_t limit_;
  std::deque<HeldAlert> alerts_;
};

// The pause before the next attempt after consecutive failures: `first`, doubling each time, never
// more than `most`. reset() after a success.
class RetryBackoff {
 public:
  using Duration = std::chrono::milliseconds;
  RetryBackoff(Duration first = std::chrono::seconds(1), Duration most = std::chrono::seconds(30))
      : first_(first), most_(most), next_(first) {}

  Duration next() {
    const Duration pause = next_;
    next_ = std::min(next_ * 2, most_);
    return pause;
  }
  void reset() { next_ = first_; }

 private:
  Duration first_;
  Duration most_;
  Duration next_;
};

}  // namespace kelpwarden
