#pragma once

#include <nlohmann/json.hpp>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kelpwarden {

// One rule to run in one cycle. `name` is the rule's key name exactly as the check store listed it
// (bytes, not decoded); `config` is the rule record read in the same cycle.
struct WorkItem {
  std::string name;
  nlohmann::json config;
  double queued_at = 0;  // steady-clock seconds when the scheduler queued it; 0 when unknown
  // Wall-clock seconds that every row of the run is judged at: the slot of the cycle that queued
  // it (its real start when the cycle was late); 0 when unknown, and each row is judged at its own
  // reading of the clock.
  double judged_at = 0;
};

// One rule whose idle tracked states are to be expired. `name` is the key name, known to be valid
// UTF-8; `config` is the rule record read during the expiry pass, null when the rule was gone or
// its value could not be read as a JSON object. An item with `listed_rules` set (and no name)
// stands for the tracked states of every rule not among them: rules removed or renamed.
struct ExpiryItem {
  std::string name;
  nlohmann::json config;
  std::shared_ptr<const std::vector<std::string>> listed_rules = nullptr;
};

inline constexpr int RC_NORMAL = 0;
inline constexpr int RC_WARNING = 1;
inline constexpr int RC_CRITICAL = 2;

// The outcome of evaluating one row. The last three fields are for the metrics: when the row was
// evaluated (seconds since the epoch), its measure and the thresholds in force (JSON numbers).
struct AlertResult {
  std::string alert_hostname;
  std::string alert_object;
  int rc = RC_NORMAL;
  std::string rc_text;
  double evaluated_at = 0;
  std::optional<double> measure;
  nlohmann::json warning;
  nlohmann::json critical;
  bool alerted = false;  // the row's packet went out (to the alerting server's queue)
};

// What the evaluation hands the alert and metrics threads: the work item's name (its rule record
// stays behind, null) and the row's result.
using AlertPair = std::pair<WorkItem, AlertResult>;

}  // namespace kelpwarden
