#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace kelpwarden {

class RedisStore;

// What asking for a lease found.
struct LeaseOutcome {
  bool held = false;   // this instance holds the lease now
  std::string holder;  // the instance that holds it (this one when held)
};

// Leases on rules in the state store: a key per rule beside the tracked states
// (prefix ":kelpwarden-coord:lease:" rule), holding the id of the instance that runs the rule, with
// an expiry that the server keeps. Taking is atomic set-if-absent; the holder renews its own lease.
// Immutable after construction and safe for concurrent use: every call runs on the store that the
// calling thread passes. Throws StoreError subclasses (RedisConnectionError when the server does
// not answer, RedisReplyError when it refuses).
class RuleLeases {
 public:
  RuleLeases(std::string instance_id, std::chrono::milliseconds ttl);

  // Takes the lease when nobody holds it, renews it when this instance does; either way it then
  // lasts `ttl` from now on the server's clock.
  LeaseOutcome hold(RedisStore& store, std::string_view rule) const;
  // Gives the lease up if this instance holds it; true when it did.
  bool release(RedisStore& store, std::string_view rule) const;

  // The key name (under the store's prefix) of the lease on `rule`.
  static std::string lease_name(std::string_view rule);

  const std::string& instance_id() const { return instance_id_; }
  std::chrono::milliseconds ttl() const { return ttl_; }

 private:
  std::string instance_id_;
  std::chrono::milliseconds ttl_;
};

}  // namespace kelpwarden
