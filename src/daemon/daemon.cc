#include "daemon/daemon.h"

#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <thread>
#include <vector>

#include "alerting/velmora_client.h"
#include "alerting/velmora_event.h"
#include "coord/coordinator.h"
#include "core/clock.h"
#include "core/version.h"
#include "daemon/command_line.h"
#include "daemon/config_check.h"
#include "daemon/daemon_config.h"
#include "daemon/scheduler.h"
#include "daemon/self_monitor.h"
#include "daemon/shutdown_signals.h"
#include "daemon/systemd_notifier.h"
#include "daemon/thread_bodies.h"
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

// Refuses an alerting section that cannot work, before any thread starts; warns once when there
// is none.
bool alerting_usable(const nlohmann::json& daemon_config, const Logger& logger) {
  std::optional<AlertingSettings> alerting;
  try {
    alerting = alerting_settings(daemon_config);
    if (!alerting) {
      logger->warn("The configuration has no section alerting: alerts will not be sent");
      return true;
    }
    VelmoraClientOptions options;
    options.cert = alerting->ssl_cert;
    options.key = alerting->ssl_key;
    VelmoraClient::check_credentials(options);
    // The same judgement as check-config's: an expired certificate would be refused by every
    // server, so the daemon does not start with it.
    bool usable = true;
    for (const ConfigFinding& finding : check_certificate_expiry(
             alerting->ssl_cert, "The ssl_cert of the section alerting", wall_clock_seconds())) {
      if (finding.severity == ConfigFinding::Severity::error) {
        logger->error("{}", finding.text);
        usable = false;
      } else {
        logger->warn("{}", finding.text);
      }
    }
    return usable;
  } catch (const StartupError& error) {
    logger->error("{}", error.what());
  } catch (const VelmoraClientError& error) {
    logger->error("Cannot use the alerting client certificate: {}", error.what());
  }
  return false;
}

bool is_world_readable(const std::string& path) {
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0 && (status.st_mode & S_IROTH) != 0;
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

  nlohmann::json daemon_config;
  try {
    daemon_config = read_config_file(command_line.config_path);
    apply_environment_overrides(daemon_config, [](const char* name) { return std::getenv(name); });
  } catch (const StartupError& error) {
    std::fprintf(stderr, "kelpwarden: error: %s\n", error.what());
    return 1;
  }

  Logger logger = make_logger(debug_requested_by_environment());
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
  for (const std::string& warning : config_warnings(daemon_config)) logger->warn("{}", warning);
  if (!alerting_usable(daemon_config, logger)) return 1;
  for (const char* section : {"check_store", "state_store", "metrics"}) {
    const auto found = daemon_config.find(section);
    if (found == daemon_config.end() || !found->is_object()) continue;
    const auto file = found->find("password_file");
    if (file != found->end() && file->is_string() && is_world_readable(file->get<std::string>())) {
      logger->warn("The password_file {} of the section {} can be read by every user",
                   file->get<std::string>(), section);
    }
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

  // Few malloc arenas, whatever the number of workers: each arena keeps what its threads freed.
  ::mallopt(M_ARENA_MAX, 4);
  // Before any thread starts, so that every thread inherits SIGINT and SIGTERM blocked.
  ShutdownSignals signals;
  // A peer that vanishes mid-write (Redis, InfluxDB, the alerting server) is an ordinary error for
  // the connection concerned, never the end of the daemon.
  std::signal(SIGPIPE, SIG_IGN);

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
  Coordinator coordinator(
      check_store, *config.leases, coordination, logger,
      {{"host", host_name}, {"pid", ::getpid()}, {"version", version_text("kelpwarden")}},
      steady_seconds);
  SystemdNotifier systemd;
  SchedulerOptions scheduling{tuning.cycle_secs, &monitor, host_name};
  scheduling.coordinator = &coordinator;
  scheduling.alive = [&systemd] { systemd.alive(); };
  scheduling.alive_every_secs = systemd.alive_interval_secs();
  scheduling.cycle_status = [&systemd](const std::string& line) { systemd.status(line); };
  Scheduler scheduler(config, check_store, signals, steady_seconds, std::move(scheduling));
  systemd.ready();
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
  logger->info("Daemon shutting down");
  return 0;
}

}  // namespace kelpwarden
