#pragma once

#include <nlohmann/json.hpp>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/output_feed.h"

namespace kelpwarden {

// One alert as Alertmanager's API v2 takes it. Firing alerts get their end when they are posted.
struct AlertmanagerAlert {
  nlohmann::json labels;           // alertname, rule, host, object, severity and the static labels
  nlohmann::json annotations;      // summary and value
  double starts_at = 0;            // firing: when the state began
  std::optional<double> ended_at;  // resolved: when it ended; nothing while firing
};

// "warning" for rc 1, "critical" above.
const char* severity_of(int rc);

// What a notice posts: the firing alert of a problem that is on, and the resolved alert of a
// problem that ended or whose severity changed (which is another alert to Alertmanager).
std::vector<AlertmanagerAlert> alertmanager_alerts(
    const OutputNotice& notice, const std::map<std::string, std::string>& static_labels);

// The body of POST /api/v2/alerts: firing alerts end at `firing_until` unless posted again.
// Texts that are not UTF-8 are mended with U+FFFD.
std::string alertmanager_body(const std::vector<AlertmanagerAlert>& alerts, double firing_until);

// RFC 3339 in UTC with milliseconds: "2026-12-17T03:04:05.678Z".
std::string rfc3339_millis(double seconds);

}  // namespace kelpwarden
