#include "daemon/scheduler.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <memory>
#include <stdexcept>
#include <string_view>

#include "coord/coordinator.h"
#include "core/clock.h"
#include "core/counted.h"
#include "core/utf8.h"
#include "daemon/self_monitor.h"
#include "silence/silence_store.h"
#include "store/store_errors.h"

namespace kelpwarden {

double steady_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

namespace {

// The share of the expiry that looks for the states of rules no longer listed.
constexpr std::string_view kOrphanSweepShare = "kelpwarden:expiry:unlisted rules";

// A failure of the state store while sharing the rules, told apart from the check store's.
struct StateStoreFailure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

bool is_wrong_type(const RedisReplyError& error) {
  return std::string_view(error.what()).substr(0, 9) == "WRONGTYPE";
}

}  // namespace

double grid_slot(double wall, double cycle_secs) {
  return std::floor(wall / cycle_secs) * cycle_secs;
}

CyclePause pause_after(double work_seconds, double cycle_secs) {
  // A second at least, or a tenth of a short cycle, which a second would throw off its grid.
  const double floor = std::min(1.0, cycle_secs / 10);
  const double rest = cycle_secs - work_seconds;
  if (rest < floor) return CyclePause{floor, true};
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
    const CyclePause pause = plan_next_cycle(work);
    if (pause.slow) config_.logger->warn("Main loop work took {:.3f} seconds", work);
    const double work_ended = cycle_started_ + work;
    next_cycle_due_ = work_ended + slot_in_;
    if (options_.alive) options_.alive();
    if (pause_is_stopped(pause.seconds, work_ended)) return;
  }
}

CyclePause Scheduler::plan_next_cycle(double work_seconds) {
  const double cycle = options_.cycle_secs;
  const double now = options_.wall_clock();
  const CyclePause rest = pause_after(work_seconds, cycle);
  if (rest.slow) {
    // The next slot is missed or nearly so: after the one-second pause the cycle starts late and
    // is judged at its real start.
    next_slot_ = (cycle_slot_ ? *cycle_slot_ : grid_slot(judged_at_, cycle)) + cycle;
    slot_in_ = *next_slot_ - now;
    return CyclePause{rest.seconds, true};
  }
  double slot = grid_slot(now, cycle) + cycle;
  // A cycle that began a little before its slot must not run that slot twice; a wall clock set
  // back since then must not make the pause longer than a cycle.
  if (cycle_slot_ && *cycle_slot_ + cycle > slot && *cycle_slot_ + cycle - now <= cycle * 1.1) {
    slot = *cycle_slot_ + cycle;
  }
  next_slot_ = slot;
  slot_in_ = slot - now;
  return CyclePause{slot_in_, false};
}

bool Scheduler::pause_is_stopped(double seconds, double from) {
  if (!options_.alive || !options_.alive_every_secs) {
    return stop_.wait_for(std::chrono::duration<double>(seconds));
  }
  // The watchdog needs word while the loop waits. The pause ends on time whatever a word costs:
  // what is left is measured on the clock from the end of the cycle's work, as well as counted by
  // the slices waited (a clock that stands still still ends the pause).
  const double slice_secs = *options_.alive_every_secs;
  double waited = 0;
  const auto left = [&] { return seconds - std::max(waited, clock_() - from); };
  while (true) {
    const double rest = left();
    if (rest <= 0) return false;
    const double slice = std::min(rest, slice_secs);
    if (stop_.wait_for(std::chrono::duration<double>(slice))) return true;
    waited += slice;
    if (left() <= 0) return false;  // the next cycle is due; its own word follows it
    options_.alive();
  }
}

bool Scheduler::claimed(const std::string& name) {
  Coordinator* coordinator = options_.coordinator;
  if (!coordinator) return true;
  Claim claim;
  try {
    claim = coordinator->claim(name);
  } catch (const StoreError& error) {
    throw StateStoreFailure(error.what());
  }
  switch (claim.kind) {
    case Claim::Kind::run:
      return true;
    case Claim::Kind::elsewhere:
      config_.logger->debug("Skipping rule {}: instance {} runs it", name, claim.other);
      break;
    case Claim::Kind::leased_elsewhere:
      config_.logger->debug("Skipping rule {}: instance {} holds its lease", name, claim.other);
      break;
  }
  ++counts_.elsewhere;
  return false;
}

