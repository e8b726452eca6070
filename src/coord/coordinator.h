#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "coord/membership.h"
#include "coord/rule_leases.h"
#include "core/logging.h"

namespace kelpwarden {

class RedisStore;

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

// This instance's part in sharing the rules of one check store with the other live instances:
// registers and renews it in the registry, decides by rendezvous hashing over the live instances
// which rules are this instance's, and takes their leases. When the server refuses the
// registry's commands (a restricted user, scripting turned off), the instance runs every rule
// itself, with an ERROR, and tries again each cycle. Owns the registry entry and the set of
// leases taken; uses the scheduler's check store. Owned and used by the scheduler's thread.
class Coordinator {
 public:
  Coordinator(RedisStore& check_store, const RuleLeases& leases, CoordinationTimes times,
              Logger logger, nlohmann::json identity, std::function<double()> monotonic);

  // Renews the registry entry and learns the live instances. Throws RedisConnectionError when
  // the check store does not answer.
  void begin_cycle();
  // Renews the registry entry if it is due; failures are left to the next cycle.
  void keep_alive();
  // What the last cycle did, sent with every later heartbeat.
  void set_report(nlohmann::json report) { report_ = std::move(report); }

  // Whether this instance owns `key` among the live instances (rules, the expiry's shares).
  bool owns(std::string_view key) const;
  // For a due rule: run it here (its lease taken or renewed), or not. Throws
  // RedisConnectionError when the check store does not answer.
  Claim claim(const std::string& rule);
  // Gives up every lease taken and removes the registry entry; failures are logged.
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
  void note_members(const std::vector<std::string>& ids);

  RedisStore& check_store_;
  const RuleLeases& leases_;
  const CoordinationTimes times_;
  const Logger logger_;
  const nlohmann::json identity_;
  std::function<double()> monotonic_;
  Membership membership_;
  nlohmann::json report_ = nlohmann::json::object();
  std::vector<std::string> members_;  // live ids, sorted, this one included
  bool alone_ = true;                 // no registry yet, or the server refuses it
  bool refused_logged_ = false;
  std::optional<double> last_heartbeat_;
  std::set<std::string> leased_;  // rules whose lease this instance took and has not given up
};

}  // namespace kelpwarden
