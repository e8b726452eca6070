#include "state/state_batch.h"

#include <fmt/format.h>

#include <charconv>
#include <optional>

#include "store/lua_script.h"
#include "store/redis_store.h"
#include "store/store_errors.h"

namespace kelpwarden {
namespace {

// KEYS[1] the record; ARGV: the state now, the time now (as the record writes it), the record of a
// new object, the record of a changed state whose track_start is written as 0 at its very end, the
// state's rc, the rule's alert window, its policy letters, whether a silence matches (1 or 0), and
// the decision for a new object as send, held back and reason digits ("102"), which the caller
// made with decide() as it built the new record's flags. Returns {new, changed, last_change as
// written, send, held back, reason}, for a known object then whether its problem is announced
// (1 or 0), and for a changed state the state before. The record's top-level times are found as the
// last occurrence of their key: data, the only value that could hold such text, comes first. The
// decision is decide() of the alert policy, step for step.
constexpr const char* kUpdateScript = R"lua(
local old = redis.call('GET', KEYS[1])
if not old then
  -- A new object: its record (flags included) and the decision came ready made.
  redis.call('SET', KEYS[1], ARGV[3])
  return {1, 0, ARGV[2], tonumber(string.sub(ARGV[9], 1, 1)), tonumber(string.sub(ARGV[9], 2, 2)),
          tonumber(string.sub(ARGV[9], 3))}
end
local rc = tonumber(ARGV[5])
local window = tonumber(ARGV[6])
local policy = ARGV[7]
local silenced = ARGV[8] == '1'
local function decide(is_new, changed, previous_normal, duration, announced, held)
  if is_new or (changed and previous_normal and rc > 0) then
    announced, held = false, false
  end
  local due = ((duration > window and rc > 0) or (changed and rc == 0) or is_new) and
              duration < 2 * window
  local reason = 0
  if due then
    if is_new then
      reason = 1
      if rc == 0 and string.find(policy, 'p', 1, true) then due = false end
    elseif rc == 0 then
      reason = 3
      if string.find(policy, 'r', 1, true) and not announced then due = false end
    else
      reason = 2
    end
  end
  if not due and rc > 0 and held and not announced and not silenced then
    due = true
    reason = 4
  end
  local send, hold = 0, 0
  if due then
    if silenced and not (rc == 0 and not is_new and announced) then hold = 1 else send = 1 end
  else
    reason = 0
  end
  if rc > 0 then
    if send == 1 then
      announced, held = true, false
    elseif hold == 1 then
      held = true
    end
  else
    held = false
  end
  return send, hold, reason, announced, held
end
local function set_flag(text, name, value)
  local written = '"' .. name .. '":' .. (value and 'true' or 'false')
  local s, e = string.find(text, '"' .. name .. '"%s*:%s*%a+')
  if s then return string.sub(text, 1, s - 1) .. written .. string.sub(text, e + 1) end
  return '{' .. written .. ',' .. string.sub(text, 2)
end
-- The text rewritten only where a flag differs from what it holds (`was_`: the text as written,
-- nil when absent): most rows change no flag.
local function with_flags(text, announced, held, was_announced, was_held)
  if was_held ~= (held and 'true' or 'false') then text = set_flag(text, 'held', held) end
  if was_announced ~= (announced and 'true' or 'false') then
    text = set_flag(text, 'announced', announced)
  end
  return text
end

local function last_number(text, name)
  local pattern = '"' .. name .. '"%s*:%s*(-?[%d%.eE+-]+)'
  local first, last, number
  local from = 1
  while true do
    local s, e, n = string.find(text, pattern, from)
    if not s then break end
    first, last, number = s, e, n
    from = e + 1
  end
  if number and not tonumber(number) then return nil end
  return first, last, number
end
-- The state is the last top-level text of its key; no need to decode the whole record.
local state
local from = 1
while true do
  local s, e, text = string.find(old, '"state"%s*:%s*"([^"\\]*)"', from)
  if not s then break end
  state = text
  from = e + 1
end
if not state or string.sub(old, 1, 1) ~= '{' then
  return redis.error_reply('KELPWARDEN the state record cannot be read')
end
local _, _, changed_at = last_number(old, 'last_change')
if not changed_at then
  return redis.error_reply('KELPWARDEN the state record has no last_change')
end
-- Records written before the flags existed read as announced and not held.
local was_announced = string.match(old, '"announced"%s*:%s*(%a+)')
local was_held = string.match(old, '"held"%s*:%s*(%a+)')
local announced = was_announced ~= 'false'
local held = was_held == 'true'
if state == ARGV[1] then
  local first, last = last_number(old, 'last_touched')
  if not first then
    return redis.error_reply('KELPWARDEN the state record has no last_touched')
  end
  local duration = tonumber(ARGV[2]) - tonumber(changed_at)
  local send, hold, reason
  send, hold, reason, announced, held = decide(false, false, state == 'normal', duration,
                                               announced, held)
  local touched = string.sub(old, 1, first - 1) .. '"last_touched":' .. ARGV[2] ..
                  string.sub(old, last + 1)
  redis.call('SET', KEYS[1], with_flags(touched, announced, held, was_announced, was_held))
  return {0, 0, changed_at, send, hold, reason, announced and 1 or 0}
end
local _, _, started_at = last_number(old, 'track_start')
if not started_at then
  return redis.error_reply('KELPWARDEN the state record has no track_start')
end
local send, hold, reason
send, hold, reason, announced, held = decide(false, true, state == 'normal', 0, announced, held)
redis.call('SET', KEYS[1],
           with_flags(string.sub(ARGV[4], 1, -3) .. started_at .. '}', announced, held, 'false',
                      'false'))
return {0, 1, ARGV[2], send, hold, reason, announced and 1 or 0, state}
)lua";

// ARGV: now, the longest idle time, whether to keep states whose "no data" alert is still to come
// (1 or 0), then the keys (all on the node that runs it). Returns, per key removed {key, idle
// seconds}, with the record as a third element where its state was not normal, and per record
// it cannot read {key, -1}. A state whose last change came after its last row is one that the
// "no data" alert changed.
constexpr const char* kExpireScript = R"lua(#!lua flags=allow-cross-slot-keys
local now = tonumber(ARGV[1])
local max_idle = tonumber(ARGV[2])
local keep_no_data = ARGV[3] == '1'
local found = {}
for i = 4, #ARGV do
  local key = ARGV[i]
  local value = redis.call('GET', key)
  if value then
    local ok, record = pcall(cjson.decode, value)
    if ok and type(record) == 'table' and type(record['last_touched']) == 'number' then
      local idle = now - record['last_touched']
      local waiting = keep_no_data and not (type(record['last_change']) == 'number' and
                                            record['last_change'] > record['last_touched'])
      if idle > max_idle and not waiting then
        redis.call('DEL', key)
        if record['state'] == 'normal' then
          table.insert(found, {key, tostring(idle)})
        else
          table.insert(found, {key, tostring(idle), value})
        end
      end
    else
      table.insert(found, {key, '-1'})
    end
  end
end
return found
)lua";

