/*
 * Divides the rules among the live instances by rendezvous hashing and backs each owned rule with
 * a lease in the state store. begin_cycle() refreshes members_, from which owns() and claim() then
 * decide without asking the registry again. A refusal by the server makes the instance run
 * everything alone until a later heartbeat succeeds, while connection errors in begin_cycle() and
 * claim() reach the caller. renew() may run on another thread, so report_ is read and written
 * under a lock; the member list and the leases stay with the scheduler's thread.
 */
#include "coord/coordinator.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "coord/registry_renewal.h"
#include "coord/rendezvous.h"
#include "store/redis_store.h"
#include "store/store_errors.h"

namespace kelpwarden {

CoordinationTimes coordination_times(double cycle_secs) {
  const auto ms = [](double secs) {
    return std::chrono::milliseconds(static_cast<long long>(std::llround(secs * 1000)));
  };
  // An entry lasts half a cycle and is renewed three times within that. A cycle of 60 s gives a
  // lease of 60000 ms, an entry of 30000 ms and a renewal every 10 s.
  const double member_secs = cycle_secs / 2;
  return CoordinationTimes{ms(cycle_secs), ms(member_secs), member_secs / 3};
}

// The start time tells apart two processes that were given the same pid on one host.
std::string make_instance_id(const std::string& host, long long pid, long long start_ms) {
  return fmt::format("{}:{}:{}", host, pid, start_ms);
}

Coordinator::Coordinator(RedisStore& state_store, const RuleLeases& leases, CoordinationTimes times,
                         Logger logger, nlohmann::json identity)
    : state_store_(state_store),
      leases_(leases),
      times_(times),
      logger_(std::move(logger)),
      identity_(std::move(identity)),
      membership_(leases.instance_id(), times.member) {}

// Defined here because the header only declares RegistryRenewal, and unique_ptr needs the complete
// type to delete it.
Coordinator::~Coordinator() = default;

void Coordinator::keep_renewing(RedisStoreOptions store, StoreMoves moves) {
  renewal_ = std::make_unique<RegistryRenewal>(*this, times_.heartbeat_every_secs, std::move(store),
                                               std::move(moves));
}

nlohmann::json Coordinator::record() const {
  nlohmann::json record = identity_;
  std::lock_guard lock(report_mutex_);
  record["cycle"] = report_;
  return record;
}

void Coordinator::set_report(nlohmann::json report) {
  std::lock_guard lock(report_mutex_);
  report_ = std::move(report);
}

void Coordinator::renew(RedisStore& store) {
  try {
    // The returned view is dropped, since members_ belongs to the scheduler's thread.
    membership_.heartbeat(store, record());
  } catch (const StoreError& error) {
    // The cycle's own heartbeat says so when the server refuses the registry.
    logger_->debug("Cannot renew this instance's registry entry: {}", error.what());
  }
}

void Coordinator::heartbeat() {
  try {
    const MemberView view = membership_.heartbeat(state_store_, record());
    // alone_ is also true before the first heartbeat, so refused_logged_ is what marks a real
    // recovery.
    if (alone_ && refused_logged_) {
      logger_->info("Sharing the rules with other instances through the state store again");
    }
    alone_ = false;
    refused_logged_ = false;
    note_members(view.ids());
  } catch (const RedisReplyError& error) {
    // Logged once per spell of refusals; the next successful heartbeat resets the flag.
    if (!refused_logged_) {
      logger_->error(
          "Cannot share the rules with other instances through the state store: {}; this "
          "instance runs every rule",
          error.what());
    }
    refused_logged_ = true;
    alone_ = true;
    members_.clear();
  }
}

void Coordinator::note_members(const std::vector<std::string>& ids) {
  std::vector<std::string> live = ids;
  if (std::find(live.begin(), live.end(), instance_id()) == live.end()) {
    // The heartbeat writes this entry before it reads the others; count it whatever came back.
    live.insert(std::upper_bound(live.begin(), live.end(), instance_id()), instance_id());
  }
  if (!members_.empty() || live.size() > 1) {
    // Both lists must be sorted for the set differences. With members_ {a, b} and live {b, c}, c
    // has joined and a is gone.
    std::vector<std::string> joined, gone;
    std::set_difference(live.begin(), live.end(), members_.begin(), members_.end(),
                        std::back_inserter(joined));
    std::set_difference(members_.begin(), members_.end(), live.begin(), live.end(),
                        std::back_inserter(gone));
    for (const std::string& id : joined) {
      if (id != instance_id()) {
        logger_->info("Instance {} joined: {} instances share the rules", id, live.size());
      }
    }
    for (const std::string& id : gone) {
      logger_->info("Instance {} is gone: {} instances share the rules", id, live.size());
    }
  }
  members_ = std::move(live);
}

void Coordinator::begin_cycle() {
  heartbeat();
}

bool Coordinator::owns(std::string_view key) const {
  if (alone_ || members_.empty()) return true;
  // Instances with the same member list pick the same owner. Lists can differ for a while after a
  // change, which is why claim() takes a lease as well.
  return members_[rendezvous_owner(key, members_)] == instance_id();
}

Claim Coordinator::claim(const std::string& rule) {
  if (alone_ || members_.empty()) return Claim{};
  const std::string& owner = members_[rendezvous_owner(rule, members_)];
  if (owner != instance_id()) {
    // Another instance has it now: let it have the lease at once rather than when it runs out.
    if (leased_.erase(rule) != 0) {
      // The rule has already left leased_, so a failed release is not repeated.
      try {
        leases_.release(state_store_, rule);
      } catch (const RedisReplyError&) {
        // It runs out by itself.
      }
    }
    return Claim{Claim::Kind::elsewhere, owner};
  }
  try {
    LeaseOutcome lease = leases_.hold(state_store_, rule);
    // Hashing chose this instance, but another still holds the lease, perhaps a former owner that
    // has not yet noticed the change.
    if (!lease.held) return Claim{Claim::Kind::leased_elsewhere, std::move(lease.holder)};
  } catch (const RedisReplyError& error) {
    logger_->warn("Rule {}: its lease cannot be taken ({}); running it all the same", rule,
                  error.what());
    // A refused lease costs exclusivity, not the run: the rule may run twice rather than not at
    // all.
    return Claim{};
  }
  leased_.insert(rule);
  return Claim{};
}

void Coordinator::leave() {
  // A renewal after the entry is removed would bring it back for half a cycle.
  if (renewal_) renewal_->stop();
  if (members_.empty() && leased_.empty()) return;
  try {
    // The first failure ends the whole sequence; whatever is left in the store then runs out by
    // its own time to live.
    for (const std::string& rule : leased_) leases_.release(state_store_, rule);
    leased_.clear();
    membership_.leave(state_store_);
  } catch (const StoreError& error) {
    logger_->warn("Cannot remove this instance from the state store: {}", error.what());
  }
}

}  // namespace kelpwarden
