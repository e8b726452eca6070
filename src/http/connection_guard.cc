/*
 * Tracks each connection through its waiting, answering and sending phases and shuts the socket of
 * one that is too slow or has to make room. The server's threads report each step of a connection,
 * while the reaper thread looks for missed deadlines; both work on one table of entries under one
 * mutex. Shutting a socket only marks its entry, which stays in the table until the server reports
 * the connection closed.
 */
#include "http/connection_guard.h"

#include <sys/socket.h>

#include <utility>

namespace kelpwarden {
namespace {

// How often deadlines are checked, and how often shut connections are reported at most.
constexpr std::chrono::milliseconds kReapEvery{200};
constexpr std::chrono::seconds kReportEvery{60};

}  // namespace

ConnectionGuard::ConnectionGuard(Limits limits, Report report)
    : limits_(limits), report_(std::move(report)), reaper_([this] { reap(); }) {}

ConnectionGuard::~ConnectionGuard() {
  {
    // Set under the lock, so the reaper cannot test the flag, miss the change and then go to sleep
    // without the wake-up.
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  reaper_.join();
}

// The caller must hold mutex_. The flag keeps a connection from being shut, and counted, twice.
void ConnectionGuard::shut(Entry& entry) {
  if (entry.shut) return;
  entry.shut = true;
  // The server still owns the socket (closed() has not run: we hold the lock it takes), so this
  // cannot reach a socket of someone else; the server sees the end and closes it itself.
  ::shutdown(entry.socket, SHUT_RDWR);
}

void ConnectionGuard::opened(const void* key, int socket) {
  std::lock_guard lock(mutex_);
  entries_[key] = Entry{socket, Phase::waiting, false, Clock::now()};
  std::size_t live = 0;
  // Shut entries are on their way out and do not count. With a soft limit of 48, the 49th live
  // connection is the first to push another one out.
  for (const auto& [other, entry] : entries_) live += entry.shut ? 0 : 1;
  if (live <= limits_.soft_limit) return;
  Entry* chosen = nullptr;
  for (auto& [other, entry] : entries_) {
    // When all the others are being answered, nothing is chosen and the count stays above the soft
    // limit.
    if (other == key || entry.shut || entry.phase == Phase::answering) continue;
    if (chosen == nullptr) {
      chosen = &entry;
    } else if ((entry.phase == Phase::waiting) != (chosen->phase == Phase::waiting)) {
      if (entry.phase == Phase::waiting) chosen = &entry;  // slow requests before slow readers
    } else if (entry.since < chosen->since) {
      chosen = &entry;
    }
  }
  if (chosen != nullptr) {
    shut(*chosen);
    ++made_room_;
  }
}

void ConnectionGuard::answering(const void* key) {
  std::lock_guard lock(mutex_);
  const auto entry = entries_.find(key);
  if (entry == entries_.end()) return;
  entry->second.phase = Phase::answering;
  entry->second.since = Clock::now();
}

void ConnectionGuard::sending(const void* key) {
  std::lock_guard lock(mutex_);
  const auto entry = entries_.find(key);
  // `since` is left alone, because the answer's deadline runs from answering(): of 30 s, an answer
  // that took 4 s to make leaves the client 26 s.
  if (entry != entries_.end()) entry->second.phase = Phase::sending;
}

void ConnectionGuard::answered(const void* key) {
  std::lock_guard lock(mutex_);
  const auto entry = entries_.find(key);
  if (entry == entries_.end()) return;
  entry->second.phase = Phase::waiting;
  entry->second.since = Clock::now();
}

void ConnectionGuard::closed(const void* key) {
  std::lock_guard lock(mutex_);
  entries_.erase(key);
}

std::size_t ConnectionGuard::open_connections() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

void ConnectionGuard::reap() {
  Clock::time_point last_report = Clock::now() - kReportEvery;  // the first at once
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    // A deadline is noticed up to about 200 ms late; stopping ends the wait early.
    wake_.wait_for(lock, kReapEvery, [this] { return stopping_; });
    const Clock::time_point now = Clock::now();
    for (auto& [key, entry] : entries_) {
      const auto deadline =
          entry.phase == Phase::waiting ? limits_.request_deadline : limits_.answer_deadline;
      if (!entry.shut && now - entry.since > deadline) {
        shut(entry);
        ++late_;
      }
    }
    if ((made_room_ != 0 || late_ != 0) && now - last_report >= kReportEvery) {
      const std::size_t made_room = std::exchange(made_room_, 0);
      const std::size_t late = std::exchange(late_, 0);
      last_report = now;
      // The counts are taken and zeroed under the lock, but the callback runs without it, so a
      // slow report does not hold up the server's threads. What is counted meanwhile goes into the
      // next report.
      lock.unlock();
      if (report_) report_(made_room, late);
      lock.lock();
    }
  }
}

}  // namespace kelpwarden
