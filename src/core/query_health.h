#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>

namespace kelpwarden {

// How the rules' queries fared: each worker reports every query it ran (the rule, the cycle it was
// queued in, success or the failure's cause); the scheduler reads per-cycle and per-rule summaries
// to decide whether the daemon has gone blind. Safe for concurrent use without external
// synchronisation.
class QueryHealth {
 public:
  struct CycleSummary {
    int succeeded = 0;
    int failed = 0;
    std::string last_failure;
  };
  struct RuleHealth {
    int consecutive_failures = 0;
    std::string last_failure;
  };

  void record(const std::string& rule, std::uint64_t cycle, bool succeeded,
              const std::string& failure = {}) {
    std::lock_guard lock(mutex_);
    CycleSummary& summary = cycles_[cycle];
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

  // The queries of `cycle` reported so far; forgets older cycles.
  CycleSummary cycle_summary(std::uint64_t cycle) {
    std::lock_guard lock(mutex_);
    cycles_.erase(cycles_.begin(), cycles_.lower_bound(cycle));
    const auto found = cycles_.find(cycle);
    return found == cycles_.end() ? CycleSummary{} : found->second;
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
  std::map<std::uint64_t, CycleSummary> cycles_;  // guarded by mutex_
  std::map<std::string, RuleHealth> rules_;       // guarded by mutex_
};

}  // namespace kelpwarden