std::optional<double> number_of(const std::string& text) {
  double value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The record StateTracker::add writes, with every time `now`.
nlohmann::json new_record(const StateUpdate& update) {
  nlohmann::json record;
  record["id"] = update.objid;
  record["track_start"] = update.now;
  record["last_change"] = update.now;
  record["last_touched"] = update.now;
  record["state"] = update.state;
  record["data"] = update.data;
  record["announced"] = update.if_new.announced;
  record["held"] = update.if_new.held;
  return record;
}

}  // namespace

const std::string& StateBatch::update_script() {
  static const std::string script = kUpdateScript;
  return script;
}

const std::string& StateBatch::expire_script() {
  static const std::string script = kExpireScript;
  return script;
}

StateBatch::StateBatch(RedisStore& store) : store_(store) {}

void StateBatch::load_update_script() {
  // A server that refuses scripts answers every update with an error instead, each of which the
  // caller handles.
  try {
    store_.conn().for_each_node([](RedisConnection& node) {
      node.command({"SCRIPT", "LOAD", update_script()});
    });
  } catch (const RedisReplyError&) {
  }
}

std::vector<StateUpdateResult> StateBatch::update(const std::vector<StateUpdate>& updates) {
  static const std::string sha = sha1_hex(update_script());
  std::vector<StateUpdateResult> results(updates.size());
  std::vector<PipelinedCommand> commands;
  std::vector<std::size_t> sent;  // index into updates of each command
  commands.reserve(updates.size());
  for (std::size_t i = 0; i < updates.size(); ++i) {
    const StateUpdate& update = updates[i];
    std::string fresh;
    std::string changed;
    const std::string now_text = nlohmann::json(update.now).dump();
    try {
      nlohmann::json record = new_record(update);
      fresh = record.dump();
      // The record of a changed state starts from flags that are false, as the script expects;
      // only a new object's carries the flags decided for it.
      if (update.if_new.announced || update.if_new.held) {
        record["announced"] = false;
        record["held"] = false;
        changed = record.dump();
      } else {
        changed = fresh;
      }
    } catch (const nlohmann::json::exception& error) {
      results[i].error = "cannot encode the state of " + update.objid + ": " + error.what();
      continue;
    }
    // track_start is the last key of the encoded record: the changed record has it as 0.
    const std::string last_key = "\"track_start\":" + now_text + "}";
    if (changed.size() < last_key.size() ||
        changed.compare(changed.size() - last_key.size(), last_key.size(), last_key) != 0) {
      results[i].error = "unexpected encoding of the state of " + update.objid;
      continue;
    }
    changed.replace(changed.size() - last_key.size(), last_key.size(), "\"track_start\":0}");
    const std::string key = store_.layout().full_key(update.objid);
    commands.push_back(PipelinedCommand{
        key,
        {"EVALSHA", sha, "1", key, update.state, now_text, std::move(fresh), std::move(changed),
         std::to_string(update.rc), nlohmann::json(update.window).dump(), update.policy,
         update.silenced ? "1" : "0",
         fmt::format("{}{}{}", update.if_new.send ? 1 : 0, update.if_new.held_back ? 1 : 0,
                     update.if_new.reason)}});
    sent.push_back(i);
  }
  if (commands.empty()) return results;
  if (!script_loaded_) {
    // Once, so that the first page is not refused as a whole (NOSCRIPT) by a fresh server.
    load_update_script();
    script_loaded_ = true;
  }

  std::vector<PipelinedReply> replies = store_.conn().pipeline(commands);
  bool forgotten = false;
  for (const PipelinedReply& reply : replies) forgotten = forgotten || is_noscript(reply);
  if (forgotten) {
    // A restarted or flushed server: load the script everywhere and send those once more.
    load_update_script();
    std::vector<PipelinedCommand> again;
    std::vector<std::size_t> where;
    for (std::size_t i = 0; i < replies.size(); ++i) {
      if (!is_noscript(replies[i])) continue;
      again.push_back(commands[i]);
      where.push_back(i);
    }
    std::vector<PipelinedReply> retried = store_.conn().pipeline(again);
    for (std::size_t i = 0; i < where.size(); ++i) replies[where[i]] = std::move(retried[i]);
  }

  for (std::size_t i = 0; i < replies.size(); ++i) {
    StateUpdateResult& result = results[sent[i]];
    const PipelinedReply& reply = replies[i];
    if (reply.failed()) {
      result.error = reply.error;
      continue;
    }
    const auto& fields = reply.reply.elements;
    if (reply.reply.type != RedisReply::Type::kArray || fields.size() < 6 || fields.size() > 8) {
      result.error = "unexpected reply to the state update";
      continue;
    }
    const std::optional<double> last_change = number_of(fields[2].str);
    if (!last_change) {
      result.error = "the state record's last_change is not a number: " + fields[2].str;
      continue;
    }
    result.is_new = fields[0].integer != 0;
    result.changed = fields[1].integer != 0;
    result.duration = updates[sent[i]].now - *last_change;
    result.send = fields[3].integer != 0;
    result.held_back = fields[4].integer != 0;
    result.reason = static_cast<int>(fields[5].integer);
    if (result.is_new) {
      result.announced = updates[sent[i]].if_new.announced;
    } else {
      result.announced = fields.size() >= 7 && fields[6].integer != 0;
      result.previous_state = fields.size() == 8 ? fields[7].str : updates[sent[i]].state;
    }
  }
  return results;
}

