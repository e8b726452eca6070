#include "daemon/worker.h"

#include <fmt/format.h>
#include <malloc.h>

#include <algorithm>
#include <chrono>

#include "core/did_you_mean.h"
#include "core/json_text.h"
#include "daemon/daemon_config.h"
#include "daemon/scheduler.h"
#include "daemon/self_monitor.h"
#include "rules/alert_policy.h"
#include "rules/no_data.h"
#include "rules/page_evaluation.h"
#include "rules/row_evaluation.h"
#include "sources/source_settings.h"
#include "store/store_errors.h"

namespace kelpwarden {

bool worth_returning_memory(long long rows, std::uint64_t response_bytes) {
  // Counted for the run alone: rows other workers evaluated meanwhile left nothing in this
  // thread's arena, and trimming after small runs only makes the next page grow it again.
  constexpr long long kLargeResultRows = 10'000;
  // A page of few but wide rows (or one refused as unreadable) costs memory without rows.
  constexpr std::uint64_t kLargeResponseBytes = 4u << 20;
  return rows >= kLargeResultRows || response_bytes >= kLargeResponseBytes;
}

Worker::Worker(Config& config, QueryClientFactory make_client, WallClock clock,
               SourceClientFactory make_source_client)
    : config_(config),
      make_client_(std::move(make_client)),
      state_store_(store_options(config.state_store.value_or(StoreSettings{"127.0.0.1", "state"}))),
      check_store_(store_options(config.check_store.value_or(StoreSettings{"127.0.0.1", "store"}))),
      tracker_(state_store_, [this] { return judging_time(); }),
      batch_(state_store_),
      history_(state_store_),
      make_source_client_(std::move(make_source_client)),
      clock_(clock),
      cycle_secs_([&config] {
        try {
          return tuning_settings(config.daemon_config).cycle_secs;
        } catch (const std::exception&) {
          return CHECK_INTERVAL_DEFAULT;  // start-up has said what is wrong with it
        }
      }()),
      close_on_expiry_([&config] {
        try {
          return tuning_settings(config.daemon_config).close_on_expiry;
        } catch (const std::exception&) {
          return false;
        }
      }()),
      store_reloads_(config) {
  create_client(true);
}

void Worker::watch_absence(const WorkItem& item, const std::string& rule_name, bool succeeded,
                           double run_start) {
  const AlertPolicy policy = AlertPolicy::of_rule(item.config);
  if (!policy.no_data) {
    if (succeeded) config_.query_health.record_empty_result(item.name, false);
    return;
  }
  try {
    const double now = clock_();
    note_clock_step(config_, now);
    if (!succeeded) {
      RuleObservation::interrupt(state_store_, item.name, now);
      return;
    }
    // Runs start a cycle apart; more than one and a half cycles between the end of one and the
    // start of the next is a gap in what this daemon saw.
    const Observation seen =
        RuleObservation::confirm(state_store_, item.name, run_start, now, 1.5 * cycle_secs_,
                                 process_token(), run_rows_, !policy.no_data->empty_result_objects);
    // An empty result where there were rows is the query's or the source's fault, not every
    // object's: the self-monitor says so once for the rule.
    config_.query_health.record_empty_result(item.name, !seen.counting);
    if (!seen.counting) return;
    if (!seen.record_found) restore_forgotten_states(item, rule_name, now);
    NoDataContext context{config_,
                          item.name,
                          item.config,
                          policy,
                          config_.silences.current(),
                          [this](const std::string& key) { return check_store_.get(key); },
                          now,
                          seen.since,
                          &history_,
                          &config_.absence_memory,
                          config_.clock_steps.set_back()};
    const int changed = run_no_data_pass(state_store_, context);
    if (changed > 0) {
      config_.logger->info("Rule {}: {} objects have sent no data for {:.0f} s", rule_name, changed,
                           policy.no_data->after_secs);
    }
  } catch (const std::exception& error) {
    config_.logger->warn("An error occurred while looking for objects without data for rule {}",
                         rule_name);
    config_.logger->warn("The exception was: {}", error.what());
  }
}

void Worker::restore_forgotten_states(const WorkItem& item, const std::string& rule_name,
                                      double now) {
  const std::optional<AbsenceMemory::Seen> seen = config_.absence_memory.recall(item.name);
  // Older than the idle time, the objects would have gone from the store anyway.
  if (!seen || !(now - seen->at < STATE_EXPIRE_SECS)) return;
  const int restored = restore_forgotten(state_store_, *seen);
  if (restored == 0) return;
  config_.logger->warn(
      "Rule {}: the state store has lost its states; {} objects tracked before and missing from "
      "this result are tracked again, their absence counted from now{}",
      rule_name, restored,
      seen->complete ? ""
                     : fmt::format(" (only the first {} were kept)", AbsenceMemory::kMaxObjects));
}

bool Worker::create_client(bool at_start) {
  try {
    client_ = make_client_(*config_.settings.current());
    return true;
  } catch (const std::exception& error) {
    config_.logger->warn(
        "An error occurred while initializing the timestream client, will retry later");
    if (at_start) {
      config_.logger->warn("The exception was related to {}", error.what());
    } else {
      config_.logger->warn("The exception was: {}", error.what());
    }
    return false;
  }
}

QueryClient* Worker::source_client(const std::string& name, std::string& failure) {
  if (const auto made = source_clients_.find(name); made != source_clients_.end()) {
    return made->second.get();
  }
  try {
    std::unique_ptr<QueryClient> client = make_source_client_(name, *config_.settings.current());
    return source_clients_.emplace(name, std::move(client)).first->second.get();
  } catch (const std::exception& error) {
    config_.logger->warn(
        "An error occurred while initializing the client of source {}, will retry later", name);
    config_.logger->warn("The exception was: {}", error.what());
    failure = fmt::format("the client of source {} cannot be created: {}", name, error.what());
    return nullptr;
  }
}

void Worker::run() {
  while (true) {
    std::optional<WorkItem> item = config_.work_queue.take(QUEUE_WAIT);
    if (config_.exit_requested()) return;
    if (!item) continue;
    try {
      handle(*item);
    } catch (const std::exception& error) {
      // handle() reports its own failures; this only keeps the thread alive on the unforeseen.
      config_.logger->error("An error occurred while handling rule {}: {}", item->name,
                            error.what());
    }
    config_.rules_in_flight.finish(item->name);
    // A large result leaves freed memory in this thread's arena: give it back after one.
    std::uint64_t response_bytes = client_ ? client_->take_response_bytes() : 0;
    for (auto& [name, client] : source_clients_) response_bytes += client->take_response_bytes();
    if (worth_returning_memory(run_rows_, response_bytes)) ::malloc_trim(0);
  }
}

bool Worker::lease_confirmed(const WorkItem& item, const std::string& rule_name,
                             const char* dropping, double held_since) {
  if (!config_.leases) return true;
  try {
    const LeaseOutcome lease = config_.leases->hold(state_store_, item.name);
    if (lease.held) return true;
    const double waited = steady_seconds() - held_since;
    const double lasts = std::chrono::duration<double>(config_.leases->ttl()).count();
    if (held_since > 0 && waited > lasts) {
      config_.logger->warn(
          "Rule {}: {:.1f} s passed since its lease was last confirmed, longer than a lease "
          "lasts (this daemon was stalled or busy), and instance {} has it now; {}",
          rule_name, waited, lease.holder, dropping);
    } else {
      config_.logger->warn("Rule {}: instance {} has taken over its lease; {}", rule_name,
                           lease.holder, dropping);
    }
  } catch (const RedisReplyError& error) {
    // The server refuses leases altogether: the scheduler runs every rule here and said so.
    config_.logger->debug("Rule {}: its lease cannot be renewed: {}", rule_name, error.what());
    return true;
  } catch (const StoreError& error) {
    config_.logger->warn("Rule {}: its lease cannot be confirmed ({}); {}", rule_name, error.what(),
                         dropping);
  }
  return false;
}

void Worker::handle(const WorkItem& item) {
  run_rows_ = 0;
  // A reload may have changed the service's region or the query's limits: the next client is
  // made with them.
  if (const unsigned long generation = config_.settings.generation();
      generation != settings_generation_) {
    settings_generation_ = generation;
    client_.reset();
    source_clients_.clear();
    try {
      const TuningSettings tuning = tuning_settings(*config_.settings.current());
      cycle_secs_ = tuning.cycle_secs;
      close_on_expiry_ = tuning.close_on_expiry;
    } catch (const std::exception&) {
      // The reload checked it; the cycle in use stays.
    }
    const StoreReloads::Changes stores = store_reloads_.take(config_);
    if (stores.state_store) state_store_ = RedisStore(store_options(*stores.state_store));
    if (stores.check_store) check_store_ = RedisStore(store_options(*stores.check_store));
  }
  const nlohmann::json& rule = item.config;
  const std::string rule_name = rule_display_name(rule, item.name);
  std::string query;
  std::optional<std::string> source;  // none: the Timestream rule it has always been
  try {
    if (!rule.is_object()) throw RuleError("the rule record is not an object");
    check_rule_fields(rule);
    if (const auto named = rule.find("source"); named != rule.end()) {
      if (!named->is_string() || named->get<std::string>().empty()) {
        throw RuleError("'source' is not the name of a source");
      }
      source = named->get<std::string>();
    }
    AlertPolicy::of_rule(rule);
    query = prepare_query(rule);
  } catch (const std::exception& error) {
    config_.logger->warn("An error occurred while preparing the query for rule {}", rule_name);
    config_.logger->warn("The exception was: {}", error.what());
    return;
  }
  config_.logger->debug("q = {}", query);

  if (!lease_confirmed(item, rule_name, "it is not run", item.queued_at)) return;
  double lease_confirmed_at = steady_seconds();
  const auto run_began = std::chrono::steady_clock::now();
  RuleRun run;
  const auto record_run = [&] {
    run.at = clock_();
    run.seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - run_began).count();
    config_.query_health.record(item.name, run);
  };
  QueryClient* client = nullptr;
  if (source) {
    const std::vector<std::string> known = source_names(*config_.settings.current());
    if (std::find(known.begin(), known.end(), *source) == known.end()) {
      // The rule's mistake, not the source's: it counts against the rule alone.
      run.failure = fmt::format("the configuration has no source {}{}", *source,
                                did_you_mean(*source, known));
      config_.logger->warn("An error occurred while preparing the query for rule {}", rule_name);
      config_.logger->warn("The exception was: {}", run.failure);
    } else {
      run.source = *source;
      client = source_client(*source, run.failure);
    }
  } else if (client_ || create_client(false)) {
    client = client_.get();
  } else {
    run.failure = "the Timestream client cannot be created";
  }
  if (client == nullptr) {
    run.query_failed = true;
    record_run();
    return;
  }

