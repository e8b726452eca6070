#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "silence/silence.h"
#include "state/state_rows.h"

namespace kelpwarden {

class RedisStore;

// What to list of the tracked states.
struct StateListing {
  // The states of one rule's key name (metricquery:cpu), or of every rule and the daemon's own.
  std::optional<std::string> rule_key;
  std::optional<std::string> state;  // only those in this state
  bool problems_only = false;        // only warning and critical
  std::size_t limit = 0;             // at most this many after sorting (0: all)
  // At most this many states read from the store, in the order it lists them (0: all): what a
  // listing costs stays bounded however many states are tracked.
  std::size_t read_limit = 0;
};

// The tracked states as the operator sees them, sorted by rule, host and object: each with its
// alert phase (from the rule's window, read from `check_store` when given, else "?"), and
// "silenced" with the silence's id where one of `silences` holds its packets back. A record that
// cannot be read is listed with its problem.
// Records are read a listing page at a time, each page's in one round trip. `more`, when given,
// is set when the read limit left states unread.
std::vector<StateRow> list_states(RedisStore& state_store, RedisStore* check_store,
                                  const SilenceSet& silences, const StateListing& wanted,
                                  double now, bool* more = nullptr);

// The families of tracked states: the rules' and the daemon's own.
inline constexpr const char* kRuleFamily = "metricquery";
inline constexpr const char* kOwnFamily = "kelpwarden";

}  // namespace kelpwarden
