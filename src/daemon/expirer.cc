/*
 * Deletes tracked states that have been idle too long and ends the problems they had announced.
 * The run loop takes items from the expire queue, handle turns each into a scan of the state
 * store, and expire_page deletes the idle states of a page in a batch, or one by one when the
 * server cannot do that. What was removed then leads to closing alerts on the alert queue, the
 * deletion of its history and notices to the outputs. The tracker, batch and history are built on
 * the same store object, which is replaced only between items.
 */
#include "daemon/expirer.h"

#include <fmt/format.h>

#include <cmath>
#include <unordered_set>

#include "coord/coord_keys.h"
#include "core/alert_log.h"
#include "rules/alert_policy.h"
#include "rules/output_notices.h"
#include "rules/row_evaluation.h"
#include "rules/rule.h"
#include "store/store_errors.h"

namespace kelpwarden {
namespace {

// The closing packet of a removed record whose rule asked for one: its problem was announced and
// would otherwise stay open on the alerting server. Nothing for any other record.
std::optional<AlertResult> closing_result(const std::string& record_text, const std::string& label,
                                          const std::string& why, double now) {
  // Bad records give nothing instead of throwing: an exception here would leave expire_page before
  // the history and notices of the whole page are dealt with.
  nlohmann::json record;
  try {
    record = nlohmann::json::parse(record_text);
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
  // The null default makes a missing key or a value of another type simply unequal to true. A
  // default of false would make the library throw for a value that is not a boolean.
  if (!record.is_object() || record.value("close_on_expiry", nlohmann::json()) != true ||
      record.value("announced", nlohmann::json()) != true) {
    return std::nullopt;
  }
  const auto data = record.find("data");
  if (data == record.end() || !data->is_object()) return std::nullopt;
  const auto host = data->find("alert_hostname");
  const auto object = data->find("alert_object");
  if (host == data->end() || !host->is_string() || object == data->end() || !object->is_string()) {
    return std::nullopt;
  }
  AlertResult result;
  result.alert_hostname = host->get<std::string>();
  result.alert_object = object->get<std::string>();
  result.rc = RC_NORMAL;
  result.rc_text = fmt::format("{} no longer watched: {}", label, why);
  result.evaluated_at = now;
  return result;
}

}  // namespace

Expirer::Expirer(Config& config, WallClock clock)
    : config_(config),
      state_store_(store_options(config.state_store.value_or(StoreSettings{"127.0.0.1", "state"}))),
      tracker_(state_store_, clock),
      batch_(state_store_),
      history_(state_store_),
      clock_(std::move(clock)),
      store_reloads_(config) {}

// The exit request is looked at only when the queue gave no item, so items already waiting are
// handled before the thread ends.
void Expirer::run() {
  while (true) {
    std::optional<ExpiryItem> item = config_.expire_queue.take(QUEUE_WAIT);
    if (!item) {
      if (config_.exit_requested()) return;
      continue;
    }
    handle(*item);
  }
}

void Expirer::handle(const ExpiryItem& item) {
  // Changed store settings are taken up before the scan starts, so the work for one item stays on
  // one store.
  if (const auto moved = store_reloads_.take(config_).state_store) {
    state_store_ = RedisStore(store_options(*moved));
  }
  if (item.listed_rules) {
    config_.logger->info("[tid={}] Performing expiry for the states of removed rules",
                         current_thread_id());
  } else {
    config_.logger->info("[tid={}] Performing expiry for rule {}", current_thread_id(), item.name);
  }
  // A failure ends the work on this item only; it is logged and the thread goes on with the next.
  try {
    if (item.listed_rules) {
      const std::unordered_set<std::string> listed(item.listed_rules->begin(),
                                                   item.listed_rules->end());
      // The empty prefix scans the whole store, where history and coordination records lie beside
      // the states. The filter must leave those out, since they belong to no listed rule and would
      // look like remains of a removed one.
      state_store_.scan_pages("", [&](RedisConnection& node, const std::vector<std::string>& keys) {
        expire_page(
            node, keys,
            [&](const std::string& objid) {
              return !DecisionHistory::is_history_name(objid) && !is_coordination_name(objid) &&
                     !belongs_to_any(objid, listed);
            },
            false, std::nullopt, Ending::rule_removed);
      });
    } else {
      // Objects of a rule that alerts on missing data stay until that alert has been raised.
      bool keep = false;
      try {
        keep = AlertPolicy::of_rule(item.config).no_data.has_value();
      } catch (const std::exception&) {
      }
      const std::optional<std::string> rule_name =
          item.config.is_object() ? std::optional(rule_display_name(item.config, item.name))
                                  : std::nullopt;
      // A rule whose record cannot be read is not taken for disabled: its problems age as before.
      const Ending ending = item.config.is_object() && !rule_is_due(item.config)
                                ? Ending::rule_disabled
                                : Ending::idle;
      // The scan is already limited to this rule's name, so the filter accepts every key.
      state_store_.scan_pages(
          item.name, [&](RedisConnection& node, const std::vector<std::string>& keys) {
            expire_page(
                node, keys, [](const std::string&) { return true; }, keep, rule_name, ending);
          });
    }
  } catch (const std::exception& error) {
    config_.logger->warn("An error occurred while expiring the states of rule {}",
                         item.listed_rules ? std::string("(removed rules)") : item.name);
    config_.logger->warn("The exception was: {}", error.what());
  }
}

// Tries each prefix that ends before a colon. For "db:main:host1:cpu" these are "db", "db:main"
// and "db:main:host1", so a listed rule "db:main" matches at the second. Since the split is
// ambiguous, a listed "db" also holds on to the states of a removed "db:main". A name without a
// colon belongs to no rule.
bool Expirer::belongs_to_any(const std::string& objid,
                             const std::unordered_set<std::string>& rules) {
  // The rule's key name is the part before one of the ":" (rule names may hold ":" themselves).
  for (std::size_t colon = objid.find(':'); colon != std::string::npos;
       colon = objid.find(':', colon + 1)) {
    if (rules.count(objid.substr(0, colon)) != 0) return true;
  }
  return false;
}

void Expirer::expire_page(RedisConnection& node, const std::vector<std::string>& full_keys,
                          const std::function<bool(const std::string& objid)>& wanted,
                          bool keep_until_no_data_sent, const std::optional<std::string>& rule_name,
                          Ending ending) {
  // The batch works on full store keys, while the filter and the tracker take names; listed_name
  // leads from one to the other.
  std::vector<std::string> chosen;
  for (const std::string& key : full_keys) {
    if (wanted(state_store_.layout().listed_name(key))) chosen.push_back(key);
  }
  std::vector<ExpiryFinding> findings;
  try {
    findings = batch_.expire(node, chosen, clock_(), static_cast<double>(STATE_EXPIRE_SECS),
                             keep_until_no_data_sent, ending != Ending::idle);
  } catch (const RedisReplyError& error) {
    // A server that cannot run the script (before Redis 7, scripts take no flags): one state at a
    // time, as before.
    config_.logger->debug("Expiring state by state: {}", error.what());
    // expire_if_idle also deletes the history of what it removes, so the list of removed names is
    // not needed here.
    for (const std::string& key : chosen) {
      expire_if_idle(state_store_.layout().listed_name(key), keep_until_no_data_sent);
    }
    return;
  }
  std::vector<std::string> removed;
  std::vector<OutputNotice> ended;  // the problems that the outputs showed end with their state
  for (const ExpiryFinding& finding : findings) {
    if (finding.unreadable) {
      expire_if_idle(finding.objid, keep_until_no_data_sent);  // says why it cannot be read
      continue;
    }
    config_.logger->info("Expiring objid {} last_touched={}", finding.objid,
                         static_cast<long long>(std::trunc(finding.idle)));
    removed.push_back(finding.objid);
    // The state still counts as removed and loses its history, but without a record there is
    // nothing to build a notice from.
    if (finding.record.empty()) continue;
    std::optional<OutputNotice> notice =
        removed_state_notice(finding.objid, finding.record, clock_(), rule_name);
    if (notice) {
      const char* why = ending == Ending::rule_removed    ? "rule removed"
                        : ending == Ending::rule_disabled ? "rule disabled"
                                                          : nullptr;
      const std::string idle_why = fmt::format("no row for {} s", STATE_EXPIRE_SECS);
      // close_problem takes its result by value, so the text is still there to copy into the
      // notice, and the alert and the outputs give the same reason.
      if (auto closing = closing_result(finding.record, notice->rule_name,
                                        why ? std::string(why) : idle_why, clock_())) {
        close_problem(notice->rule, *closing);
        notice->result.rc_text = closing->rc_text;
      }
    }
    // Only the notice depends on whether the outputs follow states; the closing alert has been
    // handled by then.
    if (notice && config_.outputs.follows_states()) ended.push_back(std::move(*notice));
  }
  history_.remove(removed);
  config_.outputs.publish(ended);
}

// The log entry comes first, so the end of the problem is logged even when alerts are switched
// off.
void Expirer::close_problem(const std::string& rule_key, AlertResult result) {
  log_alert(config_.logger,
            {rule_key, result.alert_hostname, result.alert_object, result.rc, "no longer watched"},
            result.rc_text);
  if (!config_.alerts_enabled) return;
  result.alerted = true;
  config_.alert_queue.put(AlertPair{WorkItem{rule_key, nullptr}, std::move(result)});
}

// Handles one state through the tracker, for servers without the batch script and for records the
// batch could not read.
void Expirer::expire_if_idle(const std::string& objid, bool keep_until_no_data_sent) {
  double idle = 0;
  try {
    idle = tracker_.last_touched_duration(objid);
    // A state that has not reached no-data stays however long it is idle, so that the missing-data
    // alert can still be raised for it.
    if (keep_until_no_data_sent) {
      const std::optional<nlohmann::json> record = tracker_.find(objid);
      if (record && !in_no_data(*record)) return;
    }
  } catch (const InvalidValueError&) {
    return;  // removed since the listing, by another thread
  } catch (const RedisConnectionError&) {
    // A lost connection would hit the remaining states too, so it goes up to handle and ends the
    // item. This handler must stand before the general one, which would log it as a single
    // unreadable state.
    throw;
  } catch (const std::exception& error) {
    config_.logger->warn("Skipping the tracked state {}: it cannot be read: {}", objid,
                         error.what());
    return;
  }
  // A state idle for exactly the limit is still kept.
  if (idle <= STATE_EXPIRE_SECS) return;
  config_.logger->info("Expiring objid {} last_touched={}", objid,
                       static_cast<long long>(std::trunc(idle)));
  // InvalidValueError means that the state is already gone; its history is deleted all the same.
  try {
    tracker_.remove(objid);
  } catch (const InvalidValueError&) {
  }
  history_.remove({objid});
}

}  // namespace kelpwarden
