/*
 * Hands published notices to one queue per output. put appends under the channel's lock and marks
 * entries superseded instead of erasing them from the middle; take_all moves out the unmarked ones
 * and empties the queue. Positions are kept as running indexes, which first_index_ converts into
 * places in the deque.
 */
#include "core/output_feed.h"

namespace kelpwarden {

namespace {

std::string object_key(const OutputNotice& notice) {
  std::string key = notice.rule;
  // A zero byte between the parts keeps rule `ab` with host `c` apart from rule `a` with host
  // `bc`.
  key.push_back('\0');
  key += notice.result.alert_hostname;
  key.push_back('\0');
  key += notice.result.alert_object;
  return key;
}

}  // namespace

void OutputChannel::put(const std::vector<OutputNotice>& notices) {
  bool added = false;
  long long dropped = 0;
  {
    std::lock_guard lock(mutex_);
    for (const OutputNotice& notice : notices) {
      if (!wants(notice)) continue;
      added = true;
      // first_index_ rises with each entry removed, so the indexes in firing_at_ stay right: with
      // first_index_ at 3, index 5 is notices_[2].
      while (!notices_.empty() && notices_.front().superseded) {
        notices_.pop_front();
        ++first_index_;
      }
      const bool resend = interest_ == Interest::states && notice.firing;
      if (resend) {
        const std::string key = object_key(notice);
        // Full: a newer firing notice replaces the older one of its object, and takes no other's
        // room.
        if (auto older = firing_at_.find(key); older != firing_at_.end() && waiting_ >= limit_) {
          notices_[older->second - first_index_].superseded = true;
          --waiting_;
        }
        firing_at_[key] = first_index_ + notices_.size();
      } else if (waiting_ >= limit_) {
        // Full: the oldest notice that is not a firing one goes.
        for (Waiting& waiting : notices_) {
          if (waiting.superseded || (interest_ == Interest::states && waiting.notice.firing)) {
            continue;
          }
          // Marked, not erased, since erasing would shift the firing notices behind it. When the
          // loop finds nothing to drop, the new notice still goes in, past the limit.
          waiting.superseded = true;
          --waiting_;
          ++dropped;
          break;
        }
      }
      notices_.push_back({notice, false});
      ++waiting_;
    }
  }
  if (dropped > 0) counters.dropped += dropped;
  if (added) not_empty_.notify_one();
}

std::vector<OutputNotice> OutputChannel::take_all(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  if (notices_.empty() && timeout > std::chrono::milliseconds::zero()) {
    // The predicate is checked again after each wake-up, so a spurious one goes on waiting until
    // the timeout.
    not_empty_.wait_for(lock, timeout, [this] { return !notices_.empty(); });
  }
  std::vector<OutputNotice> taken;
  taken.reserve(notices_.size());
  for (Waiting& waiting : notices_) {
    if (!waiting.superseded) taken.push_back(std::move(waiting.notice));
  }
  first_index_ += notices_.size();
  notices_.clear();
  firing_at_.clear();
  waiting_ = 0;
  return taken;
}

std::size_t OutputChannel::size() const {
  std::lock_guard lock(mutex_);
  return waiting_;
}

OutputChannel& OutputFeed::add(std::string name, OutputChannel::Interest interest,
                               std::size_t limit) {
  if (interest == OutputChannel::Interest::states) follows_states_ = true;
  channels_.push_back(std::make_unique<OutputChannel>(std::move(name), interest, limit));
  // The channel lives on the heap, so the reference stays good when channels_ grows.
  return *channels_.back();
}

void OutputFeed::publish(const std::vector<OutputNotice>& notices) {
  if (notices.empty()) return;
  for (const auto& channel : channels_) channel->put(notices);
}

}  // namespace kelpwarden
