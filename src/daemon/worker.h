#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "core/clock.h"
#include "core/config.h"
#include "daemon/store_reload.h"
#include "rules/query_client.h"
#include "sources/source_clients.h"
#include "state/decision_history.h"
#include "state/state_batch.h"
#include "state/state_tracker.h"
#include "store/redis_store.h"

namespace kelpwarden {

// Whether a run that evaluated `rows` rows and read `response_bytes` bytes of answers left enough
// freed memory behind that its thread should give it back to the system now.
bool worth_returning_memory(long long rows, std::uint64_t response_bytes);

// One worker thread's life: takes work items, runs each rule's query, reads the rows and hands
// them, a page at a time, to the page evaluation. Where rules are shared with other instances, it
// confirms this instance's lease on the rule (in the state store) before the query and before each
// page, and drops the rest of a run whose lease another instance has taken or that cannot be
// confirmed. Owns its state store, check store, tracker and query clients (Timestream's and one
// per source its rules name). Every failure is logged as warnings and gives up only the item or
// row concerned.
class Worker {
 public:
  // A rule without `source` is queried with `make_client`'s client; one naming a source of the
  // `sources` section with `make_source_client`'s client of it.
  Worker(Config& config, QueryClientFactory make_client, WallClock clock = wall_clock_seconds,
         SourceClientFactory make_source_client = source_client_factory());

  // Takes items until the exit flag is seen.
  void run();
  // Runs one work item.
  void handle(const WorkItem& item);

 private:
  bool create_client(bool at_start);
  // The client of the source `name`, made when first needed; null (after its warnings) when it
  // cannot be made, `failure` then saying why.
  QueryClient* source_client(const std::string& name, std::string& failure);
  // Whether this instance still holds the rule's lease (always, where nothing is shared); a
  // WARNING says why not, ending with `dropping`.
  // `held_since` is when the lease was last known to be this instance's (steady seconds): when it
  // lies further back than a lease lasts, this daemon was stalled and losing the lease is no
  // surprise, which the WARNING says.
  bool lease_confirmed(const WorkItem& item, const std::string& rule_name, const char* dropping,
                       double held_since);
  // After a run of a rule with a "no data" setting: counts the run toward (or, failed, against)
  // the rule's observation, and raises the alerts of objects that have stopped reporting.
  void watch_absence(const WorkItem& item, const std::string& rule_name, bool succeeded,
                     double run_start);
  // After a run that found the rule's observation record gone: the state store was emptied, and
  // the objects this process last saw of the rule are tracked again from its memory.
  void restore_forgotten_states(const WorkItem& item, const std::string& rule_name, double now);

  Config& config_;
  QueryClientFactory make_client_;
  RedisStore state_store_;
  RedisStore check_store_;
  StateTracker tracker_;
  StateBatch batch_;
  DecisionHistory history_;
  std::unique_ptr<QueryClient> client_;  // absent until created; kept once created
  SourceClientFactory make_source_client_;
  // By source name, made as rules need them; all made anew after a reload.
  std::map<std::string, std::unique_ptr<QueryClient>> source_clients_;
  WallClock clock_;
  // The time the current run's rows are judged at (its work item's), when it has one; the tracker
  // and the evaluation read it in place of the clock.
  double judged_at_ = 0;
  double judging_time() const { return judged_at_ > 0 ? judged_at_ : clock_(); }
  double cycle_secs_;                      // the scheduler's cycle, from the configuration in force
  bool close_on_expiry_;                   // tuning.close_on_expiry in force
  long long run_rows_ = 0;                 // rows handed to evaluation by the current (or last) run
  unsigned long settings_generation_ = 0;  // of Config::settings, when the client was made
  StoreReloads store_reloads_;
};

}  // namespace kelpwarden
