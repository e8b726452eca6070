#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "outputs/output_target.h"

namespace kelpwarden {

// The label names every Alertmanager alert carries; the section's own labels may not take them.
inline constexpr const char* kAlertmanagerLabelNames[] = {"alertname", "rule", "host", "object",
                                                          "severity"};

// The outputs of the `alertmanager` section (one per URL) and then of the `webhooks` list, in
// order; none without them. Secret files are read now. Throws StartupError naming the section and
// key, never a secret.
std::vector<OutputTarget> output_targets(const nlohmann::json& daemon_config);

// The same for one section alone: "alertmanager", or "webhooks[N]" for the list's entry N.
std::vector<OutputTarget> alertmanager_targets(const nlohmann::json& daemon_config);
OutputTarget webhook_target(const nlohmann::json& entry, std::size_t index);

}  // namespace kelpwarden
