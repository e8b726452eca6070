#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace kelpwarden {

// The rules queued and not yet finished by a worker, each with when it was queued: the scheduler
// marks a rule when it queues it and skips a rule still marked; a worker clears the mark when it is
// done with the rule. Safe for concurrent use without external synchronisation.
class RulesInFlight {
 public:
  using Clock = std::chrono::steady_clock;

  // Marks `rule` and returns nothing, or returns how long its earlier run has been going.
  std::optional<Clock::duration> begin(const std::string& rule) {
    std::lock_guard lock(mutex_);
    const auto [entry, added] = since_.try_emplace(rule, Clock::now());
    if (added) return std::nullopt;
    return Clock::now() - entry->second;
  }

  void finish(const std::string& rule) {
    std::lock_guard lock(mutex_);
    since_.erase(rule);
  }

 private:
  std::mutex mutex_;
  std::map<std::string, Clock::time_point> since_;  // guarded by mutex_
};

}  // namespace kelpwarden
