#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "silence/silence.h"

namespace kelpwarden {

// The silences in force, as the scheduler last read them, for the workers to match against, and
// what they held back: a total of packets and, per silence, the objects. Safe for concurrent use
// without external synchronisation.
class SilenceBoard {
 public:
  SilenceBoard() : current_(std::make_shared<const SilenceSet>()) {}

  std::shared_ptr<const SilenceSet> current() const {
    std::lock_guard lock(mutex_);
    return current_;
  }

  struct Ended {
    Silence silence;
    std::size_t objects = 0;  // objects whose packets it held back
  };
  struct Change {
    std::vector<Silence> started;
    std::vector<Ended> ended;
  };
  // Puts `next` in force; tells which silences began and which ended since the last call.
  Change replace(std::shared_ptr<const SilenceSet> next);

  // A packet of `objid` held back by the silence `silence_id`.
  void note_held(const std::string& silence_id, const std::string& objid);
  long long held_back() const { return held_back_.load(); }

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<const SilenceSet> current_;                  // guarded by mutex_
  std::map<std::string, std::set<std::string>> held_objects_;  // guarded by mutex_
  std::atomic<long long> held_back_{0};  // atomic: packets held back since start-up
};

}  // namespace kelpwarden
