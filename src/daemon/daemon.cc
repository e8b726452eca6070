#include "daemon/daemon.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <thread>
#include <vector>

#include "daemon/command_line.h"
#include "daemon/daemon_config.h"
#include "daemon/scheduler.h"
#include "daemon/sigint_waiter.h"
#include "daemon/thread_bodies.h"

namespace kelpwarden {
namespace {

// Sets the exit flag and joins every started thread in the order of starting.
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
  try {
    options.check_store = store_settings(daemon_config, "check_store");
    options.state_store = store_settings(daemon_config, "state_store");
  } catch (const StartupError& error) {
    logger->error("{}", error.what());
    return 1;
  }
  options.logger = logger;
  options.daemon_config = std::move(daemon_config);
  Config config(std::move(options));

  // Settled before the first thread starts, so that a bad value stops nothing half-started.
  int workers = 0;
  try {
    workers = worker_count(config.daemon_config, config.work_threads);
  } catch (const StartupError& error) {
    logger->error("{}", error.what());
    return 1;
  }

  // Before any thread starts, so that every thread inherits SIGINT blocked.
  SigintWaiter sigint;
  // A peer that vanishes mid-write (Redis, InfluxDB, the alerting server) is an ordinary error for
  // the connection concerned, never the end of the daemon.
  std::signal(SIGPIPE, SIG_IGN);

  RedisStore check_store(store_options(*config.check_store));
  logger->info("Connected to check_store");

  ThreadGroup threads(config);
  try {
    threads.start(alert_thread);
    threads.start(metrics_thread);
    threads.start(expiration_thread);
    logger->info("Starting {} worker threads", workers);
    for (int i = 0; i < workers; ++i) threads.start(worker_thread);
  } catch (const std::exception& error) {
    logger->error("Cannot start the daemon's threads: {}", error.what());
    threads.stop_and_join();
    return 1;
  }

  Scheduler scheduler(config, check_store, sigint);
  scheduler.run();

  config.flags.fetch_or(CONFIG_FLAG_EXIT);
  logger->info("Waiting for all threads to exit");
  threads.stop_and_join();
  logger->info("Daemon shutting down");
  return 0;
}

}  // namespace kelpwarden
