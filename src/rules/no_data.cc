#include "rules/no_data.h"

#include <fmt/format.h>
#include <unistd.h>

#include <cmath>
#include <limits>
#include <random>

#include "core/alert_log.h"
#include "core/clock_steps.h"
#include "rules/output_notices.h"
#include "rules/rule.h"
#include "rules/template.h"
#include "state/decision_history.h"
#include "state/state_tracker.h"
#include "store/redis_store.h"
#include "store/store_errors.h"

namespace kelpwarden {
namespace {

constexpr const char* kObservedFamily = "kelpwarden-observed";
constexpr std::size_t kNotRemembered = static_cast<std::size_t>(-1);
constexpr const char* kDefaultMessage = "No data from {host} {obj} for {since} s (rule {name})";

// ARGV: the latest last_touched that counts as absent, whether changed states that were
// announced are wanted too (1 or 0), whether every other state is wanted for the memory of what
// was seen (1 or 0), the time now when the clock has been set back (else empty), then the keys of
// one node. Returns {key, record} of every state without a row since then (or, the clock set back,
// with a row stamped ahead of now) that the "no data" alert has not changed yet, of every changed
// one whose alert a silence held back and, when wanted, of every changed one announced; and, when
// the memory is wanted, {key, record, 'm'} of every other, its record cut to what can stand in for
// the state.
constexpr const char* kCandidatesScript = R"lua(#!lua flags=no-writes,allow-cross-slot-keys
local cutoff = tonumber(ARGV[1])
local announced_too = ARGV[2] == '1'
local remember = ARGV[3] == '1'
local ahead_of = tonumber(ARGV[4])
local found = {}
for i = 5, #ARGV do
  local text = redis.call('GET', ARGV[i])
  if text then
    local ok, record = pcall(cjson.decode, text)
    if ok and type(record) == 'table' and type(record['last_touched']) == 'number' and
       type(record['last_change']) == 'number' then
      local changed = record['last_change'] > record['last_touched']
      local touched = record['last_touched']
      if (not changed and (touched < cutoff or (ahead_of and touched > ahead_of))) or
         (changed and record['held'] == true) or
         (announced_too and changed and record['announced'] == true) then
        table.insert(found, {ARGV[i], text})
      elseif remember and type(record['data']) == 'table' then
        local data = record['data']
        local kept = {id = record['id'], state = record['state'],
                      track_start = record['track_start'], last_change = record['last_change'],
                      last_touched = record['last_touched'], announced = record['announced'],
                      held = record['held'],
                      data = {alert_hostname = data['alert_hostname'],
                              alert_object = data['alert_object'], rc = data['rc']}}
        table.insert(found, {ARGV[i], cjson.encode(kept), 'm'})
      end
    end
  end
end
return found
)lua";

// KEYS[1]; ARGV: the record as read, the record to write. 1 when written, 0 when it had changed.
constexpr const char* kSwapScript = R"lua(
if redis.call('GET', KEYS[1]) == ARGV[1] then
  redis.call('SET', KEYS[1], ARGV[2])
  return 1
end
return 0
)lua";

