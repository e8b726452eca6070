#pragma once

#include <nlohmann/json.hpp>

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"

namespace kelpwarden {

class RedisStore;

// An operation on an object id that is not tracked, or an add of one that is.
class InvalidValueError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

inline constexpr const char* NOT_TRACKED = "That object id is not being tracked";
inline constexpr const char* ALREADY_TRACKED = "That object id is already being tracked";

// Remembers, per object id, its state, since when it holds, and when the object was last seen:
// one record {id, track_start, last_change, last_touched, state, data} per id in a key-value
// store. Caches nothing; every operation goes to the store. The store is either a RedisStore given
// by the caller (who keeps owning it) or a private in-memory store. Store errors reach the caller
// unchanged. Owned and used by one thread.
class StateTracker {
 public:
  // Over a private in-memory store.
  explicit StateTracker(WallClock clock = wall_clock_seconds);
  // Over the caller's store.
  explicit StateTracker(RedisStore& state_backend, WallClock clock = wall_clock_seconds);
  ~StateTracker();

  bool exists(std::string_view objid);
  std::string current_state(std::string_view objid);
  double current_duration(std::string_view objid);
  double last_touched_duration(std::string_view objid);
  void set_data(std::string_view objid, nlohmann::json data);
  nlohmann::json get_data(std::string_view objid);
  // `data` absent: not passed (the record's data stays null); a JSON null counts as passed.
  void add(std::string_view objid, std::string state, std::optional<nlohmann::json> data = {});
  // True when the state changed. New data is kept only with a change of state.
  bool update(std::string_view objid, std::string state, std::optional<nlohmann::json> data = {});
  void remove(std::string_view objid);

  // The whole record, or nothing when the id is not tracked.
  std::optional<nlohmann::json> find(std::string_view objid);
  // Sets top-level fields of a tracked record beside the tracker's own, and removes those given as
  // null; no time changes.
  void set_fields(std::string_view objid, const nlohmann::json& fields);
  // Writes a tracked record whole, as the caller made it.
  void replace(std::string_view objid, const nlohmann::json& record);
  // The ids tracked under `name` ":" (a rule's key name).
  std::vector<std::string> ids(std::string_view name);

  // The store operations the tracker needs, over either kind of store.
  class Backend {
   public:
    virtual ~Backend() = default;
    virtual bool exists(std::string_view name) = 0;
    virtual std::optional<nlohmann::json> get(std::string_view name) = 0;
    virtual void set(std::string_view name, const nlohmann::json& value) = 0;
    virtual void del(std::string_view name) = 0;
    virtual std::vector<std::string> keys(std::string_view name) = 0;
  };

 private:
  nlohmann::json tracked_record(std::string_view objid);

  std::unique_ptr<Backend> impl_;
  WallClock clock_;
};

}  // namespace kelpwarden
