/*
 * Swaps in the silences now in force and works out, by comparing ids with the previous set, which
 * began and which ended. Objects noted under a silence are counted into its record when it ends,
 * then forgotten.
 */
#include "silence/silence_board.h"

#include <string_view>
#include <unordered_set>

namespace kelpwarden {

SilenceBoard::Change SilenceBoard::replace(std::shared_ptr<const SilenceSet> next) {
  std::lock_guard lock(mutex_);
  Change change;
  // By id, so that thousands of silences cost a lookup each, not a walk over the others.
  const auto ids_of = [](const SilenceSet& set) {
    std::unordered_set<std::string_view> ids;
    ids.reserve(set.silences().size());
    for (const Silence& silence : set.silences()) ids.insert(silence.id);
    return ids;
  };
  // The ids are views into the two sets, so both must stay alive until the comparison is done;
  // that is why `current_` is reassigned last.
  const std::unordered_set<std::string_view> before = ids_of(*current_);
  const std::unordered_set<std::string_view> after = ids_of(*next);
  for (const Silence& silence : next->silences()) {
    if (!before.count(silence.id)) change.started.push_back(silence);
  }
  for (const Silence& silence : current_->silences()) {
    if (after.count(silence.id)) continue;
    const auto held = held_objects_.find(silence.id);
    change.ended.push_back(Ended{silence, held == held_objects_.end() ? 0 : held->second.size()});
    if (held != held_objects_.end()) held_objects_.erase(held);
  }
  current_ = std::move(next);
  return change;
}

void SilenceBoard::note_held(const std::string& silence_id, const std::string& objid) {
  // Each call counts here, but an object enters its silence's set once: three packets of one
  // object add 3 here and 1 there.
  ++held_back_;
  std::lock_guard lock(mutex_);
  held_objects_[silence_id].insert(objid);
}

}  // namespace kelpwarden
