#include "rules/page_evaluation.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <unordered_set>
#include <utility>

#include "core/alert_log.h"
#include "core/json_text.h"
#include "core/line_batch_sink.h"
#include "rules/alert_policy.h"
#include "rules/decision_log.h"
#include "rules/output_notices.h"
#include "rules/row_evaluation.h"
#include "state/state_batch.h"
#include "state/state_tracker.h"
#include "store/lua_script.h"
#include "store/redis_store.h"
#include "store/store_errors.h"

namespace kelpwarden {
namespace {

// A row on its way through the page: its datum, then what the evaluation made of it.
struct PageRow {
  std::size_t row;  // its position in the result page
  RowDatum datum;
  std::string failure;  // set once the row has failed
  std::optional<nlohmann::json> override_record;
  int rc = RC_NORMAL;
  AlertResult result;
  ClearLevels clear;
  std::optional<int> previous_rc;  // read first only where clear levels apply
  const Silence* silence = nullptr;
  bool override_applied = false;
  // The tracked record before, read first only where short dips are held (recovery_after_secs).
  std::optional<nlohmann::json> before;
  // Left to the row-by-row path: a problem held through a dip, or one whose dip ends, keeps its
  // dip's start in its record.
  bool by_rows = false;
};

void log_failure(Config& config, const char* step, const std::string& rule_name,
                 const std::string& failure, const ResultPage& page, std::size_t row) {
  config.logger->warn("An error occurred while {} the query results for rule {}", step, rule_name);
  config.logger->warn("The exception was: {}", failure);
  config.logger->warn("The erroneous data is: {}", compact_json(page.row_json(row)));
}

// A row this rule cannot use: counted for the run's one line, or told on its own. The first row of
// each kind in a run is told on its own too, so that the log says what went wrong in its words
// and shows the row as received.
void skip_row(PageContext& context, const char* step, const std::string& rule_name,
              const std::string& failure, const ResultPage& page, std::size_t row) {
  if (!context.tally) {
    log_failure(context.config, step, rule_name, failure, page, row);
    return;
  }
  RowTally& tally = *context.tally;
  bool& logged =
      step == std::string_view("processing") ? tally.unreadable_logged : tally.unevaluable_logged;
  if (!logged) {
    logged = true;
    log_failure(context.config, step, rule_name, failure, page, row);
  }
  if (tally.skipped++ == 0) {
    tally.first_skip = failure + " in " + compact_json(page.row_json(row));
  }
}

// ARGV: override keys, all on one node. Returns each key's value, nil where there is none, and
// {error text} where GET fails (a key of another type, or not on this node).
const LuaScript& override_script() {
  static const LuaScript script(R"lua(#!lua flags=no-writes,allow-cross-slot-keys
local values = {}
for i, key in ipairs(ARGV) do
  local ok, value = pcall(redis.call, 'GET', key)
  if not ok then
    values[i] = {type(value) == 'table' and value.err or tostring(value)}
  else
    values[i] = value
  end
end
return values
)lua");
  return script;
}

// What GET gave for a row's override: the record, none, or the row's failure.
void take_override(PageRow& row, const std::string& key, const RedisReply& reply) {
  if (reply.type == RedisReply::Type::kString && !reply.str.empty()) {
    try {
      row.override_record = parse_record(reply.str);
    } catch (const nlohmann::json::exception& error) {
      row.failure = fmt::format("the value stored under {} is not JSON: {}", key, error.what());
    } catch (const std::length_error& error) {
      row.failure = fmt::format("the value stored under {}: {}", key, error.what());
    }
  } else if (!reply.is_nil() && reply.type != RedisReply::Type::kString) {
    row.failure = "unexpected reply to GET";
  }
}

// The overrides of the rows at `indexes`, one pipelined GET each.
void get_overrides(std::vector<PageRow*>& rows, const std::vector<std::string>& keys,
                   const std::vector<std::size_t>& indexes, RedisStore& check_store) {
  std::vector<PipelinedCommand> reads;
  for (const std::size_t i : indexes) reads.push_back(PipelinedCommand{keys[i], {"GET", keys[i]}});
  const std::vector<PipelinedReply> replies = check_store.conn().pipeline(reads);
  for (std::size_t n = 0; n < replies.size(); ++n) {
    PageRow& row = *rows[indexes[n]];
    if (replies[n].failed()) {
      row.failure = replies[n].error;
    } else {
      take_override(row, keys[indexes[n]], replies[n].reply);
    }
  }
}

// The override of each row: one script call per server node and thousand rows (GET by GET where
// the server refuses scripts), all in one round trip.
void read_overrides(std::vector<PageRow>& page, RedisStore& check_store) {
  std::vector<PageRow*> rows;
  std::vector<std::string> keys;
  for (PageRow& row : page) {
    if (!row.failure.empty()) continue;
    keys.push_back(check_store.layout().full_key(override_key(row.datum)));
    rows.push_back(&row);
  }
  if (keys.empty()) return;
  // Per node, in calls of at most kOverridesPerCall keys: a call holds the server for a millisecond
  // or so however long the page.
  constexpr std::size_t kOverridesPerCall = 1000;
  std::vector<std::vector<std::size_t>> groups;
  for (std::vector<std::size_t>& node_group : check_store.conn().group_by_node(keys)) {
    for (std::size_t from = 0; from < node_group.size(); from += kOverridesPerCall) {
      const auto first = node_group.begin() + static_cast<std::ptrdiff_t>(from);
      groups.emplace_back(first, first + static_cast<std::ptrdiff_t>(std::min(
                                             kOverridesPerCall, node_group.size() - from)));
    }
  }
  std::vector<std::vector<std::string>> key_sets;
  for (const std::vector<std::size_t>& group : groups) {
    std::vector<std::string>& set = key_sets.emplace_back();
    for (const std::size_t i : group) set.push_back(keys[i]);
  }
  const std::vector<PipelinedReply> replies =
      override_script().run_each(check_store.conn(), key_sets);
  // Keys whose slot moved to another node since the slot map was learnt: read GET by GET, which
  // follows the cluster's redirect and learns the map again.
  std::vector<std::size_t> misplaced;
  for (std::size_t g = 0; g < groups.size(); ++g) {
    const std::vector<std::size_t>& group = groups[g];
    const RedisReply& values = replies[g].reply;
    if (replies[g].failed() || values.type != RedisReply::Type::kArray ||
        values.elements.size() != group.size()) {
      get_overrides(rows, keys, group, check_store);
      continue;
    }
    for (std::size_t n = 0; n < group.size(); ++n) {
      const RedisReply& value = values.elements[n];
      PageRow& row = *rows[group[n]];
      if (value.type != RedisReply::Type::kArray) {
        take_override(row, keys[group[n]], value);
      } else if (value.elements.empty()) {
        row.failure = "unexpected reply to GET";
      } else if (value.elements[0].str.find("non local key") != std::string::npos) {
        misplaced.push_back(group[n]);
      } else {
        row.failure = value.elements[0].str;
      }
    }
  }
  if (!misplaced.empty()) get_overrides(rows, keys, misplaced, check_store);
}

// The tracked state of each row with clear levels or held dips, one pipelined GET for them all: a
// state is left only past its clear level, or after its measure has been normal long enough, so the
// classification needs the state before it.
void read_previous_states(std::vector<PageRow>& page, const std::string& rule_key,
                          RedisStore& state_store, bool holds_dips) {
  std::vector<PageRow*> rows;
  std::vector<PipelinedCommand> reads;
  for (PageRow& row : page) {
    if (!row.failure.empty() || !(row.clear.any() || holds_dips)) continue;
    const std::string key = state_store.layout().full_key(object_id(rule_key, row.datum));
    reads.push_back(PipelinedCommand{key, {"GET", key}});
    rows.push_back(&row);
  }
  if (reads.empty()) return;
  const std::vector<PipelinedReply> replies = state_store.conn().pipeline(reads);
  for (std::size_t i = 0; i < replies.size(); ++i) {
    const RedisReply& reply = replies[i].reply;
    if (replies[i].failed() || reply.type != RedisReply::Type::kString) continue;
    try {
      nlohmann::json record = nlohmann::json::parse(reply.str);
      rows[i]->previous_rc = previous_rc(record);
      if (holds_dips) rows[i]->before = std::move(record);
    } catch (const nlohmann::json::exception&) {
      // The update below says what is wrong with the record.
    }
  }
}

// A reply by which the server refused to write at all (a read-only replica, no memory left, too few
// replicas, failed persistence, a cluster that cannot serve): every other row would fare alike,
// unlike a record the script cannot read.
bool is_refused_write(const std::string& reply) {
  for (const char* prefix : {"READONLY", "OOM", "NOREPLICAS", "MISCONF", "CLUSTERDOWN",
                             "MASTERDOWN", "LOADING", "BUSY", "NOPERM", "NOAUTH"}) {
    if (reply.rfind(prefix, 0) == 0) return true;
  }
  return false;
}

void count_state_failures(PageContext& context, long long updates, long long failed,
                          const std::string& reply) {
  if (!context.state_failures) return;
  StateFailures& sum = *context.state_failures;
  sum.updates += updates;
  sum.failed += failed;
  if (failed > 0 && sum.first_reply.empty()) sum.first_reply = reply;
}

// The decision and flags of an object seen for the first time, which the state script takes as
// made.
StateUpdate::IfNew if_new(int rc, double window, const AlertPolicy& policy, bool silenced) {
  DecisionInput input;
  input.rc = rc;
  input.is_new = true;
  input.window = window;
  input.silenced = silenced;
  const Decision decision = decide(input, policy);
  return StateUpdate::IfNew{decision.send, decision.held_back, static_cast<int>(decision.reason),
                            decision.flags.announced, decision.flags.held};
}

// The data a state keeps of its row, as the document {alert_hostname, alert_object, rc, rc_text}
// would dump it, without building one per row. Throws nlohmann::json::exception for text that is
// not UTF-8.
std::string state_data_text(const AlertResult& result) {
  std::string text;
  text.reserve(64 + result.alert_hostname.size() + result.alert_object.size() +
               result.rc_text.size());
  text += R"({"alert_hostname":)";
  append_json_string(text, result.alert_hostname);
  text += R"(,"alert_object":)";
  append_json_string(text, result.alert_object);
  text += R"(,"rc":)";
  text += std::to_string(result.rc);
  text += R"(,"rc_text":)";
  append_json_string(text, result.rc_text);
  text += '}';
  return text;
}

// An object with a row left to the row-by-row path has all its rows of the page go that way, so
// that they are taken in their order.
void mark_objects_by_rows(std::vector<PageRow>& page, const std::string& rule_key) {
  std::unordered_set<std::string> objects;
  for (const PageRow& row : page) {
    if (row.by_rows) objects.insert(object_id(rule_key, row.datum));
  }
  if (objects.empty()) return;
  for (PageRow& row : page) {
    if (row.failure.empty() && objects.count(object_id(rule_key, row.datum))) row.by_rows = true;
  }
}

bool stopping(PageContext& context, const std::string& rule_name) {
  if (!context.config.exit_requested()) return false;
  context.config.logger->info("Stopped evaluating rule {}: the daemon is shutting down", rule_name);
  return true;
}

}  // namespace

bool evaluate_page(const WorkItem& item, const nlohmann::json& rule, const std::string& rule_name,
                   std::span<const nlohmann::json> rows, const ResultColumns& columns,
                   PageContext& context) {
  const ResultPage page =
      ResultPage::of_json({{"Rows", nlohmann::json::array_t(rows.begin(), rows.end())}});
  return evaluate_page(item, rule, rule_name, page, 0, page.rows(), columns, context);
}

bool evaluate_page(const WorkItem& item, const nlohmann::json& rule, const std::string& rule_name,
                   const ResultPage& result, std::size_t first, std::size_t count,
                   const ResultColumns& columns, PageContext& context) {
  Config& config = context.config;
  if (stopping(context, rule_name)) return false;
  // A slice's lines (a new object, an alert: up to two per row) go out in one write, before its
  // alerts are handed over, so that they come before whatever the senders log of them.
  LogLineBatch log_lines(config.logger);
  std::vector<PageRow> page;
  page.reserve(count);
  for (std::size_t row = first; row < first + count; ++row) {
    try {
      page.push_back(PageRow{row,
                             read_row(result, row, columns, rule),
                             {},
                             {},
                             RC_NORMAL,
                             {},
                             {},
                             {},
                             nullptr,
                             false,
                             std::nullopt,
                             false});
    } catch (const std::exception& error) {
      skip_row(context, "processing", rule_name, error.what(), result, row);
    }
  }
  if (page.empty()) return true;

  const nlohmann::json& direction = rule.at("alert_threshold");
  const AlertPolicy policy = AlertPolicy::of_rule(rule);
  const std::string policy_text = policy_letters(policy, context.config.clock_steps.set_back());
  const double window = rule.at("alert_duration_secs").get<double>();
  const bool close_on_expiry = closes_on_expiry(rule, context.close_on_expiry);
  try {
    read_overrides(page, context.check_store);
    for (PageRow& row : page) {
      if (!row.failure.empty()) continue;
      try {
        row.clear = clear_levels(policy, direction, row.override_record);
      } catch (const std::exception& error) {
        row.failure = error.what();
      }
    }
    read_previous_states(page, item.name, context.batch.store(), policy.recovery_after_secs > 0);
  } catch (const StoreError& error) {
    // A lost connection or a reply out of place: the rest of the page would fare alike.
    log_failure(config, "evaluating", rule_name, error.what(), result, page.front().row);
    return false;
  }

  std::vector<StateUpdate> updates;
  if (policy.recovery_after_secs > 0) mark_objects_by_rows(page, item.name);
  for (PageRow& row : page) {
    if (!row.failure.empty() || row.by_rows) continue;
    try {
      if (row.override_record && !row.override_record->is_null() &&
          !(row.override_record->is_object() && row.override_record->empty()) &&
          config.logger->should_log(spdlog::level::debug)) {
        config.logger->debug("using override {}", compact_json(*row.override_record));
      }
      row.override_applied = apply_override_record(direction, row.override_record, row.datum);
      row.rc =
          classify_with_hysteresis(direction, row.datum.measure, row.datum.warning.get<double>(),
                                   row.datum.critical.get<double>(), row.clear, row.previous_rc);
      if (policy.recovery_after_secs > 0 && row.before) {
        const DipHold dip = hold_through_dip(policy, row.rc, row.before, context.clock());
        row.by_rows = dip.normal_since || normal_since(*row.before);
        if (row.by_rows) continue;
      }
      row.result = AlertResult{row.datum.host,
                               row.datum.obj,
                               row.rc,
                               state_message(rule, row.rc, row.datum),
                               context.clock(),
                               row.datum.measure,
                               row.datum.warning,
                               row.datum.critical};
    } catch (const std::exception& error) {
      row.failure = error.what();
      continue;
    }
    if (context.silences) {
      row.silence = context.silences->match(item.name, row.datum.host, row.datum.obj);
    }
    StateUpdate& update =
        updates.emplace_back(StateUpdate{object_id(item.name, row.datum),
                                         std::string(state_name(row.rc)),
                                         nullptr,
                                         row.result.evaluated_at,
                                         row.rc,
                                         window,
                                         policy_text,
                                         row.silence != nullptr,
                                         if_new(row.rc, window, policy, row.silence != nullptr),
                                         {},
                                         context.cycle_secs,
                                         policy.repeat_secs,
                                         close_on_expiry});
    try {
      update.data_text = state_data_text(row.result);
    } catch (const nlohmann::json::exception&) {
      // Text that is not UTF-8: the batch says that it cannot encode the state.
      update.data = nlohmann::json{{"alert_hostname", row.result.alert_hostname},
                                   {"alert_object", row.result.alert_object},
                                   {"rc", row.result.rc},
                                   {"rc_text", row.result.rc_text}};
    }
  }

  std::vector<StateUpdateResult> outcomes;
  try {
    outcomes = context.batch.update(updates);
  } catch (const StoreError& error) {
    // A lost connection or a reply out of place: the rest of the page would fare alike.
    if (context.state_failures) {
      const auto count = static_cast<long long>(updates.size());
      count_state_failures(context, count, count, error.what());
    } else {
      log_failure(config, "evaluating", rule_name, error.what(), result, page.front().row);
    }
    return false;
  }
  long long refused = 0;
  std::string refusal;
  for (const StateUpdateResult& outcome : outcomes) {
    if (outcome.failed() && is_refused_write(outcome.error)) {
      if (refused++ == 0) refusal = outcome.error;
    }
  }
  count_state_failures(context, static_cast<long long>(outcomes.size()), refused, refusal);

  // The consumers need the rule's key name only: the record is not copied into every result.
  const WorkItem named{item.name, nullptr};
  // Handed over a page at a time (below), so that the consumers wake once per page.
  std::vector<AlertPair> alerts;
  std::vector<AlertPair> measurements;
  measurements.reserve(page.size());
  std::vector<HistoryEntry> history;
  std::vector<OutputNotice> notices;
  const bool outputs = config.outputs.active();
  const auto hand_over = [&] {
    log_lines.write_held();
    config.alert_queue.put_all(std::exchange(alerts, {}));
    config.outputs.publish(std::exchange(notices, {}));
    config.metric_queue.put_all(std::exchange(measurements, {}));
    if (context.history && !history.empty()) {
      if (const auto error = context.history->append(std::exchange(history, {}))) {
        config.logger->warn("Could not keep the decision history: {}", *error);
      }
    }
  };
  std::size_t next_update = 0;
  EvaluationContext by_rows{config,
                            [&](const std::string& key) { return context.check_store.get(key); },
                            context.tracker,
                            context.clock,
                            context.silences,
                            context.history,
                            context.cycle_secs,
                            context.close_on_expiry};
  long long windows_missed = 0;
  for (PageRow& row : page) {
    if (stopping(context, rule_name)) {
      hand_over();
      return false;
    }
    if (!row.failure.empty()) {
      skip_row(context, "evaluating", rule_name, row.failure, result, row.row);
      continue;
    }
    if (row.by_rows) {
      // What came before it is handed over first, so that the results keep the rows' order.
      hand_over();
      try {
        evaluate_row(item, rule, row.datum, by_rows);
      } catch (const RedisConnectionError& error) {
        log_failure(config, "evaluating", rule_name, error.what(), result, row.row);
        hand_over();
        return false;
      } catch (const std::exception& error) {
        log_failure(config, "evaluating", rule_name, error.what(), result, row.row);
      }
      continue;
    }
    const StateUpdateResult& outcome = outcomes[next_update];
    const StateUpdate& update = updates[next_update];
    ++next_update;
    if (outcome.failed() && is_refused_write(outcome.error) && context.state_failures) {
      continue;  // counted above, told once for the run
    }
    if (outcome.failed()) {
      // A record the script cannot read, or a state it cannot encode: the row-by-row path makes of
      // it what it always has (usually a warning that names the record). What came before it is
      // handed over first, so that the results keep the rows' order.
      hand_over();
      try {
        evaluate_row(item, rule, row.datum, by_rows);
      } catch (const RedisConnectionError& error) {
        log_failure(config, "evaluating", rule_name, error.what(), result, row.row);
        hand_over();
        return false;
      } catch (const std::exception& error) {
        log_failure(config, "evaluating", rule_name, error.what(), result, row.row);
      }
      continue;
    }
    if (outcome.is_new)
      config.logger->info("Tracking new resource {} {}", update.objid, update.state);
    if (outcome.send) {
      if (static_cast<DecisionReason>(outcome.reason) == DecisionReason::window_missed) {
        ++windows_missed;
      } else if (static_cast<DecisionReason>(outcome.reason) == DecisionReason::reminder) {
        ++config.alert_counters.reminders;
      }
      log_alert(config.logger,
                {item.name, row.result.alert_hostname, row.result.alert_object, row.result.rc,
                 reason_name(static_cast<DecisionReason>(outcome.reason))},
                row.result.rc_text);
      if (config.alerts_enabled) {
        row.result.alerted = true;
        alerts.emplace_back(named, row.result);
      }
    } else if (outcome.held_back && row.silence) {
      config.silences.note_held(row.silence->id, update.objid);
    }
    if (outputs) {
      const RowFacts facts{outcome.previous_state,
                           outcome.duration,
                           window,
                           outcome.announced,
                           row.silence != nullptr,
                           outcome.send,
                           static_cast<DecisionReason>(outcome.reason)};
      if (auto notice = row_notice(item.name, rule_name, row.result, facts)) {
        notices.push_back(std::move(*notice));
      }
    }
    const RowOutcome decided{
        row.rc,       outcome.is_new,    outcome.changed,
        outcome.send, outcome.held_back, static_cast<DecisionReason>(outcome.reason)};
    if (context.history && worth_keeping(decided)) {
      history.push_back(row_history_entry(
          update.objid, row.result,
          thresholds_source(row.override_applied, override_key(row.datum)), outcome.previous_state,
          update.state, decided, policy, row.silence ? row.silence->id : std::string()));
    }
    if (context.tally && row.rc >= RC_NORMAL && row.rc <= RC_CRITICAL) {
      ++context.tally->by_state[static_cast<std::size_t>(row.rc)];
    }
    measurements.emplace_back(named, std::move(row.result));
    ++config.rows_evaluated;
  }
  if (windows_missed > 0) {
    config.logger->info(
        "Rule {}: problems announced late, their alert window having passed while they were not "
        "evaluated: {}",
        rule_name, windows_missed);
  }
  hand_over();
  return true;
}

}  // namespace kelpwarden
