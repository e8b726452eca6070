/*
 * Takes, renews and gives up rule leases through two Lua scripts, which Redis runs atomically, so
 * no other instance can act between reading the holder and changing the key.
 */
#include "coord/rule_leases.h"

#include "coord/coord_keys.h"

#include "store/lua_script.h"
#include "store/redis_store.h"
#include "store/store_errors.h"

namespace kelpwarden {
namespace {

// KEYS[1] the lease; ARGV: this instance, the lease's time in ms. Returns {1 or 0, holder}.
const LuaScript& hold_script() {
  // With a time of 30000, "a" asking for a free lease gets {1, "a"}; "b" asking next gets {0, "a"}
  // and leaves the expiry alone.
  static const LuaScript script(R"lua(
local holder = redis.call('GET', KEYS[1])
if not holder then
  redis.call('SET', KEYS[1], ARGV[1], 'NX', 'PX', ARGV[2])
  return {1, ARGV[1]}
end
if holder == ARGV[1] then
  redis.call('PEXPIRE', KEYS[1], ARGV[2])
  return {1, holder}
end
return {0, holder}
)lua");
  return script;
}

// KEYS[1] the lease; ARGV[1] this instance. Returns 1 when the lease was this instance's.
const LuaScript& release_script() {
  // The holder is compared first because this instance's lease may have expired and been taken by
  // another, whose key must stay.
  static const LuaScript script(R"lua(
if redis.call('GET', KEYS[1]) == ARGV[1] then
  return redis.call('DEL', KEYS[1])
end
return 0
)lua");
  return script;
}

}  // namespace

RuleLeases::RuleLeases(std::string instance_id, std::chrono::milliseconds ttl)
    : instance_id_(std::move(instance_id)), ttl_(ttl) {}

std::string RuleLeases::lease_name(std::string_view rule) {
  return lease_key_name(rule);
}

LeaseOutcome RuleLeases::hold(RedisStore& store, std::string_view rule) const {
  const std::string key = store.layout().full_key(lease_name(rule));
  const RedisReply reply =
      hold_script().run(store.conn(), key, {instance_id_, std::to_string(ttl_.count())});
  // Checked before the elements are indexed below.
  if (reply.type != RedisReply::Type::kArray || reply.elements.size() != 2) {
    throw RedisReplyError("the lease script gave an unexpected reply");
  }
  return LeaseOutcome{reply.elements[0].integer == 1, reply.elements[1].str};
}

bool RuleLeases::release(RedisStore& store, std::string_view rule) const {
  const std::string key = store.layout().full_key(lease_name(rule));
  // A lease that has expired or belongs to another gives 0, hence false, not an error.
  return release_script().run(store.conn(), key, {instance_id_}).integer == 1;
}

}  // namespace kelpwarden
