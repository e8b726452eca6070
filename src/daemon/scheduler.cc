#include "daemon/scheduler.h"

#include <fmt/format.h>

#include <chrono>
#include <memory>
#include <string_view>

#include "core/utf8.h"
#include "daemon/self_monitor.h"
#include "store/store_errors.h"

namespace kelpwarden {

double steady_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

namespace {

bool is_wrong_type(const RedisReplyError& error) {
  return std::string_view(error.what()).substr(0, 9) == "WRONGTYPE";
}

}  // namespace

CyclePause pause_after(double work_seconds, double cycle_secs) {
  const double rest = cycle_secs - work_seconds;
  if (rest < 1.0) return CyclePause{1.0, true};
  return CyclePause{rest, false};
}

Scheduler::Scheduler(Config& config, RedisStore& check_store, StopSignal& stop,
                     MonotonicClock clock, SchedulerOptions options)
    : config_(config),
      check_store_(check_store),
      stop_(stop),
      clock_(std::move(clock)),
      options_(options) {}

void Scheduler::run() {
  while (!stop_.stop_requested()) {
    const double work = run_cycle();
    log_cycle(work);
    const CyclePause pause = pause_after(work, options_.cycle_secs);
    if (pause.slow) config_.logger->warn("Main loop work took {:.3f} seconds", work);
    if (stop_.wait_for(std::chrono::duration<double>(pause.seconds))) return;
  }
}

double Scheduler::run_cycle() {
  const double start = clock_();
  if (options_.monitor && !first_cycle_) options_.monitor->review_queries(last_due_);
  first_cycle_ = false;
  std::set<std::string> due;
  counts_ = CycleCounts{};
  try {
    std::vector<std::string> listed;
    try {
      listed = check_store_.keys("metricquery");
    } catch (const StoreError& error) {
      if (options_.monitor) options_.monitor->check_store_read(std::string(error.what()));
      throw;
    }
    if (options_.monitor) options_.monitor->check_store_read(std::nullopt);
    std::vector<std::string> rule_list;
    for (std::string& name : listed) {
      if (is_valid_utf8(name)) {
        rule_list.push_back(std::move(name));
      } else {
        config_.logger->warn("Skipping rule {}: its name is not valid UTF-8", escape_bytes(name));
      }
    }
    for (const std::string& name : rule_list) {
      std::optional<nlohmann::json> record = read_rule(name);
      if (!record) {
        ++counts_.unreadable;
        continue;
      }
      if (!rule_is_due(*record)) {
        ++counts_.not_due;
        continue;
      }
      if (stop_.stop_requested()) break;
      if (const auto going = config_.rules_in_flight.begin(name)) {
        config_.logger->warn("Skipping rule {}: its previous run has not finished after {:.0f} s",
                             name, std::chrono::duration<double>(*going).count());
        ++counts_.running;
        due.insert(name);
        continue;
      }
      config_.work_queue.put(WorkItem{name, std::move(*record)});
      due.insert(name);
      ++counts_.queued;
    }
    if (stop_.stop_requested()) return clock_() - start;
    // Only a complete listing says which rules are still due; after a failed one the last stands,
    // so that an outage of the check store does not look like rules removed.
    last_due_ = std::move(due);
    const double now = clock_();
    if (!last_ageout_ || now - *last_ageout_ > EXPIRE_INTERVAL_DEFAULT) {
      last_ageout_ = now;
      expiry_pass(rule_list);
    }
  } catch (const StoreError& error) {
    config_.logger->error("The check store failed, skipping the rest of this cycle: {}",
                          error.what());
  } catch (const std::exception& error) {
    config_.logger->error("The cycle failed, skipping the rest of it: {}", error.what());
  }
  return clock_() - start;
}

void Scheduler::log_cycle(double work_seconds) {
  const long long rows = config_.rows_evaluated.load();
  const long long alerts_queued = config_.alert_counters.queued.load();
  const long long alerts_sent = config_.alert_counters.sent.load();
  config_.logger->info(
      "Cycle: {} rules queued, {} still running, {} not enabled, {} unreadable in {:.3f} s; since "
      "the last cycle {} rows evaluated, {} alerts queued, {} sent; {} alerts held",
      counts_.queued, counts_.running, counts_.not_due, counts_.unreadable, work_seconds,
      rows - rows_seen_, alerts_queued - alerts_queued_seen_, alerts_sent - alerts_sent_seen_,
      config_.alert_counters.held.load());
  rows_seen_ = rows;
  alerts_queued_seen_ = alerts_queued;
  alerts_sent_seen_ = alerts_sent;
}

std::optional<nlohmann::json> Scheduler::read_rule(const std::string& name) {
  std::optional<nlohmann::json> record;
  try {
    record = check_store_.get(name);
  } catch (const ValueCodingError& error) {
    config_.logger->warn("Skipping rule {}: {}", name, error.what());
    return std::nullopt;
  } catch (const RedisReplyError& error) {
    // A key of another type (a hash, a list) under the rule prefix is a bad rule, not a store down.
    if (!is_wrong_type(error)) throw;
    config_.logger->warn("Skipping rule {}: {}", name, error.what());
    return std::nullopt;
  }
  if (!record) {
    config_.logger->warn("Skipping rule {}: it has no value (removed since the listing?)", name);
    return std::nullopt;
  }
  if (!record->is_object()) {
    config_.logger->warn("Skipping rule {}: its value is not a JSON object", name);
    return std::nullopt;
  }
  return record;
}

void Scheduler::expiry_pass(const std::vector<std::string>& rule_list) {
  for (const std::string& name : rule_list) {
    // A rule that is gone or broken still has tracked states that must age out, so it gets its
    // item all the same, with no record.
    nlohmann::json record;
    try {
      if (auto value = check_store_.get(name); value && value->is_object())
        record = std::move(*value);
    } catch (const ValueCodingError&) {
    } catch (const RedisReplyError& error) {
      if (!is_wrong_type(error)) throw;
    }
    if (stop_.stop_requested()) return;
    config_.expire_queue.put(ExpiryItem{name, std::move(record), nullptr});
  }
  // Rules removed or renamed leave states behind that no rule's item covers.
  config_.expire_queue.put(
      ExpiryItem{"", nullptr, std::make_shared<const std::vector<std::string>>(rule_list)});
}

}  // namespace kelpwarden
