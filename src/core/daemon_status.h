#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace kelpwarden {

// How the daemon as a whole is doing, as seen from outside: whether start-up is done, when the
// scheduler last completed a cycle, whether both stores answered in it, and who shares the work.
// Written by the main thread and the scheduler, read by the HTTP endpoint. Safe for concurrent use
// without external synchronisation.
class DaemonStatus {
 public:
  struct Cycle {
    double ended_steady = 0;                         // steady seconds
    double ended_wall = 0;                           // wall-clock seconds
    std::optional<std::string> check_store_problem;  // nothing: it answered
    std::optional<std::string> state_store_problem;
    std::vector<std::string> instances;  // live instances sharing the rules, this one included
    long long rules_here = 0;            // rules run by this instance in the cycle
  };
  struct Snapshot {
    bool started = false;
    double started_steady = 0;
    double started_wall = 0;
    double cycle_secs = 60;
    long long cycles = 0;
    std::optional<Cycle> last_cycle;
  };

  void mark_started(double steady_now, double wall_now, double cycle_secs) {
    std::lock_guard lock(mutex_);
    status_.started = true;
    status_.started_steady = steady_now;
    status_.started_wall = wall_now;
    status_.cycle_secs = cycle_secs;
  }
  void set_cycle_secs(double cycle_secs) {
    std::lock_guard lock(mutex_);
    status_.cycle_secs = cycle_secs;
  }
  void note_cycle(Cycle cycle) {
    std::lock_guard lock(mutex_);
    ++status_.cycles;
    status_.last_cycle = std::move(cycle);
  }
  Snapshot snapshot() const {
    std::lock_guard lock(mutex_);
    return status_;
  }

 private:
  mutable std::mutex mutex_;
  Snapshot status_;  // guarded by mutex_
};

}  // namespace kelpwarden