std::vector<ExpiryFinding> StateBatch::expire(RedisConnection& node,
                                              const std::vector<std::string>& full_keys, double now,
                                              double max_idle, bool keep_until_no_data_sent) {
  static const std::string sha = sha1_hex(expire_script());
  if (full_keys.empty()) return {};
  std::vector<std::string> args{"EVALSHA",
                                sha,
                                "0",
                                nlohmann::json(now).dump(),
                                nlohmann::json(max_idle).dump(),
                                keep_until_no_data_sent ? "1" : "0"};
  args.insert(args.end(), full_keys.begin(), full_keys.end());
  RedisReply reply;
  try {
    reply = node.command(args);
  } catch (const RedisReplyError& error) {
    if (std::string_view(error.what()).rfind("NOSCRIPT", 0) != 0) throw;
    node.command({"SCRIPT", "LOAD", expire_script()});
    reply = node.command(args);
  }
  std::vector<ExpiryFinding> findings;
  for (const RedisReply& entry : reply.elements) {
    if (entry.elements.size() != 2 && entry.elements.size() != 3) {
      throw StoreError("unexpected reply to the state expiry");
    }
    ExpiryFinding finding;
    finding.objid = store_.layout().listed_name(entry.elements[0].str);
    if (entry.elements[1].str == "-1") {
      finding.unreadable = true;
    } else {
      const std::optional<double> idle = number_of(entry.elements[1].str);
      if (!idle) throw StoreError("unexpected reply to the state expiry");
      finding.idle = *idle;
      if (entry.elements.size() == 3) finding.record = entry.elements[2].str;
    }
    findings.push_back(std::move(finding));
  }
  return findings;
}

}  // namespace kelpwarden
