#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/output_feed.h"
#include "rules/alert_policy.h"

namespace kelpwarden {

// What the evaluation of one row knows beyond its result.
struct RowFacts {
  std::string previous_state;  // before the row; empty for a new object
  double duration = 0;         // how long the state has held, after the row
  double window = 0;           // the rule's alert_duration_secs
  bool announced = false;      // the problem has been told, after the row's decision
  bool silenced = false;       // a silence of ours matches the object
  bool send = false;           // the row's packet is due
  DecisionReason reason = DecisionReason::none;
};

// The notice for the outputs of one evaluated row, or nothing when it tells them nothing: a
// problem fires while it is not silenced and has been told or held past its window; a notice also
// goes with every packet and with a problem that ended or changed severity.
std::optional<OutputNotice> row_notice(const std::string& rule_key, const std::string& rule_name,
                                       const AlertResult& result, const RowFacts& facts);

// The notice that a removed state ends its problem, or nothing for a state that was normal or
// whose record cannot be read. `record_text` is the state record as it was stored; `rule_name`
// the rule's display name where the rule is still known (else its key name stands in).
std::optional<OutputNotice> removed_state_notice(std::string_view objid,
                                                 const std::string& record_text, double now,
                                                 const std::optional<std::string>& rule_name);

}  // namespace kelpwarden
