#include "daemon/daemon.h"

#include <fmt/ranges.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <functional>
#include <thread>
#include <vector>

#include "alerting/velmora_client.h"
#include "alerting/velmora_event.h"
#include "coord/coordinator.h"
#include "core/clock.h"
#include "core/version.h"
#include "daemon/command_line.h"
#include "daemon/config_check.h"
#include "daemon/config_reload.h"
#include "daemon/daemon_config.h"
#include "daemon/http_config.h"
#include "daemon/output_config.h"
#include "daemon/scheduler.h"
#include "daemon/self_monitor.h"
#include "daemon/shutdown_signals.h"
#include "daemon/status_views.h"
#include "daemon/store_reload.h"
#include "daemon/systemd_notifier.h"
#include "daemon/thread_bodies.h"
#include "outputs/output_sender.h"
#include "store/store_errors.h"

namespace kelpwarden {
namespace {

// Starts threads and, when stopped or destroyed, sets the exit flag and joins them in the order of
// starting.
class ThreadGroup {
 public:
  explicit ThreadGroup(Config& config) : config_(config) {}
  ~ThreadGroup() { stop_and_join(); }

  void start(void (*body)(Config&)) { threads_.emplace_back(body, std::ref(config_)); }
  void start(std::function<void()> body) { threads_.emplace_back(std::move(body)); }

  void stop_and_join() {
    config_.flags.fetch_or(CONFIG_FLAG_EXIT);
    for (std::thread& thread : threads_) {
      if (thread.joinable()) thread.join();
    }
  }

