#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>

namespace kelpwarden {

// One tracked state as the operator's tool shows it.
struct StateRow {
  std::string id;
  std::string rule;  // the id without ":host:object"
  std::string host;
  std::string object;
  std::string state;
  double held = 0;
  double idle = 0;
  std::string phase;
  // A problem whose measure is normal again, held until it has been for recovery_after_secs: since
  // when (seconds since the epoch).
  std::optional<double> normal_since;
  std::string text;
  std::string silence;  // the id of the silence that holds its packets back, else empty
  std::string problem;  // why the record cannot be shown, else empty
};

// A state record as the tracker writes it: {id, track_start, last_change, last_touched, state,
// data}, with the row's host, object and alert text in data.
StateRow read_state_row(const std::string& id, const nlohmann::json& record, double now);

}  // namespace kelpwarden
