#pragma once

#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>

namespace kelpwarden {

// How the rules' queries fared: each worker reports every query it ran (the rule, success or the
// failure's cause); the scheduler reads what came in since it last looked, and each rule's run of
// failures, to decide whether the daemon has gone blind. Safe for concurrent use without external
// synchronisation.
class QueryHealth {
 public:
  struct Summary {
    int succeeded = 0;
    int failed = 0;
    std::string last_failure;
  };
  struct RuleHealth {
    int consecutive_failures = 0;
    std::string last_failure;
  };

  void record(const std::string& rule, bool succeeded, const std::string& failure = {}) {
    std::lock_guard lock(mutex_);
    Summary& summary = recent_;
    RuleHealth& health = rules_[rule];
    if (succeeded) {
      ++summary.succeeded;
      health.consecutive_failures = 0;
      health.last_failure.clear();
    } else {
      ++summary.failed;
      summary.last_failure = failure;
      ++health.consecutive_failures;
      health.last_failure = failure;
    }
  }

  // How a rule's state updates fared in one run: how many were tried, how many the state store
  // refused or never answered, and its last such reply.
  void record_states(long long updates, long long failed, const std::string& reply) {
    std::lock_guard lock(mutex_);
    states_.updates += updates;
    states_.failed += failed;
    if (failed > 0) states_.last_failure = reply;
  }
  struct StateSummary {
    long long updates = 0;
    long long failed = 0;
    std::string last_failure;
  };
  // The state updates reported since the last call.
  StateSummary take_states() {
    std::lock_guard lock(mutex_);
    return std::exchange(states_, StateSummary{});
  }

  // The queries reported since the last call.
  Summary take_recent() {
    std::lock_guard lock(mutex_);
    return std::exchange(recent_, Summary{});
  }

  // Failures while the whole service was down say nothing about any one rule: their runs start
  // afresh.
  void clear_streaks() {
    std::lock_guard lock(mutex_);
    for (auto& [rule, health] : rules_) health = RuleHealth{};
  }

  // Every rule reported so far; forgets the rules not in `live`.
  std::map<std::string, RuleHealth> rules(const std::set<std::string>& live) {
    std::lock_guard lock(mutex_);
    for (auto it = rules_.begin(); it != rules_.end();) {
      it = live.count(it->first) != 0 ? std::next(it) : rules_.erase(it);
    }
    return rules_;
  }

 private:
  std::mutex mutex_;
  Summary recent_;                           // guarded by mutex_
  StateSummary states_;                      // guarded by mutex_
  std::map<std::string, RuleHealth> rules_;  // guarded by mutex_
};

}  // namespace kelpwarden
