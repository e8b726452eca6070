#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelpwarden {

class RedisStore;

// One decision about an object: a change of its state, or a packet sent or held back.
struct HistoryEntry {
  std::string objid;
  double time = 0;              // of the evaluation
  std::optional<double> value;  // none for "no data"
  nlohmann::json warning;       // thresholds in effect
  nlohmann::json critical;
  std::string thresholds_from;  // "rule", or the override's key name
  std::string from;             // the state before; empty for a new object
  std::string to;               // the state after
  std::string decision;         // "sent", "held back" or "none"
  std::string reason;           // why (a reason name, or why nothing went out)
  std::string silence;          // the silence that held the packet back
};

// The last decisions of each tracked object, kept in the state store beside its state: a list per
// object under the family "kelpwarden-history", newest first, of JSON entries, capped at
// kDecisionHistoryLength. (A list, not a stream: a stream of one entry takes about 4 KB of the
// server's memory, ten times an object's state; most objects have one entry, their first sighting.)
// Uses the caller's store; owned and used by one thread.
class DecisionHistory {
 public:
  explicit DecisionHistory(RedisStore& store);

  // Adds the entries, one pipelined round trip per node, and one more for the lists that outgrew
  // the cap, cut back to it. Never throws: the history is an aid, not worth a row. Returns the
  // error when writing begins to fail (once until it works again).
  std::optional<std::string> append(const std::vector<HistoryEntry>& entries);
  // Removes the histories of objects whose state is gone. Throws StoreError.
  void remove(const std::vector<std::string>& objids);
  // The last `count` entries of an object, newest first. Throws StoreError.
  std::vector<HistoryEntry> latest(std::string_view objid, std::size_t count);

  // An entry's JSON text, as a document of its fields would dump it. Throws
  // nlohmann::json::exception for text that is not UTF-8.
  static std::string encode(const HistoryEntry& entry);

  // The store name of an object's history, and whether a listed name is one.
  static std::string name_of(std::string_view objid);
  static bool is_history_name(std::string_view name);

 private:
  RedisStore& store_;
  bool failing_ = false;
};

inline constexpr std::size_t kDecisionHistoryLength = 100;

}  // namespace kelpwarden
