#include "daemon/alert_dispatcher.h"

#include <fmt/format.h>

namespace kelpwarden {
namespace {

std::string alerting_key(const nlohmann::json& daemon_config, const char* key) {
  const auto section = daemon_config.find("alerting");
  if (section == daemon_config.end() || !section->is_object()) {
    throw VelmoraClientError("the configuration has no section alerting");
  }
  const auto value = section->find(key);
  if (value == section->end() || !value->is_string()) {
    throw VelmoraClientError(fmt::format("the section alerting has no text key {}", key));
  }
  return value->get<std::string>();
}

}  // namespace

AlertDispatcher::AlertDispatcher(Config& config, int port, std::optional<std::string> cacert)
    : config_(config) {
  try {
    VelmoraClientOptions options;
    options.host = alerting_key(config.daemon_config, "host");
    options.cert = alerting_key(config.daemon_config, "ssl_cert");
    options.key = alerting_key(config.daemon_config, "ssl_key");
    options.port = port;
    options.cacert = std::move(cacert);
    client_ = std::make_unique<VelmoraClient>(std::move(options));
  } catch (const VelmoraClientError& error) {
    config_.logger->error("The alert dispatcher cannot start, alerts will be dropped: {}",
                          error.what());
  }
}

void AlertDispatcher::run() {
  while (true) {
    std::optional<AlertPair> pair = config_.alert_queue.take(QUEUE_WAIT);
    if (!pair) {
      report_dropped();
      if (config_.exit_requested()) return;
      continue;
    }
    if (config_.exit_requested()) {
      report_dropped();
      return;
    }
    if (client_) {
      send(*pair);
    } else {
      drop(*pair);
    }
  }
}

void AlertDispatcher::send(const AlertPair& pair) {
  const auto& [item, result] = pair;
  config_.logger->debug("Sending alert: {} rc={} ({})", item.name, result.rc, result.rc_text);
  VelmoraEventOptions options;
  options.flags = 1;
  options.rc = result.rc;
  options.hostname = result.alert_hostname;
  options.object = result.alert_object;
  options.data = result.rc_text;
  client_->send_event(VelmoraEvent(std::move(options)));
}

void AlertDispatcher::drop(const AlertPair&) {
  ++dropped_;
}

void AlertDispatcher::report_dropped() {
  if (dropped_ == 0) return;
  config_.logger->error("Dropped {} alerts: the alert dispatcher is not running", dropped_);
  dropped_ = 0;
}

}  // namespace kelpwarden
