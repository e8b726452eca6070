#pragma once

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include "coord/coord_keys.h"

namespace kelpwarden {

class RedisStore;

// One live instance as the registry holds it: its id and its record (what it reported, with
// started_ms, heartbeat_ms and expires_ms in the server's milliseconds since the epoch).
struct Member {
  std::string id;
  nlohmann::json record;
};

// The live instances, sorted by id, and the server's time when they were read.
struct MemberView {
  long long server_ms = 0;
  std::vector<Member> live;
  std::vector<std::string> ids() const;
};

// The registry of running instances: one hash in the state store (prefix
// ":kelpwarden-coord:instances", beside the tracked states), a field per instance holding its JSON
// record. Every time in it is the Redis server's: an entry lives `ttl` after its last heartbeat,
// and any heartbeat removes entries past their time. heartbeat() may run on two threads at once
// (the cycle's and the renewal's), each with its own store; every call runs on the store passed.
// Throws StoreError subclasses.
class Membership {
 public:
  Membership(std::string instance_id, std::chrono::milliseconds ttl);

  // Writes this instance's entry: `report` (an object) with the times added. Returns the live
  // instances, this one included.
  MemberView heartbeat(RedisStore& store, const nlohmann::json& report);
  // Removes this instance's entry.
  void leave(RedisStore& store);

  // The live instances, as anyone may read them.
  static MemberView read(RedisStore& store);
  static std::string registry_name() { return registry_key_name(); }

 private:
  std::string instance_id_;
  std::chrono::milliseconds ttl_;
  // The server's time of the first heartbeat; 0 before it.
  std::atomic<long long> started_ms_ = 0;
};

}  // namespace kelpwarden