 private:
  Config& config_;
  std::vector<std::thread> threads_;
};

// How the endpoint is served, for the line that says where: never a user name or a file's content.
std::string served_as(const HttpSettings& http) {
  std::string how = http.tls() ? "HTTPS" : "HTTP";
  if (!http.client_ca_file.empty()) how += " with client certificates";
  if (!http.basic_auth_users.empty()) how += " with basic authentication";
  return how;
}

const char* signal_name(int signal) {
  return signal == SIGTERM ? "SIGTERM" : signal == SIGINT ? "SIGINT" : "a signal";
}

}  // namespace

int run_daemon(int argc, char** argv) {
  const auto parsed = parse_command_line(argc, argv);
  if (const auto* early = std::get_if<EarlyExit>(&parsed)) {
    std::fputs(early->stdout_text.c_str(), stdout);
    std::fputs(early->stderr_text.c_str(), stderr);
    return early->status;
  }
  const CommandLine& command_line = std::get<CommandLine>(parsed);

  // The same judgement as check-config's: what it calls an error stops the daemon here.
  CheckedConfig checked = read_and_check_config(
      command_line.config_path, [](const char* name) { return std::getenv(name); },
      wall_clock_seconds());
  if (checked.config.is_null()) {
    std::fprintf(stderr, "kelpwarden: error: %s\n", checked.findings.front().text.c_str());
    return 1;
  }
  const bool usable = checked.usable();
  nlohmann::json daemon_config = std::move(checked.config);

  // check-config has judged the section: an unusable format is among the findings, and the
  // findings are told in the text form then.
  LogFormat format = LogFormat::text;
  try {
    format = log_format(daemon_config);
  } catch (const std::exception&) {
  }
  Logger logger = make_logger(debug_requested_by_environment(), nullptr, format);
  for (const ConfigFinding& finding : checked.findings) {
    if (finding.severity == ConfigFinding::Severity::error) {
      logger->error("{}", finding.text);
    } else if (finding.severity == ConfigFinding::Severity::warning) {
      logger->warn("{}", finding.text);
    } else {
      logger->info("{}", finding.text);
    }
  }
  if (!usable) return 1;
  ConfigOptions options;
  // Settled before the first thread starts, so that a bad value stops nothing half-started.
  std::int64_t workers = 0;
  TuningSettings tuning;
  try {
    options.check_store = store_settings(daemon_config, "check_store");
    options.state_store = store_settings(daemon_config, "state_store");
    workers = worker_count(daemon_config, DEFAULT_WORK_THREADS);
    tuning = tuning_settings(daemon_config);
  } catch (const StartupError& error) {
    logger->error("{}", error.what());
    return 1;
  }
  options.alerts_enabled = daemon_config.contains("alerting");
  const std::string host_name = local_host_name();
  const std::string instance_id =
      make_instance_id(host_name, ::getpid(), std::llround(wall_clock_seconds() * 1000));
  const CoordinationTimes coordination = coordination_times(tuning.cycle_secs);
  options.leases = RuleLeases(instance_id, coordination.lease);
  options.logger = logger;
  options.daemon_config = std::move(daemon_config);
  Config config(std::move(options));

  // Alertmanager and webhooks: each output's channel is fixed before any thread starts.
  std::vector<std::unique_ptr<OutputSender>> senders;
  try {
    for (OutputTarget& target : output_targets(config.daemon_config)) {
      const auto interest = target.kind == OutputTarget::Kind::alertmanager
                                ? OutputChannel::Interest::states
                                : OutputChannel::Interest::packets;
      OutputChannel& channel = config.outputs.add(target.name(), interest, target.outbox_limit);
      auto reloads = std::make_shared<StoreReloads>(config);
      senders.push_back(std::make_unique<OutputSender>(
          config, channel, std::move(target), instance_id, make_http_client(), RetryBackoff{},
          [reloads, &config] { return reloads->take(config).state_store; }));
    }
  } catch (const StartupError& error) {
    logger->error("{}", error.what());
    return 1;
  }

  // Few malloc arenas, whatever the number of workers: each arena keeps what its threads freed.
  ::mallopt(M_ARENA_MAX, 4);
  // Before any thread starts, so that every thread inherits SIGINT and SIGTERM blocked.
  ShutdownSignals signals;
  // A peer that vanishes mid-write (Redis, InfluxDB, the alerting server) is an ordinary error for
  // the connection concerned, never the end of the daemon.
  std::signal(SIGPIPE, SIG_IGN);

  // Health, metrics and status, when asked for; its thread reads shared figures only, so it can
  // start before the others.
  std::unique_ptr<StatusViews> views;
  std::unique_ptr<HttpEndpoint> endpoint;
  try {
    if (const std::optional<HttpSettings> http = http_settings(config.daemon_config)) {
      views = std::make_unique<StatusViews>(config, host_name);
      endpoint = std::make_unique<HttpEndpoint>(
          *http, [&views](const std::string& path) { return views->respond(path); }, logger);
      logger->info("Serving health, metrics and status over {} at {}", served_as(*http),
                   ListenAddress{http->listen.host, endpoint->port()}.text());
    }
  } catch (const std::exception& error) {
    logger->error("{}", error.what());
    return 1;
  }

  RedisStore check_store(store_options(*config.check_store));
  {
    // Creating the store sends nothing: ask once, so that the line says what is true.
    const std::string where =
        fmt::format("{}:{}", config.check_store->host, config.check_store->port);
    try {
      check_store.exists("metricquery");
      logger->info("Connected to check_store at {}", where);
    } catch (const StoreError& error) {
      logger->warn("Check store at {}: not reachable yet ({}); will retry", where, error.what());
    }
  }
  logger->debug("This instance is {}", instance_id);

  // The alert and metrics threads drain what the others hand them, so they end last.
  ThreadGroup consumers(config);
  ThreadGroup producers(config);
  try {
    consumers.start(alert_thread);
    consumers.start(metrics_thread);
    for (const auto& sender : senders) {
      consumers.start([&config, sender = sender.get()] { output_thread(config, *sender); });
    }
    producers.start(expiration_thread);
    logger->info("Starting {} worker threads", workers);
    for (std::int64_t i = 0; i < workers; ++i) producers.start(worker_thread);
  } catch (const std::exception& error) {
    logger->error("Cannot start the daemon's threads: {}", error.what());
    producers.stop_and_join();
    config.flags.fetch_or(CONFIG_FLAG_PRODUCERS_DONE);
    consumers.stop_and_join();
    return 1;
  }

  SelfMonitor monitor(config, tuning.failed_query_cycles, host_name);
  // The registry and the leases live in the state store: the check store is only read.
  RedisStore coordination_store(store_options(*config.state_store));
  Coordinator coordinator(
      coordination_store, *config.leases, coordination, logger,
      {{"host", host_name}, {"pid", ::getpid()}, {"version", version_text("kelpwarden")}});
  coordinator.keep_renewing(
      store_options(*config.state_store),
      [&config, reloads = StoreReloads(config)]() mutable -> std::optional<RedisStoreOptions> {
        if (const auto moved = reloads.take(config).state_store) return store_options(*moved);
        return std::nullopt;
      });
  SystemdNotifier systemd;
  SchedulerOptions scheduling{tuning.cycle_secs, &monitor, host_name};
  scheduling.coordinator = &coordinator;
  scheduling.alive = [&systemd] { systemd.alive(); };
  scheduling.alive_every_secs = systemd.alive_interval_secs();
  scheduling.cycle_status = [&systemd](const std::string& line) { systemd.status(line); };
  Scheduler scheduler(config, check_store, signals, steady_seconds, std::move(scheduling));
  // SIGHUP: the file is judged as at start-up; what can change while running changes at once.
  nlohmann::json running_config = config.daemon_config;
  StoreReloads main_stores(config);
  signals.on_reload([&] {
    const std::string& path = command_line.config_path;
    logger->info("Received SIGHUP: reloading {}", path);
    CheckedConfig reread = read_and_check_config(
        path, [](const char* name) { return std::getenv(name); }, wall_clock_seconds());
    if (!reread.usable()) {
      std::string why;
      for (const ConfigFinding& finding : reread.findings) {
        if (finding.severity != ConfigFinding::Severity::error) continue;
        why += (why.empty() ? "" : "; ") + finding.text;
      }
      logger->error("Reloading {} failed; the running configuration stays: {}", path, why);
      return;
    }
    for (const ConfigFinding& finding : reread.findings) {
      if (finding.severity == ConfigFinding::Severity::warning) logger->warn("{}", finding.text);
    }
    const std::vector<std::string> changed = changed_settings(running_config, reread.config);
    const bool http_changed =
        std::any_of(changed.begin(), changed.end(), [](const std::string& setting) {
          return setting == "http" || setting.rfind("http.", 0) == 0;
        });
    // Certificates renewed in place keep their names: the endpoint looks at the files themselves.
    if (endpoint && !http_changed && endpoint->files_changed()) {
      try {
        const std::optional<HttpSettings> http = http_settings(running_config);
        endpoint.reset();
        endpoint = std::make_unique<HttpEndpoint>(
            *http, [&views](const std::string& request) { return views->respond(request); },
            logger);
        logger->info(
            "The HTTP endpoint's certificate, key or client CA changed: serving with the "
            "new ones");
      } catch (const std::exception& error) {
        logger->error("The HTTP endpoint cannot be started: {}", error.what());
      }
    }
    if (changed.empty()) {
      logger->info("Reloaded {}: nothing changed", path);
      return;
    }
    std::vector<std::string> later;
    const TuningSettings new_tuning = tuning_settings(reread.config);
    for (const std::string& setting : changed) {
      if (!taken_at_run_time(setting)) later.push_back(setting);
    }
    try {
      if (http_changed) {
        endpoint.reset();
        if (const std::optional<HttpSettings> http = http_settings(reread.config)) {
          if (!views) views = std::make_unique<StatusViews>(config, host_name);
          endpoint = std::make_unique<HttpEndpoint>(
              *http, [&views](const std::string& request) { return views->respond(request); },
              logger);
          logger->info("Serving health, metrics and status over {} at {}", served_as(*http),
                       ListenAddress{http->listen.host, endpoint->port()}.text());
        }
      }
    } catch (const std::exception& error) {
      logger->error("The HTTP endpoint cannot be started: {}", error.what());
    }
    scheduler.set_cycle_secs(new_tuning.cycle_secs);
    config.status.set_cycle_secs(new_tuning.cycle_secs);
    monitor.set_failed_query_cycles(new_tuning.failed_query_cycles);
    config.settings.replace(reread.config);
    const StoreReloads::Changes moved = main_stores.take(config);
    if (moved.check_store) {
      check_store = RedisStore(store_options(*moved.check_store));
      logger->info("The check store is now {}:{}", moved.check_store->host,
                   moved.check_store->port);
    }
    if (moved.state_store) coordination_store = RedisStore(store_options(*moved.state_store));
    running_config = std::move(reread.config);
    std::string line = fmt::format("Reloaded {}: changed {}", path, fmt::join(changed, ", "));
    if (!later.empty())
      line += fmt::format("; taken at the next start: {}", fmt::join(later, ", "));
    logger->info("{}", line);
  });
  systemd.ready();
  config.status.mark_started(steady_seconds(), wall_clock_seconds(), tuning.cycle_secs);
  scheduler.run();
  systemd.stopping();

  config.flags.fetch_or(CONFIG_FLAG_EXIT);
  logger->info("Received {}: stopping", signal_name(signals.received()));
  logger->info("Waiting for all threads to exit");
  producers.stop_and_join();
  // Only now that no worker runs a rule may another instance take this one's leases.
  coordinator.leave();
  config.flags.fetch_or(CONFIG_FLAG_PRODUCERS_DONE);
  consumers.stop_and_join();
  const AlertCounters& alerts = config.alert_counters;
  logger->info("Alerts: {} queued, {} sent, {} retried, {} held, {} dropped", alerts.queued.load(),
               alerts.sent.load(), alerts.retried.load(), alerts.held.load(),
               alerts.dropped.load());
  for (const auto& channel : config.outputs.channels()) {
    const OutputCounters& counters = channel->counters;
    logger->info("{}: {} queued, {} sent, {} retried, {} held, {} dropped", channel->name(),
                 counters.queued.load(), counters.sent.load(), counters.retried.load(),
                 counters.held.load(), counters.dropped.load());
  }
  logger->info("Daemon shutting down");
  return 0;
}

}  // namespace kelpwarden
