/*
 * Runs the daemon's thread loops, each inside a guard that logs a std::exception and lets the
 * thread function return. Except for the output sender, which the caller owns, the object behind a
 * loop is built inside the guard, so an exception from its constructor is logged too. The worker
 * also gets factories that build query clients with limits, cancellation and retry logging from
 * the configuration passed to them.
 */
#include "daemon/thread_bodies.h"

#include "aws/timestream_query_client.h"
#include "daemon/alert_dispatcher.h"
#include "daemon/daemon_config.h"
#include "daemon/expirer.h"
#include "daemon/metrics_writer.h"
#include "daemon/worker.h"
#include "sources/source_clients.h"

namespace kelpwarden {
namespace {

// The bodies handle their own failures; this only keeps an unforeseen one from ending the process.
template <typename Body>
void guarded(Config& config, const char* thread, Body body) {
  try {
    body();
  } catch (const std::exception& error) {
    // Nothing here restarts the body: after this line the thread function returns.
    config.logger->error("The {} thread stopped after an unexpected error: {}", thread,
                         error.what());
  }
}

}  // namespace

void alert_thread(Config& config) {
  config.logger->info("[tid={}] Alert thread started", current_thread_id());
  guarded(config, "alert", [&] { AlertDispatcher(config).run(); });
}

void metrics_thread(Config& config) {
  config.logger->info("[tid={}] Metrics thread started", current_thread_id());
  guarded(config, "metrics", [&] { MetricsWriter(config).run(); });
}

void expiration_thread(Config& config) {
  config.logger->info("[tid={}] Expiration thread started", current_thread_id());
  guarded(config, "expiration", [&] { Expirer(config).run(); });
}

void output_thread(Config& config, OutputSender& sender) {
  config.logger->info("[tid={}] Output thread started", current_thread_id());
  guarded(config, "output", [&] { sender.run(); });
}

void worker_thread(Config& config) {
  config.logger->info("[tid={}] Worker thread started", current_thread_id());
  guarded(config, "worker", [&] {
    // The tuning in force when the client is made: a reload that changes it makes the next one.
    const auto hooks_of = [&config](const nlohmann::json& daemon_config) {
      QueryClientHooks hooks;
      try {
        // Parsed before either limit is assigned, so a StartupError leaves both at their defaults.
        const TuningSettings tuning = tuning_settings(daemon_config);
        // Seconds become whole milliseconds, any remaining fraction cut off: 30 gives 30000.
        hooks.query_deadline =
            std::chrono::milliseconds(static_cast<long long>(tuning.query_deadline_secs * 1000));
        hooks.max_response_bytes = static_cast<std::size_t>(tuning.max_response_mb * 1024 * 1024);
      } catch (const StartupError&) {
        // Checked at start-up and reload; the default stands for anyone who skipped that.
      }
      // Asks for the exit request afresh on each call, so a client made long before a shutdown
      // still sees it.
      hooks.cancelled = [&config] { return config.exit_requested(); };
      hooks.on_retry = [&config](const std::string& what) {
        config.logger->warn("A timestream request failed: {}", what);
      };
      return hooks;
    };
    // Holds hooks_of by value, but the hooks still refer to config, which must outlive the clients
    // made here.
    const QueryClientFactory factory = [hooks_of](const nlohmann::json& daemon_config) {
      return timestream_client_factory(hooks_of(daemon_config))(daemon_config);
    };
    const SourceClientFactory source_factory = [hooks_of](const std::string& name,
                                                          const nlohmann::json& daemon_config) {
      return source_client_factory(hooks_of(daemon_config))(name, daemon_config);
    };
    Worker(config, factory, wall_clock_seconds, source_factory).run();
  });
}

}  // namespace kelpwarden
