#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/records.h"

namespace kelpwarden {

// What the evaluation tells the outputs beside the packet server about one object, when there is
// something to tell: a packet is due, a problem is on (told each cycle while it lasts), or a
// problem has ended.
struct OutputNotice {
  std::string rule;       // the rule's key name; "kelpwarden" for the daemon's own alerts
  std::string rule_name;  // the rule's display name
  AlertResult result;     // host, object, rc, text, value, thresholds, evaluation time
  double since = 0;       // when the object's current state began (wall-clock seconds)
  int previous_rc = -1;   // the state before this row when it differs; -1: none or the same
  bool packet = false;    // a packet is due now (sent to the packet server when there is one)
  std::string reason;     // why the packet is due: first_sighting, window, recovery,
                          // silence_ended, no_data, or daemon for the daemon's own
  bool firing = false;    // a problem that has been told, or is past its window, and not silenced
  bool gone = false;      // the state was removed (expired, or its rule is gone)
};

// Whether a notice changes what a state-following output (Alertmanager) shows: a problem on, or
// one that ended or changed severity.
inline bool ends_or_fires(const OutputNotice& notice) {
  return notice.firing || notice.gone || notice.previous_rc > RC_NORMAL;
}

// What became of one output's notices. Every field is atomic.
// Alerts are counted as posted: for Alertmanager each alert of a post, for a webhook each document.
struct OutputCounters {
  std::atomic<long long> queued{0};   // alerts made of the notices taken
  std::atomic<long long> sent{0};     // alerts the peer accepted
  std::atomic<long long> retried{0};  // delivery attempts after a failed one
  std::atomic<long long> dropped{0};  // given up: channel or outbox full, or refused by the peer
  std::atomic<long long> held{0};     // waiting in the outbox now; at the end, left unsent
  std::atomic<bool> failing{false};   // its last delivery attempt failed
};

// One output's queue of notices: bounded, the oldest dropped (and counted) when full. For an
// output that follows states, a firing notice is a resend of what the object shows now: it is
// never dropped for room, and once the queue is full it replaces the older waiting firing notice
// of its object instead, so that past the limit at most one per object waits; the other notices
// then make room for each other.
// Safe for concurrent use without external synchronisation.
class OutputChannel {
 public:
  enum class Interest {
    packets,  // the notices that come with a packet (webhooks)
    states,   // notices that fire, end or change a problem (Alertmanager)
  };
  OutputChannel(std::string name, Interest interest, std::size_t limit)
      : name_(std::move(name)), interest_(interest), limit_(limit < 1 ? 1 : limit) {}

  const std::string& name() const { return name_; }
  Interest interest() const { return interest_; }
  bool wants(const OutputNotice& notice) const {
    return interest_ == Interest::packets ? notice.packet && !notice.gone : ends_or_fires(notice);
  }

  void put(const std::vector<OutputNotice>& notices);
  // Every notice waiting, oldest first; waits up to `timeout` for the first.
  std::vector<OutputNotice> take_all(std::chrono::milliseconds timeout);
  std::size_t size() const;

  OutputCounters counters;

 private:
  const std::string name_;
  const Interest interest_;
  const std::size_t limit_;
  struct Waiting {
    OutputNotice notice;
    bool superseded = false;  // a newer firing notice of its object came
  };
  mutable std::mutex mutex_;
  std::condition_variable not_empty_;
  // Guarded by mutex_: the notices, oldest first, superseded ones among them; the newest firing
  // one of each object (its index in notices_ counted from first_index_), and how many wait.
  std::deque<Waiting> notices_;
  std::unordered_map<std::string, std::size_t> firing_at_;
  std::size_t first_index_ = 0;
  std::size_t waiting_ = 0;
};

// The outputs beside the packet server and the way to them: the evaluation publishes notices,
// each output's channel keeps those it wants. Channels are added by the main thread before any
// other thread starts and are fixed from then on; publishing is safe from any thread.
class OutputFeed {
 public:
  OutputChannel& add(std::string name, OutputChannel::Interest interest, std::size_t limit);

  // Any output at all, and any that follows problems through every cycle: the evaluation makes
  // no notices when nobody reads them.
  bool active() const { return !channels_.empty(); }
  bool follows_states() const { return follows_states_; }

  void publish(const std::vector<OutputNotice>& notices);
  const std::vector<std::unique_ptr<OutputChannel>>& channels() const { return channels_; }

 private:
  std::vector<std::unique_ptr<OutputChannel>> channels_;  // fixed after start-up
  bool follows_states_ = false;                           // fixed after start-up
};

}  // namespace kelpwarden