double Scheduler::run_cycle() {
  const double start = clock_();
  cycle_started_ = start;
  late_secs_.reset();
  if (next_cycle_due_ && start - *next_cycle_due_ > options_.cycle_secs / 10) {
    late_secs_ = start - *next_cycle_due_;
  }
  // The time every rule of this cycle is judged at: its slot, or where it is off the grid (late,
  // the first cycle between two slots, a wall clock that stepped) its real start.
  const double wall_start = options_.wall_clock();
  const double tolerance = options_.cycle_secs / 10;
  const double slot = next_slot_ ? *next_slot_ : grid_slot(wall_start, options_.cycle_secs);
  cycle_slot_.reset();
  if (!late_secs_ && std::abs(wall_start - slot) <= tolerance) cycle_slot_ = slot;
  judged_at_ = cycle_slot_ ? *cycle_slot_ : wall_start;
  next_slot_.reset();
  if (options_.monitor && !first_cycle_) options_.monitor->review_queries(last_due_);
  first_cycle_ = false;
  std::set<std::string> due;
  counts_ = CycleCounts{};
  check_store_problem_.reset();
  try {
    std::vector<std::string> listed;
    try {
      listed = check_store_.keys("metricquery");
    } catch (const StoreError& error) {
      if (options_.monitor) options_.monitor->check_store_read(std::string(error.what()));
      throw;
    }
    if (options_.monitor) options_.monitor->check_store_read(std::nullopt);
    refresh_silences();
    if (options_.coordinator) {
      try {
        options_.coordinator->begin_cycle();
      } catch (const StoreError& error) {
        throw StateStoreFailure(error.what());
      }
    }
    std::vector<std::string> rule_list;
    for (std::string& name : listed) {
      if (is_valid_utf8(name)) {
        rule_list.push_back(std::move(name));
      } else {
        config_.logger->warn("Skipping rule {}: its name is not valid UTF-8", name);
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
      if (!claimed(name)) continue;
      if (const auto going = config_.rules_in_flight.begin(name)) {
        config_.logger->warn("Skipping rule {}: its previous run has not finished after {:.0f} s",
                             name, std::chrono::duration<double>(*going).count());
        ++counts_.running;
        due.insert(name);
        continue;
      }
      config_.work_queue.put(WorkItem{name, std::move(*record), steady_seconds(), judged_at_});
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
  } catch (const StateStoreFailure& error) {
    // Without the registry and the leases this instance cannot tell which rules are its own.
    config_.logger->error("The state store failed, skipping the rest of this cycle: {}",
                          error.what());
  } catch (const StoreError& error) {
    check_store_problem_ = error.what();
    config_.logger->error("The check store failed, skipping the rest of this cycle: {}",
                          error.what());
  } catch (const std::exception& error) {
    config_.logger->error("The cycle failed, skipping the rest of it: {}", error.what());
  }
  return clock_() - start;
}

void Scheduler::refresh_silences() {
  std::vector<std::string> unreadable;
  std::vector<Silence> stored = SilenceStore(check_store_).all(&unreadable);
  for (const std::string& why : unreadable) {
    config_.logger->warn("Skipping a silence that cannot be read: {}", why);
  }
  const double now = wall_clock_seconds();
  std::vector<Silence> active;
  for (Silence& silence : stored) {
    if (silence.active_at(now)) active.push_back(std::move(silence));
  }
  const SilenceBoard::Change change =
      config_.silences.replace(std::make_shared<const SilenceSet>(std::move(active)));
  for (const Silence& silence : change.started) {
    config_.logger->info("Silence {} started: {} until {}, by {}: {}", silence.id,
                         silence.matcher_text(), iso_time(silence.holds_until(now)), silence.author,
                         silence.comment);
  }
  for (const SilenceBoard::Ended& ended : change.ended) {
    config_.logger->info("Silence {} ended: it held back the packets of {} object{}",
                         ended.silence.id, ended.objects, ended.objects == 1 ? "" : "s");
  }
}

void Scheduler::log_cycle(double work_seconds) {
  // Each total is read once, so that the line and the measurement agree.
  const long long rows = config_.rows_evaluated.load();
  const long long rows_skipped = config_.rows_skipped.load();
  const long long alerts_queued = config_.alert_counters.queued.load();
  const long long alerts_sent = config_.alert_counters.sent.load();
  const long long send_failures = config_.alert_counters.retried.load();
  const long long alerts_dropped = config_.alert_counters.dropped.load();
  const long long silenced = config_.silences.held_back();
  const QueryTimes::Totals queries = config_.query_times.take();

  DaemonFigures figures;
  figures.host = options_.host_name;
  figures.at = wall_clock_seconds();
  figures.rules_queued = counts_.queued;
  figures.rules_running = counts_.running;
  figures.rules_not_enabled = counts_.not_due;
  figures.rules_unreadable = counts_.unreadable;
  figures.cycle_work_secs = work_seconds;
  figures.rows = rows - rows_seen_;
  figures.rows_skipped = rows_skipped - rows_skipped_seen_;
  figures.alerts_queued = alerts_queued - alerts_queued_seen_;
  figures.alerts_sent = alerts_sent - alerts_sent_seen_;
  figures.alert_send_failures = send_failures - send_failures_seen_;
  figures.alerts_dropped = alerts_dropped - alerts_dropped_seen_;
  figures.alerts_held = config_.alert_counters.held.load();
  figures.alerts_silenced = silenced - silenced_seen_;
  figures.silences_active = static_cast<long long>(config_.silences.current()->silences().size());
  figures.work_queue = static_cast<long long>(config_.work_queue.size());
  figures.alert_queue = static_cast<long long>(config_.alert_queue.size());
  figures.metric_queue = static_cast<long long>(config_.metric_queue.size());
  figures.queries = queries.count;
  figures.queries_failed = queries.failed;
  figures.query_secs_avg = queries.count > 0 ? queries.seconds / queries.count : 0;
  figures.query_secs_max = queries.longest;
  rows_seen_ = rows;
  rows_skipped_seen_ = rows_skipped;
  alerts_queued_seen_ = alerts_queued;
  alerts_sent_seen_ = alerts_sent;
  send_failures_seen_ = send_failures;
  alerts_dropped_seen_ = alerts_dropped;
  silenced_seen_ = silenced;

  if (config_.outputs.active()) {
    DaemonFigures::Outputs& outputs = figures.outputs;
    long long sent = 0, retried = 0, dropped = 0;
    for (const auto& channel : config_.outputs.channels()) {
      ++outputs.outputs;
      sent += channel->counters.sent.load();
      retried += channel->counters.retried.load();
      dropped += channel->counters.dropped.load();
      outputs.held += channel->counters.held.load();
      if (channel->counters.failing.load()) {
        outputs.failing += (outputs.failing.empty() ? "" : ", ") + channel->name();
      }
    }
    outputs.sent = sent - output_sent_seen_;
    outputs.send_failures = retried - output_retried_seen_;
    outputs.dropped = dropped - output_dropped_seen_;
    output_sent_seen_ = sent;
    output_retried_seen_ = retried;
    output_dropped_seen_ = dropped;
  }

  figures.rules_elsewhere = counts_.elsewhere;
  figures.instances = options_.coordinator ? 1 + options_.coordinator->others() : 1;

  std::string line = fmt::format(
      "Cycle: {} rules queued, {} still running, {} not enabled, {} unreadable in {:.3f} s; since "
      "the last cycle {} queries ({} failed, longest {:.3f} s), {} rows evaluated, {} skipped, "
      "{} queued, {} sent, {} failed sends, {} dropped; {} held",
      figures.rules_queued, figures.rules_running, figures.rules_not_enabled,
      figures.rules_unreadable, work_seconds, figures.queries, figures.queries_failed,
      figures.query_secs_max, figures.rows, figures.rows_skipped,
      counted(figures.alerts_queued, "alert"), figures.alerts_sent, figures.alert_send_failures,
      figures.alerts_dropped, counted(figures.alerts_held, "alert"));
  if (figures.silences_active > 0 || figures.alerts_silenced > 0) {
    line += fmt::format("; {} held back by {}", figures.alerts_silenced,
                        counted(figures.silences_active, "active silence"));
  }
  if (figures.outputs.outputs > 0) {
    line += fmt::format("; other outputs {} sent, {} failed sends, {} dropped, {} held",
                        figures.outputs.sent, figures.outputs.send_failures,
                        figures.outputs.dropped, figures.outputs.held);
    if (!figures.outputs.failing.empty()) line += " (failing: " + figures.outputs.failing + ")";
  }
  if (figures.instances > 1) {
    line += fmt::format("; {} rules left to the {} other instances", figures.rules_elsewhere,
                        figures.instances - 1);
  }
  if (late_secs_) line += fmt::format("; started {:.3f} s late", *late_secs_);
  if (options_.coordinator) {
    options_.coordinator->set_report({{"rules_run", figures.rules_queued + figures.rules_running},
                                      {"rules_elsewhere", figures.rules_elsewhere},
                                      {"rows", figures.rows},
                                      {"queries", figures.queries},
                                      {"queries_failed", figures.queries_failed},
                                      {"alerts_queued", figures.alerts_queued},
                                      {"alerts_sent", figures.alerts_sent},
                                      {"work_secs", work_seconds}});
  }
  config_.logger->info("{}", line);
  if (options_.cycle_status) options_.cycle_status(line);
  DaemonStatus::Cycle cycle;
  cycle.ended_steady = steady_seconds();
  cycle.ended_wall = figures.at;
  cycle.check_store_problem = check_store_problem_;
  if (options_.monitor) cycle.state_store_problem = options_.monitor->state_store_problem();
  cycle.instances =
      options_.coordinator ? options_.coordinator->members() : std::vector<std::string>{};
  cycle.rules_here = figures.rules_queued + figures.rules_running;
  config_.status.note_cycle(std::move(cycle));
  config_.figures_queue.put(std::move(figures));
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
  Coordinator* coordinator = options_.coordinator;
  for (const std::string& name : rule_list) {
    if (coordinator && !coordinator->owns(name)) continue;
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
  if (coordinator && !coordinator->owns(kOrphanSweepShare)) return;
  config_.expire_queue.put(
      ExpiryItem{"", nullptr, std::make_shared<const std::vector<std::string>>(rule_list)});
}

}  // namespace kelpwarden
