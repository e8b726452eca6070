/*
 * Turns a notice about a rule's result into Alertmanager alerts, and those into the JSON body of a
 * post. alertmanager_alerts() decides which alerts end and which fire, and alertmanager_body()
 * gives each its times, written by rfc3339_millis().
 */
#include "outputs/alertmanager_alerts.h"

#include <fmt/format.h>

#include <cmath>
#include <ctime>

#include "core/value_text.h"

namespace kelpwarden {

const char* severity_of(int rc) {
  return rc >= RC_CRITICAL ? "critical" : "warning";
}

std::string rfc3339_millis(double seconds) {
  const auto millis = static_cast<long long>(std::floor(seconds * 1000));
  // Division truncates toward zero, so a negative remainder needs one second less: -0.5 s gives
  // -500 ms, whole second -1 and fraction 500.
  const std::time_t whole = static_cast<std::time_t>(millis / 1000 - (millis % 1000 < 0 ? 1 : 0));
  const long long fraction = ((millis % 1000) + 1000) % 1000;
  std::tm parts{};
  ::gmtime_r(&whole, &parts);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", parts.tm_year + 1900,
                     parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec,
                     fraction);
}

std::vector<AlertmanagerAlert> alertmanager_alerts(
    const OutputNotice& notice, const std::map<std::string, std::string>& static_labels) {
  const AlertResult& result = notice.result;
  const auto labels = [&](int rc) {
    nlohmann::json set(static_labels);
    // Set after the static labels, so a static label with one of these names is overwritten.
    set["alertname"] = notice.rule;
    set["rule"] = notice.rule_name;
    set["host"] = result.alert_hostname;
    set["object"] = result.alert_object;
    set["severity"] = severity_of(rc);
    return set;
  };
  nlohmann::json annotations{{"summary", result.rc_text}};
  if (result.measure) annotations["value"] = double_text(*result.measure);
  std::vector<AlertmanagerAlert> alerts;
  // Ended under the old severity, since the labels identify an alert: going from warning to
  // critical resolves the warning one and fires the critical one.
  if (notice.previous_rc > RC_NORMAL) {
    alerts.push_back({labels(notice.previous_rc), annotations, 0, result.evaluated_at});
  }
  if (notice.firing) {
    alerts.push_back({labels(result.rc), annotations, notice.since, std::nullopt});
  }
  return alerts;
}

std::string alertmanager_body(const std::vector<AlertmanagerAlert>& alerts, double firing_until) {
  nlohmann::json body = nlohmann::json::array();
  for (const AlertmanagerAlert& alert : alerts) {
    nlohmann::json posted{{"labels", alert.labels}, {"annotations", alert.annotations}};
    if (alert.ended_at) {
      // Alertmanager takes the start of the alert it already has; a resolved alert it never had
      // starts and ends at once.
      posted["endsAt"] = rfc3339_millis(*alert.ended_at);
    } else {
      posted["startsAt"] = rfc3339_millis(alert.starts_at);
      posted["endsAt"] = rfc3339_millis(firing_until);
    }
    body.push_back(std::move(posted));
  }
  // The default error handler would throw on text that is not UTF-8, and the whole body would be
  // lost.
  return body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace kelpwarden
