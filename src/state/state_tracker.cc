/*
 * Keeps one JSON record per object id behind a small backend interface, with one adapter for Redis
 * and one for an in-memory dictionary. Operations that need an existing record fetch it through a
 * single checked read, which throws when the id is not tracked. Changes are made on that local
 * copy and written back whole as the last step, so an exception before the write leaves the stored
 * record as it was. Ages are computed on demand from the stored times and the injected clock.
 */
#include "state/state_tracker.h"

#include "store/dictionary_store.h"
#include "store/redis_store.h"
#include "store/store_errors.h"

namespace kelpwarden {
namespace {

class RedisBackend final : public StateTracker::Backend {
 public:
  explicit RedisBackend(RedisStore& store) : store_(store) {}
  bool exists(std::string_view name) override { return store_.exists(name) != 0; }
  std::optional<nlohmann::json> get(std::string_view name) override { return store_.get(name); }
  void set(std::string_view name, const nlohmann::json& value) override { store_.set(name, value); }
  void del(std::string_view name) override { store_.del(name); }
  std::vector<std::string> keys(std::string_view name) override { return store_.keys(name); }

 private:
  RedisStore& store_;
};

class MemoryBackend final : public StateTracker::Backend {
 public:
  bool exists(std::string_view name) override { return store_.exists(name); }
  // Asks for existence first so that a missing key comes back as nullopt, the form
  // tracked_record() tests for.
  std::optional<nlohmann::json> get(std::string_view name) override {
    if (!store_.exists(name)) return std::nullopt;
    return store_.get(name);
  }
  void set(std::string_view name, const nlohmann::json& value) override { store_.set(name, value); }
  void del(std::string_view name) override { store_.del(name); }
  std::vector<std::string> keys(std::string_view name) override { return store_.keys(name); }

 private:
  DictionaryStore store_;
};

}  // namespace

StateTracker::StateTracker(WallClock clock)
    : impl_(std::make_unique<MemoryBackend>()), clock_(std::move(clock)) {}

// The backend keeps only a reference, so the store must outlive the tracker.
StateTracker::StateTracker(RedisStore& state_backend, WallClock clock)
    : impl_(std::make_unique<RedisBackend>(state_backend)), clock_(std::move(clock)) {}

StateTracker::~StateTracker() = default;

// Gives callers their own copy of the record, always a JSON object. Missing fields are not checked
// here: the at() calls of the other methods throw the JSON library's exception for those.
nlohmann::json StateTracker::tracked_record(std::string_view objid) {
  if (!impl_->exists(objid)) throw InvalidValueError(NOT_TRACKED);
  // Another thread may remove the record between the two calls; it is then no longer tracked.
  std::optional<nlohmann::json> record = impl_->get(objid);
  if (!record) throw InvalidValueError(NOT_TRACKED);
  if (!record->is_object()) {
    throw ValueCodingError("the state record " + std::string(objid) + " is not a JSON object");
  }
  return std::move(*record);
}

bool StateTracker::exists(std::string_view objid) {
  return impl_->exists(objid);
}

std::string StateTracker::current_state(std::string_view objid) {
  return tracked_record(objid).at("state").get<std::string>();
}

double StateTracker::current_duration(std::string_view objid) {
  const nlohmann::json record = tracked_record(objid);
  return clock_() - record.at("last_change").get<double>();
}

double StateTracker::last_touched_duration(std::string_view objid) {
  const nlohmann::json record = tracked_record(objid);
  return clock_() - record.at("last_touched").get<double>();
}

void StateTracker::set_data(std::string_view objid, nlohmann::json data) {
  nlohmann::json record = tracked_record(objid);
  record["data"] = std::move(data);
  impl_->set(objid, record);
}

nlohmann::json StateTracker::get_data(std::string_view objid) {
  return tracked_record(objid).at("data");
}

void StateTracker::add(std::string_view objid, std::string state,
                       std::optional<nlohmann::json> data) {
  // Adding never overwrites: a second add would otherwise reset track_start and last_change and
  // lose how long the state has held.
  if (impl_->exists(objid)) throw InvalidValueError(ALREADY_TRACKED);
  nlohmann::json record;
  record["id"] = std::string(objid);
  record["track_start"] = clock_();
  record["last_change"] = clock_();
  record["last_touched"] = clock_();
  record["state"] = std::move(state);
  record["data"] = data ? std::move(*data) : nlohmann::json(nullptr);
  impl_->set(objid, record);
}

bool StateTracker::update(std::string_view objid, std::string state,
                          std::optional<nlohmann::json> data) {
  nlohmann::json record = tracked_record(objid);
  // Being seen counts even without a change. A record in "warning" since 100 that is updated at
  // 160 with "warning" keeps last_change 100 and gets last_touched 160; with "critical" both times
  // move to about 160.
  record["last_touched"] = clock_();
  const bool changed = record.at("state").get<std::string>() != state;
  if (changed) {
    record["last_change"] = clock_();
    record["state"] = std::move(state);
    // Without new data, the data of the previous state stays in the record.
    if (data) record["data"] = std::move(*data);
  }
  impl_->set(objid, record);
  return changed;
}

std::optional<nlohmann::json> StateTracker::find(std::string_view objid) {
  try {
    // Only the untracked case becomes an empty result; a record that is not a JSON object still
    // throws ValueCodingError.
    return tracked_record(objid);
  } catch (const InvalidValueError&) {
    return std::nullopt;
  }
}

void StateTracker::set_fields(std::string_view objid, const nlohmann::json& fields) {
  nlohmann::json record = tracked_record(objid);
  for (const auto& [key, value] : fields.items()) {
    // Null means removal, so this method cannot store a null: {"a": 1, "b": null} sets a and
    // erases b.
    if (value.is_null()) {
      record.erase(key);
    } else {
      record[key] = value;
    }
  }
  impl_->set(objid, record);
}

void StateTracker::replace(std::string_view objid, const nlohmann::json& record) {
  // Called only for its exceptions, so that an untracked id is refused and not created by the
  // write.
  tracked_record(objid);
  impl_->set(objid, record);
}

std::vector<std::string> StateTracker::ids(std::string_view name) {
  return impl_->keys(name);
}

void StateTracker::remove(std::string_view objid) {
  // Checks existence alone and does not read the record, so one that is not a JSON object can
  // still be removed.
  if (!impl_->exists(objid)) throw InvalidValueError(NOT_TRACKED);
  impl_->del(objid);
}

}  // namespace kelpwarden