  // Each page is evaluated as it arrives; the query's time leaves the evaluation's out. Every row
  // of the run is judged at the one time its cycle was due.
  judged_at_ = item.judged_at;
  struct JudgedAtReset {
    double& at;
    ~JudgedAtReset() { at = 0; }
  } judged_at_reset{judged_at_};
  StateFailures state_failures;
  RowTally tally;
  PageContext context{config_,
                      check_store_,
                      batch_,
                      tracker_,
                      [this] { return judging_time(); },
                      config_.silences.current(),
                      &state_failures,
                      &tally,
                      &history_};
  context.cycle_secs = cycle_secs_;
  context.close_on_expiry = close_on_expiry_;
  const double run_start = clock_();
  std::optional<ResultColumns> columns;
  double evaluating_seconds = 0;
  bool lease_lost = false;
  bool first_page = true;
  const auto handle_page = [&](ResultPage& page) {
    const auto start = std::chrono::steady_clock::now();
    // The first page follows the check before the query at once; later ones may come much later.
    if (!first_page && !lease_confirmed(item, rule_name, "the rest of its result is not evaluated",
                                        lease_confirmed_at)) {
      lease_lost = true;
      return false;
    }
    lease_confirmed_at = steady_seconds();
    first_page = false;
    bool go_on = true;
    if (!columns) columns = find_result_columns(page, rule);
    // In slices, so that one pipeline stays a page's size whatever a page holds.
    constexpr std::size_t kSliceRows = 1000;
    const std::size_t rows = page.rows();
    run_rows_ += static_cast<long long>(rows);
    for (std::size_t first = 0; go_on && first < rows; first += kSliceRows) {
      go_on = evaluate_page(item, rule, rule_name, page, first, std::min(kSliceRows, rows - first),
                            *columns, context);
    }
    evaluating_seconds +=
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return go_on;
  };
  const auto query_start = std::chrono::steady_clock::now();
  const auto query_seconds = [&] {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - query_start).count() -
           evaluating_seconds;
  };
  bool complete = true;
  QueryRun query_run;
  query_run.judged_at = item.judged_at;
  query_run.on_warnings = [&](const std::string& warnings) {
    config_.logger->warn("The query of source {} for rule {} warned: {}",
                         source.value_or("timestream"), rule_name, warnings);
  };
  client->begin_run(query_run);
  try {
    complete = client->query_pages(query, handle_page);
    config_.query_times.add(query_seconds(), true);
  } catch (const std::exception& error) {
    config_.query_times.add(query_seconds(), false);
    if (source) {
      config_.logger->warn("An error occurred while executing the query of source {} for rule {}",
                           *source, rule_name);
    } else {
      config_.logger->warn("An error occurred while executing the timestream query for rule {}",
                           rule_name);
    }
    config_.logger->warn("The exception was: {}", error.what());
    run.query_failed = true;
    run.failure = error.what();
    run.rows = run_rows_;
    run.skipped = tally.skipped;
    record_run();
    watch_absence(item, rule_name, false, run_start);
    return;
  }
  run.rows = run_rows_;
  run.skipped = tally.skipped;
  run.objects_by_state = tally.by_state;
  config_.rows_skipped += tally.skipped;
  if (tally.skipped > 0) {
    // One line for the run, not three per row: such rows are usually all alike.
    config_.logger->warn("Rule {}: {} of {} rows could not be used and were skipped; the first: {}",
                         rule_name, tally.skipped, run_rows_, tally.first_skip);
    if (tally.skipped == run_rows_) {
      run.failure =
          fmt::format("none of its {} rows could be used: {}", run_rows_, tally.first_skip);
    }
  }
  record_run();
  config_.query_health.record_states(state_failures.updates, state_failures.failed,
                                     state_failures.first_reply);
  if (state_failures.failed > 0) {
    // One line for the run, not three per row: the store refuses them all alike.
    config_.logger->error(
        "Rule {}: the state store failed {} of {} state updates, their rows were not evaluated: {}",
        rule_name, state_failures.failed, state_failures.updates, state_failures.first_reply);
    return;
  }
  // A result cut short leaves objects out that are there: absence is judged on whole results only.
  if (complete && !lease_lost) watch_absence(item, rule_name, true, run_start);
  if (!complete && !lease_lost) {
    config_.logger->warn(
        "The result of the timestream query for rule {} has more pages than are "
        "read; the rows of the pages past the limit are not evaluated",
        rule_name);
  }
}

}  // namespace kelpwarden
