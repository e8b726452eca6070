#include "core/output_feed.h"

namespace kelpwarden {

void OutputChannel::put(const std::vector<OutputNotice>& notices) {
  bool added = false;
  long long dropped = 0;
  {
    std::lock_guard lock(mutex_);
    for (const OutputNotice& notice : notices) {
      if (!wants(notice)) continue;
      if (notices_.size() >= limit_) {
        notices_.pop_front();
        ++dropped;
      }
      notices_.push_back(notice);
      added = true;
    }
  }
  if (dropped > 0) counters.dropped += dropped;
  if (added) not_empty_.notify_one();
}

std::vector<OutputNotice> OutputChannel::take_all(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  if (notices_.empty() && timeout > std::chrono::milliseconds::zero()) {
    not_empty_.wait_for(lock, timeout, [this] { return !notices_.empty(); });
  }
  std::vector<OutputNotice> taken(std::make_move_iterator(notices_.begin()),
                                  std::make_move_iterator(notices_.end()));
  notices_.clear();
  return taken;
}

std::size_t OutputChannel::size() const {
  std::lock_guard lock(mutex_);
  return notices_.size();
}

OutputChannel& OutputFeed::add(std::string name, OutputChannel::Interest interest,
                               std::size_t limit) {
  if (interest == OutputChannel::Interest::states) follows_states_ = true;
  channels_.push_back(std::make_unique<OutputChannel>(std::move(name), interest, limit));
  return *channels_.back();
}

void OutputFeed::publish(const std::vector<OutputNotice>& notices) {
  if (notices.empty()) return;
  for (const auto& channel : channels_) channel->put(notices);
}

}  // namespace kelpwarden
