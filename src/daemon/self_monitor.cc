/*
 * Turns failures of the daemon's stores and queries into alerts of its own and their recoveries.
 * check_store_read and review_queries reach a verdict per object and hand it to observe, which
 * compares it with the rc last said, applies silences, and feeds the outputs and the alert queue.
 * known_ is the memory between cycles, backed by the state store; held_ keeps problems a silence
 * kept quiet. In review_queries the service and the sources are judged before the rules, because
 * their verdicts decide which rules are passed over.
 */
#include "daemon/self_monitor.h"

#include <fmt/format.h>

#include <limits>

#include "core/alert_log.h"
#include "daemon/scheduler.h"
#include "rules/output_notices.h"
#include "rules/row_evaluation.h"

namespace kelpwarden {
namespace {

constexpr const char* kCheckStoreObject = "kelpwarden/check_store";
constexpr const char* kTimestreamObject = "kelpwarden/timestream";
constexpr const char* kStateStoreObject = "kelpwarden/state_store";
// The other object names begin with this prefix too, so review_queries has to exclude them by name
// to recognize the object of a rule.
constexpr const char* kRulePrefix = "kelpwarden/";
constexpr const char* kSourcePrefix = "kelpwarden/source:";
// The rule name that silences match for the daemon's own alerts.
constexpr const char* kOwnRule = "kelpwarden";

// Text other than the two problem states, the empty string included, counts as normal.
int rc_of_state(const std::string& state) {
  if (state == "critical") return RC_CRITICAL;
  if (state == "warning") return RC_WARNING;
  return RC_NORMAL;
}

}  // namespace

void note_clock_step(Config& config, double wall) {
  const double back = config.clock_steps.observe(wall, steady_seconds());
  if (back > 0) {
    config.logger->warn(
        "The wall clock was set back by {:.0f} s; times stored before the step are judged by the "
        "clock that wrote them",
        back);
  }
}

// Members are initialized in the order of their declaration, so state_store_ and clock_ must stay
// declared ahead of tracker_, which is built from them. Without a configured state store the local
// default is used.
SelfMonitor::SelfMonitor(Config& config, int failed_query_cycles, std::string hostname,
                         WallClock clock)
    : config_(config),
      failed_query_cycles_(failed_query_cycles),
      hostname_(std::move(hostname)),
      clock_(std::move(clock)),
      state_store_(store_options(config.state_store.value_or(StoreSettings{"127.0.0.1", "state"}))),
      tracker_(state_store_, clock_),
      store_reloads_(config) {}

// Called with a success on each good listing; that costs nothing once normal is known, since
// observe returns early.
void SelfMonitor::check_store_read(const std::optional<std::string>& failure) {
  if (failure) {
    observe(kCheckStoreObject, RC_CRITICAL,
            "kelpwarden cannot read its rules from the check store: " + *failure);
  } else {
    observe(kCheckStoreObject, RC_NORMAL, "kelpwarden reads its rules from the check store again");
  }
}

void SelfMonitor::review_queries(const std::set<std::string>& live_rules) {
  note_clock_step(config_, clock_());
  // A moved state store is connected before the first observe below, so this review already reads
  // and writes its states there.
  if (const auto moved = store_reloads_.take(config_).state_store) {
    state_store_ = RedisStore(store_options(*moved));
  }
  const QueryHealth::Summary summary = config_.query_health.take_recent();
  // With no query finished since the last review there is no evidence either way, and the last
  // verdict stands.
  if (summary.succeeded + summary.failed > 0) {
    if (summary.succeeded == 0) {
      // An outage of the whole service is not held against single rules: a rule that had failed 2
      // cycles of 3 starts again from zero.
      config_.query_health.clear_streaks();
      observe(kTimestreamObject, RC_CRITICAL,
              fmt::format("kelpwarden cannot query Timestream: all {} queries since the last "
                          "cycle failed: {}",
                          summary.failed, summary.last_failure));
    } else {
      // One success is enough: 1 query that worked beside 40 that failed still means the service
      // answers.
      observe(kTimestreamObject, RC_NORMAL, "kelpwarden queries Timestream again");
    }
  }
  const QueryHealth::StateSummary states = config_.query_health.take_states();
  if (states.updates > 0) {
    // Of 10 updates, 10 failed is critical and 0 failed is normal; 4 failed matches neither branch
    // and leaves the last verdict as it is.
    if (states.failed == states.updates) {
      observe(kStateStoreObject, RC_CRITICAL,
              fmt::format("kelpwarden cannot write object states: the state store failed all {} "
                          "updates since the last cycle: {}",
                          states.updates, states.last_failure));
    } else if (states.failed == 0) {
      observe(kStateStoreObject, RC_NORMAL, "kelpwarden writes object states again");
    }
  }
  // While every query fails, the one alert about the service says it all.
  const bool service_blind = recall(kTimestreamObject) == RC_CRITICAL;
  const std::map<std::string, QueryHealth::RuleHealth> rules =
      config_.query_health.rules(live_rules);
  // Must come before the loop over the rules, which leaves out those whose source is blind.
  const std::set<std::string> blind_sources = review_sources(rules);

  for (const auto& [rule, health] : rules) {
    // The alert about the service says it all; a rule's own state stands meanwhile (its streak was
    // cleared, which is no recovery).
    if (health.source.empty() ? service_blind : blind_sources.count(health.source) != 0) continue;
    const std::string object = kRulePrefix + rule;
    // With a threshold of 3, a streak of 1 or 2 matches no branch and says nothing, 3 or more is
    // critical, and only 0 counts as recovered. Later cycles of the same streak repeat the rc,
    // which observe does not alert on again.
    if (health.consecutive_failures >= failed_query_cycles_) {
      // Chosen at run time, hence fmt::runtime below; both texts must take rule, count and failure
      // in this order.
      const char* what = health.rows_unusable ? "kelpwarden: rule {} could use none of its rows {} "
                                                "cycles in a row: {}"
                                              : "kelpwarden: the query of rule {} failed {} cycles "
                                                "in a row: {}";
      observe(
          object, RC_CRITICAL,
          fmt::format(fmt::runtime(what), rule, health.consecutive_failures, health.last_failure));
    } else if (health.empty_runs >= failed_query_cycles_) {
      observe(object, RC_CRITICAL,
              fmt::format("kelpwarden: rule {} returned no rows {} cycles in a row, where it had "
                          "rows; the absence of its objects is not counted meanwhile",
                          rule, health.empty_runs));
      // Remembered only to word the recovery: the query itself never failed, so "works again"
      // would mislead.
      empty_said_.insert(object);
    } else if (health.consecutive_failures == 0 && health.empty_runs == 0) {
      observe(object, RC_NORMAL,
              empty_said_.erase(object) > 0
                  ? fmt::format("kelpwarden: rule {} returns rows again", rule)
                  : fmt::format("kelpwarden: the query of rule {} works again", rule));
    }
  }
  // A rule removed or disabled while its query was failing: nothing will fail any more.
  for (auto it = known_.begin(); it != known_.end();) {
    // A reference into the map entry, so it must not be used after the erase at the end of the
    // loop body.
    const std::string& object = it->first;
    const bool is_rule = object.rfind(kRulePrefix, 0) == 0 && object != kTimestreamObject &&
                         object != kCheckStoreObject && object != kStateStoreObject &&
                         object.rfind(kSourcePrefix, 0) != 0;
    // Strips the prefix to get the rule name: "kelpwarden/disk" is looked up as "disk".
    if (!is_rule || live_rules.count(object.substr(std::string(kRulePrefix).size())) != 0) {
      ++it;
      continue;
    }
    // The recovery is sent before the entry is forgotten, as observe needs the previous rc. It
    // writes to a key that exists, so the iterator stays valid.
    if (it->second != RC_NORMAL) {
      const std::string rule = object.substr(std::string(kRulePrefix).size());
      observe(object, RC_NORMAL, fmt::format("kelpwarden: rule {} is no longer run", rule));
    }
    it = known_.erase(it);
  }
}

std::set<std::string> SelfMonitor::review_sources(
    const std::map<std::string, QueryHealth::RuleHealth>& rules) {
  struct SourceRuns {
    int rules = 0;
    int blind = 0;       // rules whose queries failed failed_query_cycles_ cycles running
    bool works = false;  // a rule whose last query worked
    std::string last_failure;
  };
  std::map<std::string, SourceRuns> sources;
  for (const auto& [rule, health] : rules) {
    // Rules without a named source are judged by the Timestream verdict instead.
    if (health.source.empty()) continue;
    SourceRuns& runs = sources[health.source];
    ++runs.rules;
    // Unusable rows mean that the source did answer, so such a rule does not count towards
    // blindness.
    if (health.consecutive_failures >= failed_query_cycles_ && !health.rows_unusable) {
      ++runs.blind;
      runs.last_failure = health.last_failure;
    }
    if (health.last_run && !health.last_run->query_failed) runs.works = true;
  }
  std::set<std::string> blind;
  for (const auto& [source, runs] : sources) {
    const std::string object = kSourcePrefix + source;
    // An entry exists only once a rule was counted, so this is never 0 == 0. With 3 rules, 3 blind
    // is critical; 2 blind and none working changes nothing.
    if (runs.blind == runs.rules) {
      blind.insert(source);
      observe(object, RC_CRITICAL,
              fmt::format("kelpwarden cannot query source {}: the queries of all its {} rules "
                          "failed {} cycles in a row: {}",
                          source, runs.rules, failed_query_cycles_, runs.last_failure));
    } else if (runs.works) {
      observe(object, RC_NORMAL, fmt::format("kelpwarden queries source {} again", source));
    }
  }
  return blind;
}

std::optional<std::string> SelfMonitor::state_store_problem() {
  try {
    // The answer does not matter, only whether the call throws.
    state_store_.exists(kOwnRule);
    return std::nullopt;
  } catch (const std::exception& error) {
    return std::string(error.what());
  }
}

std::string SelfMonitor::object_id(const std::string& object) const {
  // The host name keeps machines that share a state store apart:
  // "kelpwarden:web1:kelpwarden/timestream".
  return "kelpwarden:" + hostname_ + ":" + object;
}

// Gives nothing for an object never recorded and also when the store fails, so a caller cannot
// tell the two apart; the failure is only logged.
std::optional<int> SelfMonitor::recall(const std::string& object) {
  if (const auto known = known_.find(object); known != known_.end()) return known->second;
  try {
    const std::string objid = object_id(object);
    if (!tracker_.exists(objid)) return std::nullopt;
    const int rc = rc_of_state(tracker_.current_state(objid));
    // Kept so that later calls need no store, and so that observe can skip a normal state already
    // known.
    known_[object] = rc;
    return rc;
  } catch (const std::exception& error) {
    config_.logger->warn("Cannot read the daemon's own state {}: {}", object_id(object),
                         error.what());
    return std::nullopt;
  }
}

// The order matters: settle the previous rc, record the new one, decide on an alert, let a silence
// hold or release it, then tell the outputs and the queue. A store failure is logged and does not
// stop the alert.
void SelfMonitor::observe(const std::string& object, int rc, const std::string& text) {
  const auto known = known_.find(object);
  // Normal and known to be: nothing to ask the store.
  if (known != known_.end() && known->second == RC_NORMAL && rc == RC_NORMAL) return;
  // Starts from this process's memory; the store's record replaces it below if the store answers.
  std::optional<int> previous;
  if (known != known_.end()) previous = known->second;
  const std::string objid = object_id(object);
  const std::string state(state_name(rc));
  const nlohmann::json data{
      {"alert_hostname", hostname_}, {"alert_object", object}, {"rc", rc}, {"rc_text", text}};
  try {
    if (tracker_.exists(objid)) {
      previous = rc_of_state(tracker_.current_state(objid));
      tracker_.update(objid, state, data);
    } else if (rc != RC_NORMAL) {
      // A normal object without a record is not added, so the store holds only objects that once
      // had a problem.
      tracker_.add(objid, state, data);
    }
  } catch (const std::exception& error) {
    config_.logger->warn("Cannot track the daemon's own state {}: {}", objid, error.what());
  }
  // Set even when the store failed, so the next cycle does not repeat the alert.
  known_[object] = rc;
  // With a known previous rc any change alerts: 2 to 0 does, 2 to 2 does not. With none, only a
  // problem does, so a first normal observation is quiet.
  bool alert = previous ? *previous != rc : rc != RC_NORMAL;
  // A silence holds back the daemon's own problems too; one held back is told once it is over.
  const Silence* silence = config_.silences.current()->match(kOwnRule, hostname_, object);
  if (alert && silence) {
    // Holds back a new problem, or the recovery of one that was itself held back and so never
    // told. The recovery of a problem told before the silence began still goes out.
    if (rc != RC_NORMAL || held_.erase(object) > 0) {
      if (rc != RC_NORMAL) held_[object] = rc;
      config_.silences.note_held(silence->id, objid);
      return;
    }
  } else if (!alert && !silence && rc != RC_NORMAL) {
    // The silence is over and the problem goes on unchanged: it is told now, once, because the
    // entry is removed.
    if (const auto held = held_.find(object); held != held_.end()) {
      held_.erase(held);
      alert = true;
    }
  }
  if (rc == RC_NORMAL) held_.erase(object);
  // Told of unchanged problems as well, with alert false, and independent of alerts_enabled, which
  // gates only the log entry and the queue.
  if (config_.outputs.active()) {
    tell_outputs(object, rc, text, previous, alert, silence != nullptr);
  }
  if (!alert || !config_.alerts_enabled) return;
  log_alert(config_.logger, {"kelpwarden", hostname_, object, rc, "daemon"}, text);
  // No rule stands behind this alert, so the work item carries the daemon's name and an empty
  // object.
  config_.alert_queue.put(
      AlertPair{WorkItem{"kelpwarden", nlohmann::json::object()}, own_result(object, rc, text)});
}

AlertResult SelfMonitor::own_result(const std::string& object, int rc, const std::string& text) {
  AlertResult result;
  result.alert_hostname = hostname_;
  result.alert_object = object;
  result.rc = rc;
  result.rc_text = text;
  result.evaluated_at = clock_();
  return result;
}

void SelfMonitor::tell_outputs(const std::string& object, int rc, const std::string& text,
                               std::optional<int> previous, bool packet, bool silenced) {
  const AlertResult result = own_result(object, rc, text);
  RowFacts facts;
  facts.previous_state = previous ? std::string(state_name(*previous)) : std::string();
  facts.window = std::numeric_limits<double>::infinity();
  // The daemon's own problems are told the moment they begin.
  facts.announced = true;
  facts.silenced = silenced;
  facts.send = packet;
  try {
    // observe has already recorded the new state, so this measures the present problem. If the
    // read fails, the duration keeps its default.
    if (rc != RC_NORMAL) facts.duration = tracker_.current_duration(object_id(object));
  } catch (const std::exception&) {
    // Started now, as far as the outputs can tell.
  }
  if (auto notice = row_notice(kOwnRule, kOwnRule, result, facts)) {
    if (notice->packet) notice->reason = "daemon";
    config_.outputs.publish({std::move(*notice)});
  }
}

}  // namespace kelpwarden
