#include "state/state_batch.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <map>
#include <optional>
#include <string_view>
#include <unordered_set>

#include "core/json_text.h"
#include "store/lua_script.h"
#include "store/redis_store.h"
#include "store/store_errors.h"

namespace kelpwarden {
namespace {

// One call updates many objects of one node. ARGV: the rule's alert window, its policy letters,
// the seconds between its evaluations and its repeat_secs, then 5 values per object: its key, the
// time now (as the record writes it), the record of a new object (its flags as decided for it,
// track_start the time now and written last), a word: seven digits, whether a silence matches, the
// decision for a new object as send, held back and reason, the new record's announced and held
// flags and the state's rc, all of which the caller made with decide(), followed by the state now;
// and the host and object as the record's data writes them ("alert_hostname":...,"alert_object":...;
// empty: not checked), which a stored record that names a host must hold. Returns per object a
// word: new, changed, send, held back, reason and announced as digits, a space, last_change as
// written and, for a changed state, '"' and the state before; or {error text} when its record
// cannot be read or the server refuses. Where the record of a new object is empty (not sent), a
// new object or a changed state answers N and is left as it was, for a call with the record. A
// record of our own layout is read from its ends (key order puts the times last, after data, the
// only value that could hold such text) and its last_touched rewritten in place; any other layout
// is read key by key, each time as the last occurrence of its key. The episode flags are written
// only while true, and a flag found written as false is removed. The decision is decide() of the
// alert policy, step for step.
constexpr const char* kUpdateScript = R"lua(#!lua flags=allow-cross-slot-keys
local window = tonumber(ARGV[1])
local recoveries_after_alert = string.find(ARGV[2], 'r', 1, true) ~= nil
local cycle = tonumber(ARGV[3])
-- How far the wall clock was set back: a change stamped ahead of now is judged by its own clock.
local set_back = tonumber(string.match(ARGV[2], 'b([%d.]+)')) or 0
local function age(now, stamp)
  if stamp <= now then return now - stamp end
  return math.max(now + set_back - stamp, 0)
end
local repeat_secs = tonumber(ARGV[4])
local ONE = string.byte('1')

-- window_passed_unseen() of the alert policy.
local function window_passed_unseen(previous_age, age)
  if not (window > 0) or not (previous_age <= window) or not (age >= 2 * window) then
    return false
  end
  if not (cycle > 0) then return true end
  local paced = previous_age + (math.floor((window - previous_age) / cycle) + 1) * cycle
  return paced < 2 * window
end
-- reminder_due() of the alert policy.
local function reminder_due(previous_age, age)
  if not (window > 0) or not (repeat_secs > 0) then return false end
  local function reached(at)
    local past = at - 2 * window
    if past >= repeat_secs then return math.floor(past / repeat_secs) end
    return 0
  end
  return reached(age) > reached(previous_age)
end
local function decide(rc, silenced, changed, previous_normal, duration, announced, held,
                      previous_age)
  if changed and previous_normal and rc > 0 then
    announced, held = false, false
  end
  local due = ((duration > window and rc > 0) or (changed and rc == 0)) and duration < 2 * window
  local reason = 0
  if due then
    if rc == 0 then
      reason = 3
      if not announced and recoveries_after_alert then due = false end
    else
      reason = 2
    end
  end
  if not due and rc > 0 and held and not announced and not silenced then
    due = true
    reason = 4
  end
  if not due and rc > 0 and not changed and not announced and not held and
     window_passed_unseen(previous_age, duration) then
    due = true
    reason = 6
  end
  if not due and rc > 0 and not changed and announced and reminder_due(previous_age, duration) then
    due = true
    reason = 7
  end
  local send, hold = 0, 0
  if due then
    if silenced and not (rc == 0 and announced) then hold = 1 else send = 1 end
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
    announced, held = false, false
  end
  return send, hold, reason, announced, held
end
-- Whether a flag differs from its stored form in the text (`was`: the value as written, nil when
-- absent): true is written, false is not.
local function differs(value, was)
  if value then return was ~= 'true' end
  return was ~= nil
end
-- Where the flags of our own layout lie: {["announced":A,]"data":D[,"held":H],"id":...}. Returns
-- where "data" starts, where ,"held": starts (or ,"id": where there is none), where ,"id": starts,
-- and the two flags as written; nil for another layout. The last ,"id": is the record's own (a
-- quote in the id after it is escaped; the data before it may hold one of its own), and a held
-- flag is right before it.
local function our_flags(text)
  local data_from = 2
  local was_announced = string.match(text, '^{"announced":(%a+),')
  if was_announced then data_from = 15 + #was_announced end
  -- The rule's choice to close its problems at expiry, kept with the record as it was written.
  local body_from = data_from
  if string.sub(text, data_from, data_from + 22) == '"close_on_expiry":true,' then
    data_from = data_from + 23
  end
  if string.sub(text, data_from, data_from + 6) ~= '"data":' then return nil end
  local id_at = string.find(text, ',"id":', data_from, true)
  if not id_at then return nil end
  while true do
    local later = string.find(text, ',"id":', id_at + 1, true)
    if not later then break end
    id_at = later
  end
  local window_from = id_at - 13
  if window_from < data_from then window_from = data_from end
  local was_held = string.match(string.sub(text, window_from, id_at - 1), ',"held":(%a+)$')
  local held_from = id_at
  if was_held then held_from = id_at - 8 - #was_held end
  return body_from, held_from, id_at, was_announced, was_held
end
-- Our layout with the flags given, and the text from ,"id": on replaced by `rest`.
local function with_our_flags(text, data_from, held_from, announced, held, rest)
  return '{' .. (announced and '"announced":true,' or '') .. string.sub(text, data_from,
         held_from - 1) .. (held and ',"held":true' or '') .. rest
end
-- The last occurrence of a flag in a record of another layout: its start, end and value.
local function last_flag(text, name)
  local s, e, value
  local from = 1
  while true do
    local fs, fe, found = string.find(text, '"' .. name .. '"%s*:%s*(%a+)', from)
    if not fs then break end
    s, e, value = fs, fe, found
    from = fe + 1
  end
  return s, e, value
end
-- A flag set in a record of another layout: written where it is true, removed where it is not.
local function set_flag(text, name, value)
  local s, e = last_flag(text, name)
  if value then
    if s then return string.sub(text, 1, s - 1) .. '"' .. name .. '":true' .. string.sub(text, e + 1) end
    return '{"' .. name .. '":true,' .. string.sub(text, 2)
  end
  if not s then return text end
  local after = string.match(text, '^%s*,%s*', e + 1)
  if after then return string.sub(text, 1, s - 1) .. string.sub(text, e + 1 + #after) end
  local before = string.match(string.sub(text, 1, s - 1), ',%s*$')
  if before then return string.sub(text, 1, s - 1 - #before) .. string.sub(text, e + 1) end
  return string.sub(text, 1, s - 1) .. string.sub(text, e + 1)
end
local function with_flags(text, announced, held, was_announced, was_held)
  if differs(held, was_held) then text = set_flag(text, 'held', held) end
  if differs(announced, was_announced) then text = set_flag(text, 'announced', announced) end
  return text
end
-- The new object's record (our layout, its times `now`) with its track_start `started_at` and the
-- flags of the episode, made in one piece: the server's Lua hashes every string it makes byte by
-- byte, so each record made on the way costs its length again.
local function episode_record(fresh, now, started_at, announced, held)
  local data_from, held_from, id_at = our_flags(fresh)
  if not data_from then
    local text = string.sub(fresh, 1, -(#now + 2)) .. started_at .. '}'
    return with_flags(text, announced, held, select(3, last_flag(text, 'announced')),
                      select(3, last_flag(text, 'held')))
  end
  return with_our_flags(fresh, data_from, held_from, announced, held,
                        string.sub(fresh, id_at, -(#now + 2)) .. started_at .. '}')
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
local function last_state(text)
  local state
  local from = 1
  while true do
    local s, e, found = string.find(text, '"state"%s*:%s*"([^"\\]*)"', from)
    if not s then break end
    state = found
    from = e + 1
  end
  return state
end

-- Our own layout ends in "last_change":C,"last_touched":T,"state":"S","track_start":B} with
-- nothing after it: the times, the state and where T starts; nil for any other layout. The times
-- as written there (digits, a point, digits) are numbers without reading them as such, which
-- costs a strtod of 17 digits each; any other way of writing them goes the way of other layouts.
local tail_pattern = '"last_change":(-?%d+%.?%d*),"last_touched":()(-?%d+%.?%d*),' ..
                     '"state":"([^"\\]*)","track_start":(-?%d+%.?%d*)}$'
local anchored_tail = '^' .. tail_pattern
local function our_tail(old)
  local from = #old - 160
  if from < 1 then from = 1 end
  -- Where the tail can start (a plain search), then the tail matched there: far fewer steps than
  -- an unanchored match from `from`, with the same result.
  local changed_at, touched_at, touched, state, started_at
  while true do
    local at = string.find(old, '"last_change":', from, true)
    if not at then return nil end
    changed_at, touched_at, touched, state, started_at = string.match(old, anchored_tail, at)
    if changed_at then break end
    from = at + 1
  end
  return changed_at, touched, state, started_at, touched_at
end
local DIGIT = {[0] = '0', '1', '2', '3', '4', '5', '6', '7', '8', '9'}

-- The rows of a call mostly share their time: its number is read once.
local now_text, now_number

-- One object: the word it answers with, or {error text}.
local function update(key, now, fresh, word, names)
  local state_now = string.sub(word, 8)
  local rc = string.byte(word, 7) - 48
  local old = redis.pcall('GET', key)
  if type(old) == 'table' then return {old.err} end
  if not old then
    if fresh == '' then return 'N' end
    local set = redis.pcall('SET', key, fresh)
    if type(set) == 'table' and set.err then return {set.err} end
    return '10' .. string.sub(word, 2, 5) .. ' ' .. now
  end
  if string.byte(old, 1) ~= 123 then return {'KELPWARDEN the state record cannot be read'} end
  if names ~= '' and string.find(old, '{"alert_hostname":', 1, true) and
     not string.find(old, names, 1, true) then
    return {'KELPWARDEN the state record holds another host or object'}
  end
  local changed_at, touched, state, started_at, touched_at = our_tail(old)
  local data_from, held_from, id_at, was_announced, was_held
  if changed_at then data_from, held_from, id_at, was_announced, was_held = our_flags(old) end
  if not data_from then
    if not changed_at then
      state = last_state(old)
      if not state then return {'KELPWARDEN the state record cannot be read'} end
      local _, _, number = last_number(old, 'last_change')
      if not number then return {'KELPWARDEN the state record has no last_change'} end
      changed_at = number
    end
    was_announced = select(3, last_flag(old, 'announced'))
    was_held = select(3, last_flag(old, 'held'))
  end
  -- Most rows: a normal object that stays normal, flags in their stored form. decide() sends
  -- nothing then and changes no flag; only the time is written, in place.
  if rc == 0 and state == state_now and was_held == nil and was_announced == nil and touched_at and
     #touched == #now then
    local set = redis.pcall('SETRANGE', key, touched_at - 1, now)
    if type(set) == 'table' and set.err then return {set.err} end
    return '000000 ' .. changed_at
  end
  local announced = was_announced == 'true'
  local held = was_held == 'true'
  local silenced = string.byte(word, 1) == ONE
  local send, hold, reason, set
  if state == state_now then
    if now ~= now_text then now_text, now_number = now, tonumber(now) end
    local touched_before = touched
    local first, last
    if not touched_at then
      first, last, touched_before = last_number(old, 'last_touched')
      if not first then return {'KELPWARDEN the state record has no last_touched'} end
    end
    send, hold, reason, announced, held = decide(rc, silenced, false, state == 'normal',
                                                 age(now_number, tonumber(changed_at)), announced,
                                                 held, tonumber(touched_before) -
                                                 tonumber(changed_at))
    local flags_kept = not differs(announced, was_announced) and not differs(held, was_held)
    if touched_at and flags_kept and #touched == #now then
      set = redis.pcall('SETRANGE', key, touched_at - 1, now)
    elseif data_from then
      set = redis.pcall('SET', key, with_our_flags(old, data_from, held_from, announced, held,
                                                   string.sub(old, id_at, touched_at - 1) .. now ..
                                                   string.sub(old, touched_at + #touched)))
    else
      local text
      if touched_at then
        text = string.sub(old, 1, touched_at - 1) .. now .. string.sub(old, touched_at + #touched)
      else
        text = string.sub(old, 1, first - 1) .. '"last_touched":' .. now .. string.sub(old, last + 1)
      end
      set = redis.pcall('SET', key, with_flags(text, announced, held, was_announced, was_held))
    end
  else
    if fresh == '' then return 'N' end
    if not started_at then
      local _, _, number = last_number(old, 'track_start')
      if not number then return {'KELPWARDEN the state record has no track_start'} end
      started_at = number
    end
    send, hold, reason, announced, held = decide(rc, silenced, true, state == 'normal', 0,
                                                 announced, held, 0)
    set = redis.pcall('SET', key, episode_record(fresh, now, started_at, announced, held))
  end
  if type(set) == 'table' and set.err then return {set.err} end
  if state == state_now then
    return '00' .. DIGIT[send] .. DIGIT[hold] .. DIGIT[reason] .. (announced and '1 ' or '0 ') ..
           changed_at
  end
  return '01' .. DIGIT[send] .. DIGIT[hold] .. DIGIT[reason] .. (announced and '1 ' or '0 ') ..
         now .. '"' .. state
end

local answers = {}
for i = 5, #ARGV, 5 do
  answers[#answers + 1] = update(ARGV[i], ARGV[i + 1], ARGV[i + 2], ARGV[i + 3], ARGV[i + 4])
end
return answers
)lua";

// ARGV: now, the longest idle time, a word: 1 to keep states whose "no data" alert is still to come
// (else 0), with c to remove the announced problems of records kept for closing whatever their
// idle time, then the keys (all on the node that runs it). Returns, per key removed {key, idle
// seconds}, with the record as a third element where its state was not normal, and per record
// it cannot read {key, -1}. A state whose last change came after its last row is one that the
// "no data" alert changed.
constexpr const char* kExpireScript = R"lua(#!lua flags=allow-cross-slot-keys
local now = tonumber(ARGV[1])
local max_idle = tonumber(ARGV[2])
local keep_no_data = string.find(ARGV[3], '1', 1, true) ~= nil
-- The rule is gone or disabled: the problems to be closed at expiry go now, idle or not.
local close_now = string.find(ARGV[3], 'c', 1, true) ~= nil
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
      local closing = close_now and record['close_on_expiry'] == true and
                      record['announced'] == true and record['state'] ~= 'normal'
      if (idle > max_idle and not waiting) or closing then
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

// The record StateTracker::add writes, with every time `now`, as its dump() would read: the keys
// in their sorted order, written straight into the text instead of through a document per row.
std::string new_record_text(const StateUpdate& update, const std::string& now_text) {
  std::string dumped;
  const std::string& data =
      update.data_text.empty() ? (dumped = update.data.dump()) : update.data_text;
  std::string text;
  text.reserve(data.size() + update.objid.size() + update.state.size() + 3 * now_text.size() + 130);
  // The episode flags only where true, as store_episode_flags() of the alert policy writes them.
  text += update.if_new.announced ? R"({"announced":true,)" : "{";
  if (update.close_on_expiry) text += R"("close_on_expiry":true,)";
  text += R"("data":)";
  text += data;
  text += update.if_new.held ? R"(,"held":true,"id":)" : R"(,"id":)";
  append_json_string(text, update.objid);
  text += R"(,"last_change":)";
  text += now_text;
  text += R"(,"last_touched":)";
  text += now_text;
  text += R"(,"state":)";
  append_json_string(text, update.state);
  text += R"(,"track_start":)";
  text += now_text;
  text += '}';
  return text;
}

// The host and object of the update's data as its record writes them, for the script to find in
// the stored record; empty for data that names none.
std::string data_names(const StateUpdate& update) {
  std::string dumped;
  if (update.data_text.empty()) {
    if (!update.data.is_object()) return {};
    try {
      dumped = update.data.dump();
    } catch (const nlohmann::json::exception&) {
      return {};
    }
  }
  const std::string_view data = update.data_text.empty() ? dumped : update.data_text;
  constexpr std::string_view kStart = R"({"alert_hostname":)";
  if (data.substr(0, kStart.size()) != kStart) return {};
  // Inside a JSON string every quote is escaped: this is where the object's name ends.
  const std::size_t end = data.find(R"(,"rc":)");
  if (end == std::string_view::npos || data.find(R"(,"alert_object":)") > end) return {};
  return std::string(data.substr(1, end - 1));
}

// One object's answer from the update script: see there.
void take_answer(const RedisReply& answer, const StateUpdate& update, StateUpdateResult& result) {
  if (answer.type == RedisReply::Type::kArray) {
    result.error = answer.elements.empty() ? "unexpected reply to the state update"
                                           : answer.elements.front().str;
    return;
  }
  const std::string& word = answer.str;
  if (answer.type != RedisReply::Type::kString || word.size() < 8 || word[6] != ' ' ||
      word.find_first_not_of("0123456789") != 6) {
    result.error = "unexpected reply to the state update";
    return;
  }
  const std::size_t quote = word.find('"', 7);
  const std::string last_change_text =
      word.substr(7, quote == std::string::npos ? std::string::npos : quote - 7);
  const std::optional<double> last_change = number_of(last_change_text);
  if (!last_change) {
    result.error = "the state record's last_change is not a number: " + last_change_text;
    return;
  }
  result.is_new = word[0] == '1';
  result.changed = word[1] == '1';
  result.duration = update.now - *last_change;
  result.send = word[2] == '1';
  result.held_back = word[3] == '1';
  result.reason = word[4] - '0';
  result.announced = word[5] == '1';
  if (!result.is_new) {
    result.previous_state = quote == std::string::npos ? update.state : word.substr(quote + 1);
  }
}

// The updates at `which` sent once more by `send`, their answers put in their places in `results`.
template <typename Send>
void send_again(const std::vector<StateUpdate>& updates, const std::vector<std::size_t>& which,
                std::vector<StateUpdateResult>& results, const Send& send) {
  std::vector<StateUpdate> again;
  again.reserve(which.size());
  for (const std::size_t i : which) again.push_back(updates[i]);
  std::vector<StateUpdateResult> answers = send(again);
  for (std::size_t n = 0; n < which.size(); ++n) results[which[n]] = std::move(answers[n]);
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
  // Without the records of new objects where few of the objects before were new or changed: most
  // objects are then known and keep their state, and the few others go once more with theirs.
  // An object twice in the batch goes with its record, so that its rows are taken in their order.
  bool with_records = with_records_;
  if (!with_records) {
    std::unordered_set<std::string_view> objects;
    objects.reserve(updates.size());
    for (const StateUpdate& update : updates) {
      if (!objects.insert(update.objid).second) {
        with_records = true;
        break;
      }
    }
  }
  std::vector<std::size_t> needing;
  std::vector<StateUpdateResult> results = update_routed(updates, with_records, needing);
  if (!needing.empty()) {
    std::sort(needing.begin(), needing.end());
    send_again(updates, needing, results, [this](const std::vector<StateUpdate>& again) {
      std::vector<std::size_t> none;
      return update_routed(again, true, none);
    });
  }
  std::size_t new_or_changed = 0;
  for (const StateUpdateResult& result : results) {
    if (result.is_new || result.changed) ++new_or_changed;
  }
  with_records_ = 4 * new_or_changed > results.size();
  return results;
}

std::vector<StateUpdateResult> StateBatch::update_routed(const std::vector<StateUpdate>& updates,
                                                         bool with_records,
                                                         std::vector<std::size_t>& needing) {
  std::vector<StateUpdateResult> results = update_once(updates, with_records, needing);
  // A key that is no longer on the node the slot map named (its slot moved in a cluster): the map
  // is learnt again and those objects sent once more.
  std::vector<std::size_t> misplaced;
  for (std::size_t i = 0; i < results.size(); ++i) {
    if (results[i].error.find("non local key") != std::string::npos) misplaced.push_back(i);
  }
  if (misplaced.empty()) return results;
  store_.conn().reload_slot_map();
  std::vector<std::size_t> again_needing;
  send_again(updates, misplaced, results, [&](const std::vector<StateUpdate>& again) {
    return update_once(again, with_records, again_needing);
  });
  for (const std::size_t n : again_needing) needing.push_back(misplaced[n]);
  return results;
}

std::vector<StateUpdateResult> StateBatch::update_once(const std::vector<StateUpdate>& updates,
                                                       bool with_records,
                                                       std::vector<std::size_t>& needing) {
  static const std::string sha = sha1_hex(update_script());
  std::vector<StateUpdateResult> results(updates.size());
  // The objects that share the window, the policy and the pace go in the same calls: on a page,
  // all of them.
  std::map<std::array<std::string, 4>, std::vector<std::size_t>> callers;  // -> into keys
  std::vector<std::string> keys;
  std::vector<std::size_t> sent;  // index into updates of each key
  std::vector<std::array<std::string, kValuesPerObject>> values;
  keys.reserve(updates.size());
  sent.reserve(updates.size());
  values.reserve(updates.size());
  // The rows of a page mostly share their time and window: each is written as text once.
  const auto number_text = [](double value, std::pair<double, std::string>& last) {
    if (last.second.empty() || last.first != value) last = {value, nlohmann::json(value).dump()};
    return last.second;
  };
  std::pair<double, std::string> last_now;
  std::pair<double, std::string> last_window;
  std::pair<double, std::string> last_cycle;
  std::pair<double, std::string> last_repeat;
  for (std::size_t i = 0; i < updates.size(); ++i) {
    const StateUpdate& update = updates[i];
    std::string fresh;
    std::string now_text = number_text(update.now, last_now);
    // A state whose data is a document is encoded now: one that cannot be fails as it always has.
    if (with_records || update.data_text.empty()) {
      try {
        fresh = new_record_text(update, now_text);
      } catch (const nlohmann::json::exception& error) {
        results[i].error = "cannot encode the state of " + update.objid + ": " + error.what();
        continue;
      }
    }
    if (update.if_new.reason < 0 || update.if_new.reason > 9 || update.rc < 0 || update.rc > 9) {
      results[i].error = "unexpected encoding of the state of " + update.objid;
      continue;
    }
    std::string key = store_.layout().full_key(update.objid);
    callers[{number_text(update.window, last_window), update.policy,
             number_text(update.cycle, last_cycle), number_text(update.repeat, last_repeat)}]
        .push_back(keys.size());
    values.push_back({key, std::move(now_text), std::move(fresh),
                      fmt::format("{}{}{}{}{}{}{}{}", update.silenced ? 1 : 0,
                                  update.if_new.send ? 1 : 0, update.if_new.held_back ? 1 : 0,
                                  update.if_new.reason, update.if_new.announced ? 1 : 0,
                                  update.if_new.held ? 1 : 0, update.rc, update.state),
                      data_names(update)});
    keys.push_back(std::move(key));
    sent.push_back(i);
  }
  if (keys.empty()) return results;
  if (!script_loaded_) {
    // Once, so that the first page is not refused as a whole (NOSCRIPT) by a fresh server.
    load_update_script();
    script_loaded_ = true;
  }

  // One call per node, shared values and kObjectsPerCall objects, all calls in one round trip.
  std::vector<PipelinedCommand> commands;
  std::vector<std::vector<std::size_t>> objects_of;  // per command, indexes into keys
  for (const auto& [shared, members] : callers) {
    std::vector<std::string> member_keys;
    member_keys.reserve(members.size());
    for (const std::size_t k : members) member_keys.push_back(keys[k]);
    for (const std::vector<std::size_t>& group : store_.conn().group_by_node(member_keys)) {
      for (std::size_t from = 0; from < group.size(); from += kObjectsPerCall) {
        const std::size_t to = std::min(group.size(), from + kObjectsPerCall);
        PipelinedCommand& command = commands.emplace_back();
        command.key = keys[members[group[from]]];
        command.args.reserve(7 + (to - from) * kValuesPerObject);
        command.args.insert(command.args.end(),
                            {"EVALSHA", sha, "0", shared[0], shared[1], shared[2], shared[3]});
        std::vector<std::size_t>& objects = objects_of.emplace_back();
        for (std::size_t n = from; n < to; ++n) {
          const std::size_t k = members[group[n]];
          for (std::string& value : values[k]) command.args.push_back(std::move(value));
          objects.push_back(k);
        }
      }
    }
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
      again.push_back(std::move(commands[i]));
      where.push_back(i);
    }
    std::vector<PipelinedReply> retried = store_.conn().pipeline(again);
    for (std::size_t i = 0; i < where.size(); ++i) replies[where[i]] = std::move(retried[i]);
  }

  for (std::size_t c = 0; c < replies.size(); ++c) {
    const PipelinedReply& reply = replies[c];
    const std::vector<std::size_t>& objects = objects_of[c];
    const bool well_formed = !reply.failed() && reply.reply.type == RedisReply::Type::kArray &&
                             reply.reply.elements.size() == objects.size();
    for (std::size_t n = 0; n < objects.size(); ++n) {
      const std::size_t index = sent[objects[n]];
      StateUpdateResult& result = results[index];
      if (!well_formed) {
        result.error = reply.failed() ? reply.error : "unexpected reply to the state update";
        continue;
      }
      const RedisReply& answer = reply.reply.elements[n];
      if (answer.type == RedisReply::Type::kString && answer.str == "N") {
        needing.push_back(index);
        continue;
      }
      take_answer(answer, updates[index], result);
    }
  }
  return results;
}

std::vector<ExpiryFinding> StateBatch::expire(RedisConnection& node,
                                              const std::vector<std::string>& full_keys, double now,
                                              double max_idle, bool keep_until_no_data_sent,
                                              bool close_now) {
  static const std::string sha = sha1_hex(expire_script());
  if (full_keys.empty()) return {};
  std::vector<std::string> args{
      "EVALSHA",
      sha,
      "0",
      nlohmann::json(now).dump(),
      nlohmann::json(max_idle).dump(),
      std::string(keep_until_no_data_sent ? "1" : "0") + (close_now ? "c" : "")};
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
