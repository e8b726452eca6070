#include "daemon/metrics_writer.h"

#include <fmt/format.h>

#include <chrono>
#include <cmath>

#include "core/number_text.h"
#include "daemon/daemon_config.h"

namespace kelpwarden {

InfluxdbOptions metrics_options(const nlohmann::json& daemon_config, WallClock clock) {
  const auto section = daemon_config.find("metrics");
  if (section == daemon_config.end() || !section->is_object()) {
    throw std::runtime_error("the configuration has no section metrics");
  }
  auto text = [&](const char* key) {
    const auto value = section->find(key);
    if (value == section->end() || !value->is_string()) {
      throw std::runtime_error(std::string("the section metrics has no text key ") + key);
    }
    return value->get<std::string>();
  };
  InfluxdbOptions options;
  options.hostname = text("host");
  options.dbname = text("dbname");
  options.uri = text("write_uri");
  const auto port = section->find("port");
  std::optional<double> number;
  if (port != section->end() && port->is_number_integer()) number = port->get<double>();
  if (port != section->end() && port->is_string())
    number = parse_number_text(port->get<std::string>());
  if (port == section->end()) throw std::runtime_error("The section metrics has no key port");
  if (!number || std::floor(*number) != *number) {
    throw std::runtime_error(fmt::format(
        "The key port of the section metrics must be an integer from 1 to 65535, not {}",
        port->dump()));
  }
  if (*number < 1 || *number > 65535) {
    throw std::runtime_error(fmt::format(
        "The key port of the section metrics must be an integer from 1 to 65535, not {} (out of "
        "range)",
        port->dump()));
  }
  options.port = static_cast<int>(*number);
  auto optional_text = [&](const char* key) -> std::optional<std::string> {
    if (section->find(key) == section->end()) return std::nullopt;
    return text(key);
  };
  options.username = optional_text("username");
  options.password = optional_text("password");
  if (const auto file = optional_text("password_file")) {
    options.password = read_secret_file(*file, "metrics");
  }
  if (const auto ssl = section->find("ssl"); ssl != section->end()) {
    if (!ssl->is_boolean())
      throw std::runtime_error("the key ssl of the section metrics must be true or false");
    options.ssl = ssl->get<bool>();
  }
  options.ssl_ca_file = optional_text("ssl_ca_file");
  options.clock = std::move(clock);
  return options;
}

MetricsWriter::MetricsWriter(Config& config, std::unique_ptr<HttpClient> http, WallClock clock)
    : config_(config),
      clock_(std::move(clock)),
      metrics_retry_(clock_()),
      settings_generation_(config.settings.generation()),
      section_(config.daemon_config.value("metrics", nlohmann::json())) {
  if (!config.daemon_config.contains("metrics")) {
    // Running without InfluxDB is a choice, said once at start-up with the configuration's other
    // findings.
    configured_ = false;
    return;
  }
  try {
    client_ = std::make_unique<InfluxdbClient>(metrics_options(config.daemon_config, clock_),
                                               std::move(http));
  } catch (const std::exception& error) {
    config_.logger->error("Metrics are not written: {}", error.what());
  }
}

void MetricsWriter::adopt_reload() {
  const unsigned long generation = config_.settings.generation();
  if (generation == settings_generation_) return;
  settings_generation_ = generation;
  const std::shared_ptr<const nlohmann::json> reloaded = config_.settings.current();
  const nlohmann::json section = reloaded->value("metrics", nlohmann::json());
  if (section == section_) return;
  section_ = section;
  if (client_ && !client_->queued_metrics().empty()) {
    const std::size_t held = client_->queued_metrics().size();
    try {
      client_->flush_measurements();
    } catch (const std::exception& error) {
      config_.logger->warn("{} measurements held for the old metrics settings were not written: {}",
                           held, error.what());
    }
  }
  client_.reset();
  metrics_enabled_ = true;
  configured_ = !section.is_null();
  if (!configured_) {
    config_.logger->info(
        "Measurements are no longer written: the configuration has no section "
        "metrics any more");
    return;
  }
  try {
    InfluxdbOptions options = metrics_options(*reloaded, clock_);
    const std::string where = fmt::format("{}:{}", options.hostname, options.port);
    client_ = std::make_unique<InfluxdbClient>(std::move(options), make_http_client());
    config_.logger->info("Measurements now go to {}", where);
  } catch (const std::exception& error) {
    config_.logger->error("Metrics are not written: {}", error.what());
  }
}

void MetricsWriter::run() {
  std::optional<std::chrono::steady_clock::time_point> exit_seen;
  while (true) {
    // Once the daemon stops, what the workers still hand over is kept for the last flush; the
    // queue is then looked at often, so that the end comes soon after the last measurement.
    std::optional<AlertPair> pair =
        config_.metric_queue.take(exit_seen ? std::chrono::milliseconds(100) : QUEUE_WAIT);
    while (auto figures = config_.figures_queue.take(std::chrono::milliseconds(0))) {
      handle_figures(*figures);
    }
    if (!exit_seen && config_.exit_requested()) exit_seen = std::chrono::steady_clock::now();
    if (!exit_seen) adopt_reload();
    if (pair) {
      handle(*pair);
      continue;
    }
    if (!exit_seen) {
      flush_step();
      continue;
    }
    if (config_.producers_done() || std::chrono::steady_clock::now() - *exit_seen > QUEUE_WAIT) {
      last_flush();
      return;
    }
  }
}

void MetricsWriter::last_flush() {
  if (!client_) return;
  const std::size_t held = client_->queued_metrics().size();
  if (held == 0) return;
  if (!metrics_enabled_) {
    config_.logger->error("{} measurements were not written: InfluxDB was unreachable", held);
    return;
  }
  try {
    client_->flush_measurements();
  } catch (const std::exception& error) {
    config_.logger->error("The last flush of metrics at shutdown failed: {}", error.what());
  }
}

void MetricsWriter::housekeeping() {
  next_housekeeping_ = clock_() + 1;
  if (!client_) return;
  if (!metrics_enabled_ && clock_() > metrics_retry_) metrics_enabled_ = true;
  if (const std::size_t capped = client_->take_dropped(); capped > 0) {
    config_.logger->error("Dropped the {} oldest measurements: the buffer was full", capped);
  }
}

void MetricsWriter::handle(const AlertPair& pair) {
  if (!client_) {
    if (configured_) ++dropped_;
    return;
  }
  // A queue that is never idle (short cycles, many rows) must not keep flushing off for good.
  if (clock_() >= next_housekeeping_) housekeeping();
  const auto& [item, result] = pair;
  NamedValues tags{{"rule", item.name}};
  if (!result.alert_hostname.empty()) tags.emplace_back("host", result.alert_hostname);
  if (!result.alert_object.empty()) tags.emplace_back("object", result.alert_object);
  NamedValues fields{{"rc", result.rc}};
  if (result.measure) fields.emplace_back("measure", *result.measure);
  if (result.warning.is_number()) fields.emplace_back("warning", result.warning);
  if (result.critical.is_number()) fields.emplace_back("critical", result.critical);
  // Dashboards mark the rows whose packet went out on the value's graph.
  fields.emplace_back("alerted", result.alerted ? 1 : 0);
  const auto timestamp = static_cast<std::int64_t>(std::floor(result.evaluated_at * 1e6));
  if (!metrics_enabled_) {
    // Kept for the first flush after the back-off, without knocking on a server that is down.
    client_->queue_measurement("kelpwarden", fields, tags, timestamp);
    return;
  }
  try {
    client_->submit_measurement("kelpwarden", fields, tags, timestamp);
  } catch (const std::exception& error) {
    flush_failed(error);  // the flush that the 400th entry set off
  }
}

void MetricsWriter::handle_figures(const DaemonFigures& figures) {
  if (!client_) return;
  const NamedValues tags{{"host", figures.host}};
  const NamedValues fields{{"rules_queued", figures.rules_queued},
                           {"rules_running", figures.rules_running},
                           {"rules_not_enabled", figures.rules_not_enabled},
                           {"rules_unreadable", figures.rules_unreadable},
                           {"rules_elsewhere", figures.rules_elsewhere},
                           {"instances", figures.instances},
                           {"cycle_work_secs", figures.cycle_work_secs},
                           {"queries_run", figures.queries},
                           {"queries_failed", figures.queries_failed},
                           {"query_secs_avg", figures.query_secs_avg},
                           {"query_secs_max", figures.query_secs_max},
                           {"rows", figures.rows},
                           {"rows_skipped", figures.rows_skipped},
                           {"alerts_queued", figures.alerts_queued},
                           {"alerts_sent", figures.alerts_sent},
                           {"alert_send_failures", figures.alert_send_failures},
                           {"alerts_dropped", figures.alerts_dropped},
                           {"alerts_held", figures.alerts_held},
                           {"alerts_silenced", figures.alerts_silenced},
                           {"silences_active", figures.silences_active},
                           {"work_queue", figures.work_queue},
                           {"alert_queue", figures.alert_queue},
                           {"metric_queue", figures.metric_queue}};
  NamedValues all_fields = fields;
  if (figures.outputs.outputs > 0) {
    all_fields.insert(all_fields.end(), {{"output_alerts_sent", figures.outputs.sent},
                                         {"output_send_failures", figures.outputs.send_failures},
                                         {"output_alerts_dropped", figures.outputs.dropped},
                                         {"output_alerts_held", figures.outputs.held}});
  }
  // Written with the next flush, like the rows' measurements.
  client_->queue_measurement("kelpwarden_daemon", all_fields,
                             figures.host.empty() ? NamedValues{} : tags,
                             static_cast<std::int64_t>(std::floor(figures.at * 1e6)));
}

void MetricsWriter::flush_step() {
  if (!client_) {
    if (dropped_ > 0)
      config_.logger->error("Dropped {} measurements: metrics are not written", dropped_);
    dropped_ = 0;
    return;
  }
  if (metrics_enabled_) {
    config_.logger->debug("Flushing Metrics");
    try {
      client_->flush_measurements();
    } catch (const std::exception& error) {
      flush_failed(error);
    }
    if (const std::size_t capped = client_->take_dropped(); capped > 0) {
      config_.logger->error("Dropped the {} oldest measurements: the buffer was full", capped);
    }
    next_housekeeping_ = clock_() + 1;
  } else {
    housekeeping();
  }
}

void MetricsWriter::flush_failed(const std::exception& error) {
  config_.logger->error("{}", error.what());
  if (const auto* refused = dynamic_cast<const InfluxdbError*>(&error);
      refused && refused->dropped_lines() > 0) {
    // The server answered and refused the batch, which is gone now: no reason to stop flushing.
    config_.logger->error("Dropped {} measurements that InfluxDB refused",
                          refused->dropped_lines());
    return;
  }
  metrics_enabled_ = false;
  metrics_retry_ = clock_() + METRICS_BACKOFF_SECS;
  config_.logger->error("Metrics submission has been disabled for {} seconds",
                        static_cast<int>(METRICS_BACKOFF_SECS));
}

}  // namespace kelpwarden
