#pragma once

#include <nlohmann/json.hpp>

#include <atomic>
#include <optional>
#include <string>

#include "coord/rule_leases.h"
#include "core/absence_memory.h"
#include "core/alert_counters.h"
#include "core/blocking_queue.h"
#include "core/clock_steps.h"
#include "core/constants.h"
#include "core/daemon_figures.h"
#include "core/daemon_status.h"
#include "core/live_settings.h"
#include "core/logging.h"
#include "core/output_feed.h"
#include "core/query_health.h"
#include "core/records.h"
#include "core/rules_in_flight.h"
#include "core/store_settings.h"
#include "metrics/metric_queue.h"
#include "silence/silence_board.h"

namespace kelpwarden {

struct ConfigOptions {
  std::optional<Logger> logger;
  std::optional<int> work_threads;
  std::optional<StoreSettings> check_store;
  std::optional<StoreSettings> state_store;
  std::optional<nlohmann::json> daemon_config;
  std::optional<bool> alerts_enabled;  // default true
  std::optional<RuleLeases> leases = std::nullopt;
};

// The one shared context of the daemon, created by the main thread before any other thread starts
// and handed by reference to every thread body. It owns the four queues between the threads.
struct Config {
  explicit Config(ConfigOptions options = {});

  Config(const Config&) = delete;
  Config& operator=(const Config&) = delete;

  bool exit_requested() const { return (flags.load() & CONFIG_FLAG_EXIT) != 0; }
  bool producers_done() const { return (flags.load() & CONFIG_FLAG_PRODUCERS_DONE) != 0; }

  // Self-synchronising queues.
  BlockingQueue<WorkItem> work_queue;
  BlockingQueue<AlertPair> alert_queue;
  MetricQueue metric_queue;  // bounded: see its header
  BlockingQueue<ExpiryItem> expire_queue;
  // The scheduler's figures of each cycle, for the metrics thread to write.
  BlockingQueue<DaemonFigures> figures_queue;

  // Atomic: written by the main thread alone (CONFIG_FLAG_EXIT, then CONFIG_FLAG_PRODUCERS_DONE at
  // shutdown), read by every thread.
  std::atomic<unsigned> flags{0};

  // Atomic counters, written by the alert dispatcher.
  AlertCounters alert_counters;
  // Atomic: rows evaluated by the workers since start-up.
  std::atomic<long long> rows_evaluated{0};
  // Atomic: rows the workers could not use (and skipped) since start-up.
  std::atomic<long long> rows_skipped{0};
  // Self-synchronising: written by the workers, read by the scheduler.
  QueryHealth query_health;
  // The objects of each "no data" rule this process last saw, for a state store that forgets them.
  AbsenceMemory absence_memory;
  // Self-synchronising: how far the wall clock has been set back, seen by the workers.
  ClockSteps clock_steps;
  // Self-synchronising: added to by the workers, taken by the scheduler each cycle.
  QueryTimes query_times;
  // Self-synchronising: marked by the scheduler, cleared by the workers.
  RulesInFlight rules_in_flight;
  // Self-synchronising: the silences in force, put by the scheduler each cycle, matched by the
  // workers and the self-monitor.
  SilenceBoard silences;
  // Self-synchronising: start-up and each cycle, put by the main thread and the scheduler, read by
  // the HTTP endpoint.
  DaemonStatus status;
  // The outputs beside the packet server: channels fixed by the main thread before the other
  // threads start; published to by the workers, the expiry and the self-monitor, each channel
  // self-synchronising.
  OutputFeed outputs;

  // Immutable after start-up.
  const int work_threads;
  const Logger logger;  // the logger itself is safe for concurrent use
  const std::optional<StoreSettings> check_store;
  const std::optional<StoreSettings> state_store;
  const nlohmann::json daemon_config;  // as read at start-up
  // Self-synchronising: the configuration in force, replaced by a reload (SIGHUP) on the main
  // thread, read by the threads that take changes while running.
  LiveSettings settings;
  // False when the configuration has no alerting section: nothing is put on alert_queue then.
  const bool alerts_enabled;
  // This instance's leases on rules, which the workers confirm before and while running a rule;
  // absent where nothing is shared (tests, tools).
  const std::optional<RuleLeases> leases;
};

}  // namespace kelpwarden
