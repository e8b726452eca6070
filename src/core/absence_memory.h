#pragma once

#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace kelpwarden {

// What this process last saw of each "no data" rule's tracked objects: the full state key and a
// record that can stand in for the state, of every object of the rule's last complete check, and
// when the check ran. A state store that restarts empty loses every state; from this memory the
// objects that do not report any more are tracked again, so that their absence is still told.
// Bounded: at most kMaxObjects objects per rule are kept. Safe for concurrent use (the workers run
// any rule).
class AbsenceMemory {
 public:
  static constexpr std::size_t kMaxObjects = 50'000;

  struct State {
    std::string key;     // the state's full key
    std::string record;  // JSON text of a record that stands in for it
  };
  struct Seen {
    double at = 0;  // wall-clock seconds of the check
    std::vector<State> states;
    bool complete = true;  // false: more objects than are kept
  };

  void keep(const std::string& rule, Seen seen) {
    std::lock_guard lock(mutex_);
    if (seen.states.size() > kMaxObjects) {
      seen.states.resize(kMaxObjects);
      seen.complete = false;
    }
    rules_[rule] = std::move(seen);
  }
  std::optional<Seen> recall(const std::string& rule) const {
    std::lock_guard lock(mutex_);
    const auto found = rules_.find(rule);
    if (found == rules_.end()) return std::nullopt;
    return found->second;
  }
  void forget(const std::string& rule) {
    std::lock_guard lock(mutex_);
    rules_.erase(rule);
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::string, Seen> rules_;  // guarded by mutex_
};

}  // namespace kelpwarden
