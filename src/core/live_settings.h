#pragma once

#include <nlohmann/json.hpp>

#include <atomic>
#include <memory>
#include <mutex>

namespace kelpwarden {

// The configuration in force, which a reload replaces while the daemon runs: threads that can
// take a change look at the generation between items and read the settings anew when it moved.
// Safe for concurrent use without external synchronisation.
class LiveSettings {
 public:
  explicit LiveSettings(nlohmann::json initial)
      : current_(std::make_shared<const nlohmann::json>(std::move(initial))) {}

  std::shared_ptr<const nlohmann::json> current() const {
    std::lock_guard lock(mutex_);
    return current_;
  }
  // Moves on with each replacement.
  unsigned long generation() const { return generation_.load(); }
  void replace(nlohmann::json next) {
    {
      std::lock_guard lock(mutex_);
      current_ = std::make_shared<const nlohmann::json>(std::move(next));
    }
    ++generation_;
  }

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<const nlohmann::json> current_;  // guarded by mutex_
  std::atomic<unsigned long> generation_{0};
};

}  // namespace kelpwarden
