#include "silence/silence_board.h"

namespace kelpwarden {

SilenceBoard::Change SilenceBoard::replace(std::shared_ptr<const SilenceSet> next) {
  std::lock_guard lock(mutex_);
  Change change;
  const auto has = [](const SilenceSet& set, const std::string& id) {
    for (const Silence& silence : set.silences()) {
      if (silence.id == id) return true;
    }
    return false;
  };
  for (const Silence& silence : next->silences()) {
    if (!has(*current_, silence.id)) change.started.push_back(silence);
  }
  for (const Silence& silence : current_->silences()) {
    if (has(*next, silence.id)) continue;
    const auto held = held_objects_.find(silence.id);
    change.ended.push_back(Ended{silence, held == held_objects_.end() ? 0 : held->second.size()});
    if (held != held_objects_.end()) held_objects_.erase(held);
  }
  current_ = std::move(next);
  return change;
}

void SilenceBoard::note_held(const std::string& silence_id, const std::string& objid) {
  ++held_back_;
  std::lock_guard lock(mutex_);
  held_objects_[silence_id].insert(objid);
}

}  // namespace kelpwarden
