#pragma once

#include <chrono>
#include <memory>

#include "core/clock.h"
#include "core/config.h"
#include "core/http_client.h"
#include "metrics/influxdb_client.h"
#include "metrics/measurement_sender.h"

namespace kelpwarden {

// The `metrics` section as the metrics thread uses it.
struct MetricsSettings {
  InfluxdbOptions client;
  std::size_t queue_limit = METRICS_QUEUE_LIMIT_DEFAULT;  // measurements held at the most
  std::chrono::milliseconds drain_time{10'000};           // writing on at shutdown, at most
};

// The InfluxDB client options of the `metrics` section (host, port, dbname and write_uri
// required; username, password or password_file, ssl, ssl_ca_file and timeout_secs optional), with
// queue_limit (an integer from 100 to 10,000,000) and drain_secs (0 to 3600); the password file is
// read now. Throws std::runtime_error saying what is missing or wrong.
MetricsSettings metrics_settings(const nlohmann::json& daemon_config,
                                 WallClock clock = wall_clock_seconds);
InfluxdbOptions metrics_options(const nlohmann::json& daemon_config,
                                WallClock clock = wall_clock_seconds);

// The metrics thread's life: turns each (work item, alert result) of metric_queue into one
// measurement "kelpwarden" (tags rule, host, object; fields rc, measure, warning, critical,
// alerted; stamped with the evaluation time), and each cycle's figures of figures_queue into one
// measurement "kelpwarden_daemon". The lines go to InfluxDB through a MeasurementSender: full
// batches at once, several in flight, the rest when the queue stays idle for one wait and at the
// latest a second after they were made.
//
// The whole path is bounded by the queue's limit (queue_limit): while that many measurements are
// queued or on their way, new ones are dropped, counted in the queue's counters and logged at most
// once per cycle. After a failed write, writing stays off for METRICS_BACKOFF_SECS and what is held
// waits for the first write after it. At shutdown what is held is written for at most drain_secs;
// what is left then is counted in one line. Without a usable `metrics` section it drops every pair
// and counts them. A reload that changes the section is taken between measurements: what is held
// goes out with the old settings where it can, then new clients are made.
class MetricsWriter {
 public:
  // With `http`, every write goes through it, one at a time; without, METRICS_WRITERS clients of
  // their own write in parallel.
  explicit MetricsWriter(Config& config, std::unique_ptr<HttpClient> http = nullptr,
                         WallClock clock = wall_clock_seconds);
  ~MetricsWriter();

  // Until the exit flag is seen and the producers are done (or the queue stays empty for one
  // wait, or the drain time is over), then a last flush within the drain time.
  void run();
  // One pair, as if taken from the queue: counted against the queue's limit while held.
  void handle(const AlertPair& pair);
  // One cycle's figures of the daemon, as the measurement "kelpwarden_daemon" tagged with the host.
  void handle_figures(const DaemonFigures& figures);
  // What a wait that ended empty does: write everything held and wait for the answers, or turn
  // flushing back on once the back-off is over.
  void flush_step();

  bool has_client() const { return client_ != nullptr; }
  bool metrics_enabled() const { return metrics_enabled_; }
  // Measurements made and not yet written: waiting or in flight.
  std::size_t held() const;

 private:
  void make_client(const nlohmann::json& daemon_config, std::unique_ptr<HttpClient> http);
  // Pairs that count against the limit already.
  void handle_taken(std::vector<AlertPair>& pairs);
  std::optional<std::string> line_of(const AlertPair& pair) const;
  void last_flush(std::chrono::steady_clock::time_point deadline);
  // Turns flushing back on once the back-off is over and reports drops: when the queue is idle
  // and, however busy it is, at least once a second.
  void housekeeping();
  void take_outcomes();
  void report_drops(bool now = false);
  void flush_failed(const std::string& message);
  // Writes what is held for at most until `deadline`; the lines left, dropped and counted.
  std::size_t write_out(std::chrono::steady_clock::time_point deadline, std::string& why);
  void adopt_reload();

  Config& config_;
  WallClock clock_;
  MetricsSettings settings_;
  std::unique_ptr<InfluxdbClient> client_;     // formats lines; absent without a usable section
  std::unique_ptr<MeasurementSender> sender_;  // present with client_
  bool metrics_enabled_ = true;
  double metrics_retry_;
  long long dropped_ = 0;   // measurements dropped for want of a client
  bool configured_ = true;  // false without a `metrics` section: nothing to say every cycle
  double next_housekeeping_ = 0;
  double cycle_secs_;
  double next_drop_report_ = 0;
  long long reported_full_ = 0;        // the queue's dropped_full as last logged
  unsigned long settings_generation_;  // of Config::settings, as last taken
  nlohmann::json section_;             // the metrics section in use; null without one
};

}  // namespace kelpwarden