std::optional<std::string> text_of(const nlohmann::json& object, const char* key) {
  const auto value = object.find(key);
  if (value == object.end() || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

std::string no_data_message(const NoDataContext& context, const std::string& host,
                            const std::string& obj, double since) {
  RowDatum datum;
  datum.name = context.rule.value("name", context.rule_key);
  datum.host = host;
  datum.obj = obj;
  datum.warning = context.rule.contains("warning") ? context.rule["warning"] : nlohmann::json();
  datum.critical = context.rule.contains("critical") ? context.rule["critical"] : nlohmann::json();
  try {
    datum.warning = threshold_value(datum.warning, "warning");
    datum.critical = threshold_value(datum.critical, "critical");
    if (context.find_override) {
      apply_override_record(context.rule.at("alert_threshold"),
                            context.find_override(override_key(datum)), datum);
    }
  } catch (const std::exception&) {
    // The thresholds only decorate the text: the rule's stand.
  }
  nlohmann::json fields = datum.template_record();
  fields.erase("measure");
  fields["since"] = static_cast<long long>(std::floor(since));
  std::string text = kDefaultMessage;
  if (const auto messages = context.rule.find("messages"); messages != context.rule.end()) {
    if (auto custom = text_of(*messages, "no_data")) text = *custom;
  }
  try {
    return capped_message(fill_template(text, fields));
  } catch (const TemplateError&) {
    return capped_message(text);
  }
}

// The history entry of a change: no value, the state before and after.
HistoryEntry no_data_entry(const NoDataContext& context, const std::string& objid,
                           const nlohmann::json& before, const NoDataChange& change) {
  HistoryEntry entry;
  entry.objid = objid;
  entry.time = context.now;
  entry.from = before.value("state", std::string());
  entry.to = change.record.value("state", std::string());
  entry.decision = change.decision.send ? "sent" : change.decision.held_back ? "held back" : "none";
  entry.reason = std::string(reason_name(change.decision.reason));
  if (change.decision.held_back && change.silence) entry.silence = change.silence->id;
  return entry;
}

void keep_history(const NoDataContext& context, const std::vector<HistoryEntry>& entries) {
  if (!context.history) return;
  if (const auto error = context.history->append(entries)) {
    context.config.logger->warn("Could not keep the decision history: {}", *error);
  }
}

// The outputs' notice of a record in "no data" that stays so: its problem is told again.
std::optional<OutputNotice> still_absent_notice(const nlohmann::json& record,
                                                const NoDataContext& context) {
  if (!context.config.outputs.follows_states() || !in_no_data(record)) return std::nullopt;
  const EpisodeFlags flags = episode_flags(record);
  if (!flags.announced || flags.held) return std::nullopt;
  const nlohmann::json& data = record["data"];
  const std::optional<std::string> host = text_of(data, "alert_hostname");
  const std::optional<std::string> obj = text_of(data, "alert_object");
  if (!host || !obj) return std::nullopt;
  if (context.silences && context.silences->match(context.rule_key, *host, *obj)) {
    return std::nullopt;
  }
  AlertResult result;
  result.alert_hostname = *host;
  result.alert_object = *obj;
  result.rc = data.value("rc", RC_CRITICAL);
  result.rc_text = data.value("rc_text", std::string());
  result.evaluated_at = context.now;
  RowFacts facts;
  facts.previous_state = record.value("state", std::string());
  facts.duration = context.now - record.value("last_change", context.now);
  facts.window = std::numeric_limits<double>::infinity();
  facts.announced = true;
  return row_notice(context.rule_key, rule_display_name(context.rule, context.rule_key), result,
                    facts);
}

// Logs and queues a change's packet, or counts it as held back.
void announce(const NoDataContext& context, const std::string& objid, const NoDataChange& change,
              const std::string& previous_state) {
  Config& config = context.config;
  if (config.outputs.active()) {
    RowFacts facts;
    facts.previous_state = previous_state;
    facts.duration = context.now - change.record.value("last_change", context.now);
    facts.window = std::numeric_limits<double>::infinity();
    facts.announced = change.decision.flags.announced;
    facts.silenced = change.silence != nullptr;
    facts.send = change.decision.send;
    facts.reason = change.decision.reason;
    if (auto notice =
            row_notice(context.rule_key, rule_display_name(context.rule, context.rule_key),
                       change.result, facts)) {
      config.outputs.publish({std::move(*notice)});
    }
  }
  if (change.decision.send) {
    log_alert(config.logger,
              {context.rule_key, change.result.alert_hostname, change.result.alert_object,
               change.result.rc, reason_name(change.decision.reason)},
              change.result.rc_text);
    if (config.alerts_enabled) {
      config.alert_queue.put(AlertPair{WorkItem{context.rule_key, nullptr}, change.result});
    }
  } else if (change.decision.held_back && change.silence) {
    config.silences.note_held(change.silence->id, objid);
  }
}

}  // namespace

const std::string& process_token() {
  static const std::string token = [] {
    char host[256] = {};
    ::gethostname(host, sizeof host - 1);
    std::random_device device;
    return fmt::format("{}:{}:{:08x}", host, ::getpid(), device());
  }();
  return token;
}

std::string RuleObservation::record_name(const std::string& rule_key) {
  return std::string(kObservedFamily) + ":" + rule_key;
}

namespace {

std::optional<nlohmann::json> observation_record(RedisStore& state_store, const std::string& name) {
  try {
    std::optional<nlohmann::json> record = state_store.get(name);
    if (record && record->is_object()) return record;
    return record ? std::optional<nlohmann::json>(nlohmann::json::object()) : std::nullopt;
  } catch (const ValueCodingError&) {
    // Not ours to read: written anew.
    return nlohmann::json::object();
  }
}

bool had_rows(const std::optional<nlohmann::json>& record) {
  return record && record->value("had_rows", false) == true;
}

}  // namespace

Observation RuleObservation::confirm(RedisStore& state_store, const std::string& rule_key,
                                     double run_start, double now, double max_gap,
                                     const std::string& runner, long long rows, bool empty_pauses) {
  const std::string name = record_name(rule_key);
  const std::optional<nlohmann::json> record = observation_record(state_store, name);
  Observation seen;
  seen.record_found = record.has_value();
  seen.since = run_start;
  const bool rows_before = had_rows(record);
  // last_touched lets the expiry of removed rules clear the record away like a state.
  nlohmann::json written{{"last_touched", now}, {"runner", runner}};
  if (rows == 0 && rows_before && empty_pauses) {
    seen.counting = false;
    written["had_rows"] = true;
    state_store.set(name, written);
    return seen;
  }
  if (record && record->value("runner", std::string()) == runner) {
    const auto last = record->find("last_touched");
    const auto observed = record->find("observed_since");
    if (last != record->end() && last->is_number() && observed != record->end() &&
        observed->is_number() && last->get<double>() >= run_start - max_gap) {
      seen.since = observed->get<double>();
    }
  }
  written["observed_since"] = seen.since;
  if (rows > 0 || rows_before) written["had_rows"] = true;
  state_store.set(name, written);
  return seen;
}

void RuleObservation::interrupt(RedisStore& state_store, const std::string& rule_key, double now) {
  const std::string name = record_name(rule_key);
  // Whether the rule had rows outlives the gap; the count does not. The record stays, so that one
  // found missing means a state store that has forgotten.
  nlohmann::json written{{"last_touched", now}};
  if (had_rows(observation_record(state_store, name))) written["had_rows"] = true;
  state_store.set(name, written);
}

std::optional<NoDataChange> judge_no_data(const nlohmann::json& record,
                                          const NoDataContext& context) {
  if (!record.is_object() || !context.policy.no_data) return std::nullopt;
  const auto touched = record.find("last_touched");
  const auto state = record.find("state");
  const auto data = record.find("data");
  if (touched == record.end() || !touched->is_number() || state == record.end() ||
      !state->is_string() || data == record.end() || !data->is_object()) {
    return std::nullopt;
  }
  const std::optional<std::string> host = text_of(*data, "alert_hostname");
  const std::optional<std::string> obj = text_of(*data, "alert_object");
  if (!host || !obj) return std::nullopt;
  // Not this rule's object: a state of a rule whose key name begins with this one's, or one kept
  // under the key of a host or object with ':' written before such names were escaped.
  if (const auto id = record.find("id"); id != record.end() && id->is_string()) {
    RowDatum named;
    named.host = *host;
    named.obj = *obj;
    if (*id != object_id(context.rule_key, named)) return std::nullopt;
  }
  const Silence* silence =
      context.silences ? context.silences->match(context.rule_key, *host, *obj) : nullptr;
  const EpisodeFlags flags = episode_flags(record);
  NoDataChange change;
  change.silence = silence;
  change.record = record;
  if (in_no_data(record)) {
    // Told already, unless a silence held it back and has ended since.
    if (!flags.held || flags.announced || silence) return std::nullopt;
    change.decision.send = true;
    change.decision.reason = DecisionReason::silence_ended;
    change.decision.flags = {true, false};
    change.result.alert_hostname = *host;
    change.result.alert_object = *obj;
    change.result.rc = data->value("rc", RC_CRITICAL);
    change.result.rc_text = data->value("rc_text", std::string());
    change.result.evaluated_at = context.now;
  } else {
    const double last_seen = std::max(touched->get<double>(), context.observed_since);
    if (!(judged_age(context.now, last_seen, context.clock_set_back) >
          context.policy.no_data->after_secs)) {
      return std::nullopt;
    }
    const int rc = context.policy.no_data->rc;
    change.decision.reason = DecisionReason::no_data;
    change.decision.send = silence == nullptr;
    change.decision.held_back = silence != nullptr;
    change.decision.flags = {silence == nullptr, silence != nullptr};
    change.result.alert_hostname = *host;
    change.result.alert_object = *obj;
    change.result.rc = rc;
    change.result.rc_text =
        no_data_message(context, *host, *obj,
                        judged_age(context.now, touched->get<double>(), context.clock_set_back));
    change.result.evaluated_at = context.now;
    change.record["state"] = std::string(state_name(rc));
    // A change after the last row marks the state as set by the absence; a row stamped before the
    // clock was set back lies ahead of now, and the mark must still hold.
    change.record["last_change"] =
        std::max(context.now, std::nextafter(touched->get<double>(), HUGE_VAL));
    change.record["data"] = nlohmann::json{{"alert_hostname", *host},
                                           {"alert_object", *obj},
                                           {"rc", rc},
                                           {"rc_text", change.result.rc_text}};
  }
  store_episode_flags(change.record, change.decision.flags);
  return change;
}

int run_no_data_pass(RedisStore& state_store, const NoDataContext& context) {
  static const std::string candidates_script = kCandidatesScript;
  static const std::string swap_script = kSwapScript;
  const double cutoff = context.now - context.policy.no_data->after_secs;
  // Not watched long enough for any absence: nothing changes yet, but the objects in "no data"
  // are still told to the outputs that follow problems.
  if (!(context.observed_since < cutoff) && !context.config.outputs.follows_states() &&
      !context.memory && !(context.clock_set_back > 0)) {
    return 0;
  }
  int changed = 0;
  AbsenceMemory::Seen seen;
  seen.at = context.now;
  state_store.scan_pages(
      context.rule_key, [&](RedisConnection& node, const std::vector<std::string>& keys) {
        if (keys.empty()) return;
        std::vector<std::string> args{
            "EVAL",
            candidates_script,
            "0",
            nlohmann::json(cutoff).dump(),
            context.config.outputs.follows_states() ? "1" : "0",
            context.memory ? "1" : "0",
            context.clock_set_back > 0 ? nlohmann::json(context.now).dump() : std::string()};
        args.insert(args.end(), keys.begin(), keys.end());
        const RedisReply found = node.command(args);
        std::vector<PipelinedCommand> swaps;
        std::vector<std::pair<std::string, NoDataChange>> changes;
        std::vector<std::size_t> memory_places;  // of each change in `seen`, if there
        std::vector<HistoryEntry> entries;
        std::vector<OutputNotice> notices;
        for (const RedisReply& entry : found.elements) {
          if (entry.elements.size() == 3 && seen.states.size() < AbsenceMemory::kMaxObjects) {
            seen.states.push_back({entry.elements[0].str, entry.elements[1].str});
            continue;
          }
          if (entry.elements.size() == 3) {
            seen.complete = false;
            continue;
          }
          if (entry.elements.size() != 2) throw StoreError("unexpected reply to the no-data check");
          const std::string& key = entry.elements[0].str;
          const std::string& text = entry.elements[1].str;
          // Remembered as it stands after this pass: a record changed below is remembered changed.
          std::size_t remembered = seen.states.size();
          if (context.memory && remembered < AbsenceMemory::kMaxObjects) {
            seen.states.push_back({key, text});
          } else {
            remembered = kNotRemembered;
          }
          nlohmann::json record;
          try {
            record = nlohmann::json::parse(text);
          } catch (const nlohmann::json::exception&) {
            continue;
          }
          std::optional<NoDataChange> change = judge_no_data(record, context);
          if (!change) {
            if (auto notice = still_absent_notice(record, context)) notices.push_back(*notice);
            continue;
          }
          swaps.push_back(
              PipelinedCommand{key, {"EVAL", swap_script, "1", key, text, change->record.dump()}});
          const std::string objid = state_store.layout().listed_name(key);
          entries.push_back(no_data_entry(context, objid, record, *change));
          changes.emplace_back(objid, std::move(*change));
          memory_places.push_back(remembered);
        }
        context.config.outputs.publish(notices);
        if (swaps.empty()) return;
        const std::vector<PipelinedReply> replies = state_store.conn().pipeline(swaps);
        std::vector<HistoryEntry> made;
        for (std::size_t i = 0; i < replies.size(); ++i) {
          // A row, the expiry or another daemon came first: that stands.
          if (replies[i].failed() || replies[i].reply.integer != 1) continue;
          if (memory_places[i] != kNotRemembered) {
            seen.states[memory_places[i]].record = changes[i].second.record.dump();
          }
          announce(context, changes[i].first, changes[i].second, entries[i].from);
          made.push_back(std::move(entries[i]));
          ++changed;
        }
        keep_history(context, made);
      });
  if (context.memory) context.memory->keep(context.rule_key, std::move(seen));
  return changed;
}

int restore_forgotten(RedisStore& state_store, const AbsenceMemory::Seen& seen) {
  std::vector<PipelinedCommand> sets;
  sets.reserve(seen.states.size());
  for (const AbsenceMemory::State& state : seen.states) {
    // NX: a state this run's rows made stands.
    sets.push_back(PipelinedCommand{state.key, {"SET", state.key, state.record, "NX"}});
  }
  int restored = 0;
  constexpr std::size_t kSlice = 1000;
  for (std::size_t first = 0; first < sets.size(); first += kSlice) {
    const std::vector<PipelinedCommand> slice(
        sets.begin() + static_cast<std::ptrdiff_t>(first),
        sets.begin() + static_cast<std::ptrdiff_t>(std::min(sets.size(), first + kSlice)));
    for (const PipelinedReply& reply : state_store.conn().pipeline(slice)) {
      if (!reply.failed() && reply.reply.str == "OK") ++restored;
    }
  }
  return restored;
}

int run_no_data_pass(StateTracker& tracker, const NoDataContext& context) {
  int changed = 0;
  for (const std::string& objid : tracker.ids(context.rule_key)) {
    const std::optional<nlohmann::json> record = tracker.find(objid);
    if (!record) continue;
    const std::optional<NoDataChange> change = judge_no_data(*record, context);
    if (!change) {
      if (auto notice = still_absent_notice(*record, context))
        context.config.outputs.publish({*notice});
      continue;
    }
    tracker.replace(objid, change->record);
    announce(context, objid, *change, record->value("state", std::string()));
    keep_history(context, {no_data_entry(context, objid, *record, *change)});
    ++changed;
  }
  return changed;
}

}  // namespace kelpwarden
