#pragma once

#include <nlohmann/json.hpp>

#include "core/config.h"
#include "rules/rule.h"
#include "state/state_tracker.h"
#include "store/redis_store.h"

namespace kelpwarden {

// What one row's evaluation works with: the worker's own check store and tracker, and the shared
// context for the queues and the logger.
struct EvaluationContext {
  Config& config;
  RedisStore& check_store;
  StateTracker& tracker;
  WallClock clock = wall_clock_seconds;
};

// The tracked-state id of a row: the rule's key name, the host and the object, joined by ":".
std::string object_id(const std::string& rule_key_name, const RowDatum& datum);

// 2 critical, 1 warning, 0 normal; strict comparisons, critical first; NaN is normal, and so is
// every row of a direction other than "above" and "below".
int classify(const nlohmann::json& direction, double measure, double warning, double critical);

// Applies the host and object's override, classifies the row, tracks its state, decides whether to
// alert, and puts the row's (work item, alert result) on metric_queue, and on alert_queue when
// alerted. Throws RuleError for a rule or override it cannot use, and store or tracker errors.
void evaluate_row(const WorkItem& item, const nlohmann::json& rule, RowDatum datum,
                  EvaluationContext& context);

}  // namespace kelpwarden
