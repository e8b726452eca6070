/*
 * Keeps the registry hash and turns it into a sorted list of live members. heartbeat() writes,
 * prunes and lists in one Lua script, so no other client's command falls in between, whereas
 * read() fetches the time and the hash in a pipeline and filters without deleting. Both judge
 * expiry by the server's clock, so hosts whose clocks disagree still see the same entries as live.
 * The start time learned from the first heartbeat is atomic because two threads may send
 * heartbeats.
 */
#include "coord/membership.h"

#include <algorithm>

#include "store/lua_script.h"
#include "store/redis_store.h"
#include "store/store_errors.h"

namespace kelpwarden {
namespace {

// KEYS[1] the registry; ARGV: this instance, its record (a JSON object), its time to live in ms.
// Returns {server ms, {id, record, id, record, ...} of the live entries}. Entries that are past
// their time or cannot be read are removed.
const LuaScript& heartbeat_script() {
  // The key's own expiry lies one ttl beyond the latest entry's, so the hash outlives its entries
  // yet vanishes once nobody renews it. With ttl 30000 and now 1000000, this entry expires at
  // 1030000 and the key after 60000 ms; another entry expiring at 1090000 would make that 120000
  // ms.
  static const LuaScript script(R"lua(
local t = redis.call('TIME')
local now = tonumber(t[1]) * 1000 + math.floor(tonumber(t[2]) / 1000)
local ttl = tonumber(ARGV[3])
local record = cjson.decode(ARGV[2])
if type(record.started_ms) ~= 'number' then record.started_ms = now end
record.heartbeat_ms = now
record.expires_ms = now + ttl
redis.call('HSET', KEYS[1], ARGV[1], cjson.encode(record))
local live = {}
local latest = now + ttl
local entries = redis.call('HGETALL', KEYS[1])
for i = 1, #entries, 2 do
  local ok, entry = pcall(cjson.decode, entries[i + 1])
  if ok and type(entry) == 'table' and type(entry.expires_ms) == 'number' and
      entry.expires_ms >= now then
    table.insert(live, entries[i])
    table.insert(live, entries[i + 1])
    if entry.expires_ms > latest then latest = entry.expires_ms end
  else
    redis.call('HDEL', KEYS[1], entries[i])
  end
end
redis.call('PEXPIRE', KEYS[1], latest - now + ttl)
return {tostring(now), live}
)lua");
  return script;
}

// Accepts an integer reply or digits sent as text; a failed conversion becomes a RedisReplyError,
// so callers need to handle store errors only.
long long number_of(const RedisReply& reply) {
  if (reply.type == RedisReply::Type::kInteger) return reply.integer;
  try {
    return std::stoll(reply.str);
  } catch (const std::exception&) {
    throw RedisReplyError("the instance registry gave an unexpected reply");
  }
}

// Entries of an HGETALL-like flat list, those alive at `now_ms` only, sorted by id.
std::vector<Member> live_members(const std::vector<RedisReply>& flat, long long now_ms) {
  std::vector<Member> live;
  for (std::size_t i = 0; i + 1 < flat.size(); i += 2) {
    // With exceptions off, bad JSON gives a discarded value, which is not an object, so the entry
    // is skipped.
    nlohmann::json record = nlohmann::json::parse(flat[i + 1].str, nullptr, false);
    if (!record.is_object()) continue;
    const auto expires = record.find("expires_ms");
    // An entry expiring exactly at now_ms still counts as live, as it does in the script.
    if (expires == record.end() || !expires->is_number() || expires->get<double>() < now_ms) {
      continue;
    }
    live.push_back(Member{flat[i].str, std::move(record)});
  }
  // A Redis hash has no dependable order, and the coordinator's comparison of member lists needs a
  // sorted one.
  std::sort(live.begin(), live.end(), [](const Member& a, const Member& b) { return a.id < b.id; });
  return live;
}

}  // namespace

std::vector<std::string> MemberView::ids() const {
  std::vector<std::string> ids;
  ids.reserve(live.size());
  for (const Member& member : live) ids.push_back(member.id);
  return ids;
}

Membership::Membership(std::string instance_id, std::chrono::milliseconds ttl)
    : instance_id_(std::move(instance_id)), ttl_(ttl) {}

MemberView Membership::heartbeat(RedisStore& store, const nlohmann::json& report) {
  // The script sets fields on the decoded record, so anything but an object is replaced by an
  // empty one.
  nlohmann::json record = report.is_object() ? report : nlohmann::json::object();
  // Each heartbeat overwrites the whole record, so the known start must be sent again or the
  // script would put the current time in its place.
  if (const long long started = started_ms_.load(); started > 0) record["started_ms"] = started;
  const std::string key = store.layout().full_key(registry_name());
  const RedisReply reply = heartbeat_script().run(
      store.conn(), key, {instance_id_, record.dump(), std::to_string(ttl_.count())});
  if (reply.type != RedisReply::Type::kArray || reply.elements.size() != 2) {
    throw RedisReplyError("the instance registry gave an unexpected reply");
  }
  MemberView view;
  view.server_ms = number_of(reply.elements[0]);
  view.live = live_members(reply.elements[1].elements, view.server_ms);
  if (started_ms_.load() == 0) {
    for (const Member& member : view.live) {
      if (member.id != instance_id_) continue;
      long long unset = 0;
      // Stores only while the value is still 0, so when two first heartbeats overlap, one start
      // time wins and stays.
      started_ms_.compare_exchange_strong(unset, member.record.value("started_ms", 0LL));
    }
  }
  return view;
}

void Membership::leave(RedisStore& store) {
  const std::string key = store.layout().full_key(registry_name());
  const std::vector<PipelinedReply> replies =
      store.conn().pipeline({PipelinedCommand{key, {"HDEL", key, instance_id_}}});
  // A refused command comes back as a failed reply and has to be turned into an exception here.
  // Removing an absent field is no error for HDEL.
  if (replies.front().failed()) throw RedisReplyError(replies.front().error);
}

MemberView Membership::read(RedisStore& store) {
  const std::string key = store.layout().full_key(registry_name());
  std::vector<PipelinedReply> replies = store.conn().pipeline(
      {PipelinedCommand{key, {"TIME"}}, PipelinedCommand{key, {"HGETALL", key}}});
  for (const PipelinedReply& reply : replies) {
    if (reply.failed()) throw RedisReplyError(reply.error);
  }
  const RedisReply& time = replies[0].reply;
  if (time.elements.size() != 2) {
    throw RedisReplyError("the server's TIME gave an unexpected reply");
  }
  MemberView view;
  // TIME answers in seconds and microseconds: 1700 and 250999 make 1700250 ms, the unit of
  // expires_ms.
  view.server_ms = number_of(time.elements[0]) * 1000 + number_of(time.elements[1]) / 1000;
  view.live = live_members(replies[1].reply.elements, view.server_ms);
  return view;
}

}  // namespace kelpwarden
