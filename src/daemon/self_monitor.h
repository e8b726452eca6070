#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>

#include "core/clock.h"
#include "core/config.h"
#include "core/query_health.h"
#include "daemon/store_reload.h"
#include "state/state_tracker.h"
#include "store/redis_store.h"

namespace kelpwarden {

// Compares the wall-clock reading `wall` (just taken) with the monotonic clock and logs a WARNING,
// once per step, when the wall clock has been set back; the step counts in config.clock_steps.
void note_clock_step(Config& config, double wall);

// The daemon watching itself: when it cannot read its rules, when every Timestream query of a cycle
// failed, when every rule of a query source has failed for several cycles running, when the state
// store failed every state update of a cycle, or when one rule's query has failed for several
// cycles running (or, for a rule whose absence of objects is judged per rule, returned no rows
// where it had rows), it raises an alert of its own (host: this machine, object
// kelpwarden/check_store, kelpwarden/timestream, kelpwarden/state_store,
// kelpwarden/source:<source name> or kelpwarden/<rule key name>, rc 2) and one rc 0 alert when that
// works again. The states are tracked in the state store like any object, so a restart neither
// repeats an alert nor forgets a recovery; while the state store cannot be reached, what this
// process last said stands in. Owns its state store connection and tracker; used by the scheduler's
// thread alone.
class SelfMonitor {
 public:
  SelfMonitor(Config& config, int failed_query_cycles, std::string hostname,
              WallClock clock = wall_clock_seconds);

  // After the check store was listed: nothing when it worked, else the failure.
  void check_store_read(const std::optional<std::string>& failure);
  // Judges the queries reported since the last review, and each rule's run of failures.
  // `live_rules` are the rules due in the last cycle (queued, or still running).
  void review_queries(const std::set<std::string>& live_rules);
  // Asks the state store once: nothing when it answers, else why not.
  std::optional<std::string> state_store_problem();
  void set_failed_query_cycles(int cycles) { failed_query_cycles_ = cycles; }

 private:
  void observe(const std::string& object, int rc, const std::string& text);
  // The alert of each query source (kelpwarden/source:<name>) whose rules' queries have all
  // failed failed_query_cycles_ cycles running, and its recovery once one works; the sources that
  // are blind, whose rules' own alerts it stands in for.
  std::set<std::string> review_sources(const std::map<std::string, QueryHealth::RuleHealth>& rules);
  // The result of one of the daemon's own observations, evaluated now.
  AlertResult own_result(const std::string& object, int rc, const std::string& text);
  // The outputs' notice of an observation: a packet due, a problem going on, or one that ended.
  void tell_outputs(const std::string& object, int rc, const std::string& text,
                    std::optional<int> previous, bool packet, bool silenced);
  // The rc last said about `object`: by this process, else as the state store remembers it.
  std::optional<int> recall(const std::string& object);
  std::string object_id(const std::string& object) const;

  Config& config_;
  int failed_query_cycles_;
  const std::string hostname_;
  WallClock clock_;
  RedisStore state_store_;
  StateTracker tracker_;
  StoreReloads store_reloads_;        // a reload that moves the state store connects it anew
  std::map<std::string, int> known_;  // the rc last observed per object by this process
  std::map<std::string, int> held_;   // problems a silence held back, not yet told
  std::set<std::string> empty_said_;  // rules last alerted for results empty where they had rows
};

}  // namespace kelpwarden
