#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "coord/membership.h"
#include "coord/rule_leases.h"
#include "core/logging.h"
#include "store/redis_store.h"

namespace kelpwarden {

// How long leases and registry entries last for a cycle of `cycle_secs`, and how often an
// instance renews its entry. A dead instance's entry is gone after half a cycle and its leases
// after one, so that its rules run elsewhere within two cycles.
struct CoordinationTimes {
  std::chrono::milliseconds lease;
  std::chrono::milliseconds member;
  double heartbeat_every_secs;
};
CoordinationTimes coordination_times(double cycle_secs);

// An id no other instance has or had: host name, process id and start time in milliseconds.
std::string make_instance_id(const std::string& host, long long pid, long long start_ms);

// What the scheduler may do with a due rule.
struct Claim {
  enum class Kind { run, elsewhere, leased_elsewhere };
  Kind kind = Kind::run;
  std::string other;  // the owner or lease holder, when not run here
};

class RegistryRenewal;

// Where the renewal thread's store now is: new options after a reload moved the state store,
// else nothing. Called on the renewal thread only.
using StoreMoves = std::function<std::optional<RedisStoreOptions>()>;

// This instance's part in sharing the rules of one check store with the other live instances:
// registers and renews it in the registry, decides by rendezvous hashing over the live instances
// which rules are this instance's, and takes their leases. The registry and the leases live in the
// state store, which every instance writes anyway; the check store stays read-only. When the
// server refuses the registry's commands (a restricted user, scripting turned off), the instance
// runs every rule itself, with an ERROR, and tries again each cycle. Owns the registry entry, the
// set of leases taken and, once keep_renewing() is called, a thread that renews the entry between
// cycles on a store of its own. Uses the scheduler's state store; otherwise owned and used by the
// scheduler's thread.
class Coordinator {
 public:
  Coordinator(RedisStore& state_store, const RuleLeases& leases, CoordinationTimes times,
              Logger logger, nlohmann::json identity);
  ~Coordinator();
  Coordinator(const Coordinator&) = delete;
  Coordinator& operator=(const Coordinator&) = delete;

  // Renews the registry entry every heartbeat_every_secs() from now on, on a thread of its own
  // with a store opened from `store`, so that a server that stalls (a paused Redis, a slow
  // network) holds up the renewal alone and never the scheduler's cycles.
  void keep_renewing(RedisStoreOptions store, StoreMoves moves = {});
  // Renews the registry entry on `store`; failures are left to the next renewal. Safe to call from
  // the renewal thread while the scheduler's thread uses the coordinator.
  void renew(RedisStore& store);

  // Renews the registry entry and learns the live instances. Throws RedisConnectionError when
  // the state store does not answer.
  void begin_cycle();
  // What the last cycle did, sent with every later heartbeat.
  void set_report(nlohmann::json report);

  // Whether this instance owns `key` among the live instances (rules, the expiry's shares).
  bool owns(std::string_view key) const;
  // For a due rule: run it here (its lease taken or renewed), or not. Throws
  // RedisConnectionError when the state store does not answer.
  Claim claim(const std::string& rule);
  // Stops the renewals, gives up every lease taken and removes the registry entry; failures are
  // logged.
  void leave();

  // The other live instances (none while running alone).
  std::size_t others() const { return alone_ ? 0 : members_.size() - 1; }
  const std::string& instance_id() const { return leases_.instance_id(); }
  // The live instances, this one included (only this one while running alone).
  std::vector<std::string> members() const {
    return alone_ ? std::vector<std::string>{instance_id()} : members_;
  }
  double heartbeat_every_secs() const { return times_.heartbeat_every_secs; }

 private:
  void heartbeat();
  nlohmann::json record() const;
  void note_members(const std::vector<std::string>& ids);

  RedisStore& state_store_;
  const RuleLeases& leases_;
  const CoordinationTimes times_;
  const Logger logger_;
  const nlohmann::json identity_;
  Membership membership_;
  mutable std::mutex report_mutex_;
  nlohmann::json report_ = nlohmann::json::object();  // guarded by report_mutex_
  std::vector<std::string> members_;                  // live ids, sorted, this one included
  bool alone_ = true;                                 // no registry yet, or the server refuses it
  bool refused_logged_ = false;
  std::set<std::string> leased_;  // rules whose lease this instance took and has not given up
  std::unique_ptr<RegistryRenewal> renewal_;
};

}  // namespace kelpwarden
