#pragma once

#include <functional>
#include <optional>
#include <string>
#include <unordered_set>

#include "core/clock.h"
#include "core/config.h"
#include "daemon/store_reload.h"
#include "state/decision_history.h"
#include "state/state_batch.h"
#include "state/state_tracker.h"
#include "store/redis_store.h"

namespace kelpwarden {

// The expiry thread's life: for each expiry item, removes the tracked states listed under the
// rule's key name (or, for the item of removed rules, those of no listed rule) that have gone
// unseen for more than STATE_EXPIRE_SECS: one check-and-remove command on the server per SCAN
// page, each record removed atomically with its check, and its decision history after it. A record
// that cannot be read is skipped with
// a warning; other store failures are logged and end only the item concerned. A record kept with
// close_on_expiry whose problem was announced gets its rc 0 packet as it goes (the problems of a
// removed or disabled rule go at once). Owns its state store and tracker.
class Expirer {
 public:
  explicit Expirer(Config& config, WallClock clock = wall_clock_seconds);

  // Handles every item it takes; ends on an empty wait with the exit flag set.
  void run();
  void handle(const ExpiryItem& item);

 private:
  static bool belongs_to_any(const std::string& objid,
                             const std::unordered_set<std::string>& rules);
  // Why the states of an item go: idle, or every closable problem at once because the rule is
  // gone or disabled.
  enum class Ending { idle, rule_removed, rule_disabled };

  // With `keep_until_no_data_sent`, a state whose "no data" alert is still to come stays.
  void expire_if_idle(const std::string& objid, bool keep_until_no_data_sent);
  // Expires the idle states among one SCAN page's keys in one command; `wanted` filters them.
  // The outputs hear of every problem removed, under `rule_name` where the rule is known.
  void expire_page(RedisConnection& node, const std::vector<std::string>& full_keys,
                   const std::function<bool(const std::string& objid)>& wanted,
                   bool keep_until_no_data_sent, const std::optional<std::string>& rule_name,
                   Ending ending);
  // Logs and queues the rc 0 packet that ends an announced problem whose state goes.
  void close_problem(const std::string& rule_key, AlertResult result);

  Config& config_;
  RedisStore state_store_;
  StateTracker tracker_;  // for records the batch cannot read
  StateBatch batch_;
  DecisionHistory history_;  // removed with each state
  WallClock clock_;
  StoreReloads store_reloads_;  // a reload that moves the state store connects it anew
};

}  // namespace kelpwarden
