#pragma once

#include <array>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>

namespace kelpwarden {

// One run of a rule as its worker saw it.
struct RuleRun {
  double at = 0;       // wall-clock seconds when it ended
  double seconds = 0;  // how long it took, query and evaluation
  bool query_failed = false;
  std::string source;     // the source queried: empty for Timestream
  std::string failure;    // why the query failed, or the first row that could not be used
  long long rows = 0;     // rows the query returned
  long long skipped = 0;  // rows that could not be used (a missing column, a value not a number)
  std::array<long long, 3> objects_by_state{};  // rows evaluated, by state (normal, warning,
                                                // critical)
};

// How the rules' runs fared: each worker reports every run (the query's success or the failure's
// cause, the rows it could and could not use); the scheduler reads what came in since it last
// looked, and each rule's run of failures, to decide whether the daemon has gone blind; the HTTP
// endpoint shows each rule's last run and totals. Safe for concurrent use without external
// synchronisation.
class QueryHealth {
 public:
  struct Summary {
    int succeeded = 0;
    int failed = 0;
    std::string last_failure;
    long long rows_skipped = 0;
  };
  struct RuleHealth {
    // Runs in a row whose query failed or none of whose rows could be used.
    int consecutive_failures = 0;
    std::string last_failure;
    bool rows_unusable = false;  // the streak is of rows that could not be used, not of queries
    // Runs in a row whose result was empty where the rule had rows (only for rules whose absence
    // is judged per rule); a run with rows ends it.
    int empty_runs = 0;
    std::string source;          // of its last run: empty for Timestream
    std::optional<RuleRun> last_run;
    long long runs = 0;
    long long query_failures = 0;
    long long rows_skipped = 0;
  };

  void record(const std::string& rule, const RuleRun& run) {
    std::lock_guard lock(mutex_);
    // The Timestream summary is of Timestream's queries alone; a source's runs are judged by its
    // rules' streaks.
    Summary not_timestream;
    Summary& summary = run.source.empty() ? recent_ : not_timestream;
    RuleHealth& health = rules_[rule];
    ++health.runs;
    health.last_run = run;
    health.source = run.source;
    health.rows_skipped += run.skipped;
    recent_.rows_skipped += run.skipped;
    const bool unusable = !run.query_failed && run.rows > 0 && run.skipped == run.rows;
    if (run.query_failed) {
      ++summary.failed;
      summary.last_failure = run.failure;
      ++health.query_failures;
    } else {
      ++summary.succeeded;
    }
    if (!run.query_failed && run.rows > 0) health.empty_runs = 0;
    if (run.query_failed || unusable) {
      ++health.consecutive_failures;
      health.last_failure = run.failure;
      health.rows_unusable = unusable;
    } else {
      health.consecutive_failures = 0;
      health.last_failure.clear();
      health.rows_unusable = false;
    }
  }

  // After a successful run of a rule with nothing else to say about it: whether its result was
  // empty where it had rows.
  void record_empty_result(const std::string& rule, bool empty) {
    std::lock_guard lock(mutex_);
    int& runs = rules_[rule].empty_runs;
    runs = empty ? runs + 1 : 0;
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
  // afresh (the rules of other sources keep theirs).
  void clear_streaks() {
    std::lock_guard lock(mutex_);
    for (auto& [rule, health] : rules_) {
      if (!health.source.empty()) continue;
      health.consecutive_failures = 0;
      health.last_failure.clear();
      health.rows_unusable = false;
    }
  }

  // Every rule reported so far; forgets the rules not in `live`.
  std::map<std::string, RuleHealth> rules(const std::set<std::string>& live) {
    std::lock_guard lock(mutex_);
    for (auto it = rules_.begin(); it != rules_.end();) {
      it = live.count(it->first) != 0 ? std::next(it) : rules_.erase(it);
    }
    return rules_;
  }
  // Every rule reported and not forgotten, without forgetting any.
  std::map<std::string, RuleHealth> rules() {
    std::lock_guard lock(mutex_);
    return rules_;
  }

 private:
  std::mutex mutex_;
  Summary recent_;                           // guarded by mutex_
  StateSummary states_;                      // guarded by mutex_
  std::map<std::string, RuleHealth> rules_;  // guarded by mutex_
};

}  // namespace kelpwarden
