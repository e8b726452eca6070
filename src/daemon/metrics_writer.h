#pragma once

#include <memory>

#include "core/clock.h"
#include "core/config.h"
#include "core/http_client.h"
#include "metrics/influxdb_client.h"

namespace kelpwarden {

// The InfluxDB client options of the `metrics` section (host, port, dbname and write_uri required;
// username, password or password_file, ssl and ssl_ca_file optional); the password file is read
// now. Throws std::runtime_error saying what is missing or wrong.
InfluxdbOptions metrics_options(const nlohmann::json& daemon_config,
                                WallClock clock = wall_clock_seconds);

// The metrics thread's life: turns each (work item, alert result) of metric_queue into one
// measurement "kelpwarden" (tags rule, host, object; fields rc, measure, warning, critical; stamped
// with the evaluation time), and each cycle's figures of figures_queue into one measurement
// "kelpwarden_daemon", and flushes whenever the queue stays idle for one wait (and whenever the
// client's batch is full). After a failed
// flush, flushing stays off for METRICS_BACKOFF_SECS; measurements are kept meanwhile (up to the
// client's buffer cap) for the first flush after it. Owns its InfluxdbClient; without a usable
// `metrics` section it drops every pair and counts them. A reload that changes the section is
// taken between measurements: what is held goes out with the old settings where it can, then a
// new client is made.
class MetricsWriter {
 public:
  explicit MetricsWriter(Config& config, std::unique_ptr<HttpClient> http = make_http_client(),
                         WallClock clock = wall_clock_seconds);

  // Until the exit flag is seen and the producers are done (or the queue stays empty for one
  // wait), then a last flush.
  void run();
  // One pair taken from the queue.
  void handle(const AlertPair& pair);
  // One cycle's figures of the daemon, as the measurement "kelpwarden_daemon" tagged with the host.
  void handle_figures(const DaemonFigures& figures);
  // What a wait that ended empty does: flush, or turn flushing back on once the back-off is over.
  void flush_step();

  bool has_client() const { return client_ != nullptr; }
  bool metrics_enabled() const { return metrics_enabled_; }

 private:
  // At shutdown: one more flush of what is held, unless InfluxDB is known to be down.
  void last_flush();
  // Turns flushing back on once the back-off is over, and reports what the buffer cap dropped:
  // when the queue is idle and, however busy it is, at least once a second.
  void housekeeping();
  void flush_failed(const std::exception& error);
  void adopt_reload();

  Config& config_;
  WallClock clock_;
  std::unique_ptr<InfluxdbClient> client_;  // absent when the configuration cannot make one
  bool metrics_enabled_ = true;
  double metrics_retry_;
  long long dropped_ = 0;   // measurements dropped for want of a client
  bool configured_ = true;  // false without a `metrics` section: nothing to say every cycle
  double next_housekeeping_ = 0;
  unsigned long settings_generation_;  // of Config::settings, as last taken
  nlohmann::json section_;             // the metrics section in use; null without one
};

}  // namespace kelpwarden
