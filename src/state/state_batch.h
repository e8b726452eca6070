#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace kelpwarden {

class RedisConnection;
class RedisStore;

// One object's state as a row found it.
struct StateUpdate {
  std::string objid;
  std::string state;
  nlohmann::json data;       // kept with a change of state, as StateTracker::update does
  double now = 0;            // wall-clock seconds of the evaluation
  int rc = 0;                // the state's return code
  double window = 0;         // the rule's alert_duration_secs
  std::string policy = "-";  // policy_letters() of the rule
  bool silenced = false;     // a silence matches the object
  // Should the object be new: the decision and the episode flags its record starts with, as
  // decide() makes them (the script spends nothing on a new object).
  struct IfNew {
    bool send = false;
    bool held_back = false;
    int reason = 0;
    bool announced = false;
    bool held = false;
  };
  IfNew if_new = {};
  // The data as its dump() writes it, where the caller wrote it already; `data` is then not read.
  std::string data_text = {};
  // Seconds between the rule's evaluations: tells a problem whose window passed unseen (0: no
  // pace assumed).
  double cycle = 0;
  double repeat = 0;  // the rule's repeat_secs: an announced problem past 2 x window told again
  // The record of a new object or of a changed state says that its announced problem is to be
  // closed at expiry (written only when true).
  bool close_on_expiry = false;
};

// What the update did, as StateTracker's exists/add/update/current_duration would tell it.
struct StateUpdateResult {
  bool is_new = false;
  bool changed = false;
  double duration = 0;         // how long the state has held, after the update
  bool send = false;           // the decision: a packet goes out
  bool held_back = false;      // a packet was due and a silence held it back
  int reason = 0;              // a DecisionReason
  bool announced = false;      // the object's problem has been told, after the update
  std::string previous_state;  // the state before; empty for a new object
  std::string error;  // not updated: the server's error, or a record the script cannot read
  bool failed() const { return !error.empty(); }
};

// A state that the expiry removed, or that it could not read.
struct ExpiryFinding {
  std::string objid;
  double idle = 0;
  bool unreadable = false;
  std::string record;  // the removed record, where its state was not normal
};

// The state tracker's operations for many objects at once, each object's read-check-write and the
// alert decision (the same as decide() of the alert policy) done atomically on the Redis server by
// a script (loaded once, run by its SHA1, loaded again where the server has forgotten it) that
// takes the objects of one node in calls of up to kObjectsPerCall, all calls of one batch
// pipelined: one round trip per server node. Where the last batch was mostly known objects that
// kept their state, the records of new objects are left out (most of a call's bytes) and the few
// objects that need theirs go in a second round trip. Records keep StateTracker's layout and
// encoding byte for byte. Uses the caller's store (its connection); owned and used by one thread.
class StateBatch {
 public:
  explicit StateBatch(RedisStore& store);

  // One result per update, in order. Throws RedisConnectionError when a node does not answer.
  std::vector<StateUpdateResult> update(const std::vector<StateUpdate>& updates);

  // Removes, atomically per record, those of `full_keys` (keys of one node, as SCAN gave them)
  // whose object has been unseen for more than `max_idle` seconds at `now`: one command for all.
  // Records that cannot be read are reported and left alone.
  // With `keep_until_no_data_sent`, a state whose "no data" alert has not been raised yet stays.
  // With `close_now` (its rule is gone or disabled), an announced problem whose record says
  // close_on_expiry goes whatever its idle time.
  std::vector<ExpiryFinding> expire(RedisConnection& node,
                                    const std::vector<std::string>& full_keys, double now,
                                    double max_idle, bool keep_until_no_data_sent = false,
                                    bool close_now = false);

  RedisStore& store() { return store_; }

  static const std::string& update_script();

  // Objects updated by one script call: a call holds the server for a millisecond or two.
  static constexpr std::size_t kObjectsPerCall = 200;
  static constexpr std::size_t kValuesPerObject = 5;
  static const std::string& expire_script();

 private:
  void load_update_script();
  // One pass over the objects, and again over those whose key moved to another node. The indexes
  // of the objects that need their records (sent without) are added to `needing`, in the order of
  // the answers (grouped by node), not of `updates`.
  std::vector<StateUpdateResult> update_routed(const std::vector<StateUpdate>& updates,
                                               bool with_records,
                                               std::vector<std::size_t>& needing);
  std::vector<StateUpdateResult> update_once(const std::vector<StateUpdate>& updates,
                                             bool with_records, std::vector<std::size_t>& needing);

  RedisStore& store_;
  bool script_loaded_ = false;  // loaded by this batch on every node at its first update
  // Whether the records of new objects go with every object: when more than a quarter of the
  // objects of the last update were new or changed state (and at first).
  bool with_records_ = true;
};

}  // namespace kelpwarden
