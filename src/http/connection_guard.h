#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <thread>
#include <unordered_map>

namespace kelpwarden {

// Keeps slow and idle clients from holding the endpoint's connections. Every connection has a
// deadline for its whole request, however the bytes trickle in (the TLS handshake and the headers
// alike), and one for its answer, from the moment its request arrived until the client has taken
// the answer; a connection past its deadline is shut down. When more than `soft_limit`
// connections are open, each new connection shuts down one that is not being answered at that
// moment: the one that has waited longest for its request, or else the one that has taken
// longest to read its answer. So a newcomer always finds room: the slots above the soft limit are
// the reserve that keeps health probes and scrapes answered while slow clients come and go.
// Connections are known by an opaque key and their socket; shutting a socket down makes the
// server close the connection on its own thread. A reaper thread of its own checks the deadlines;
// it is stopped and joined when the guard is destroyed. Thread-safe.
class ConnectionGuard {
 public:
  struct Limits {
    std::size_t soft_limit = 48;
    std::chrono::milliseconds request_deadline{5000};
    std::chrono::milliseconds answer_deadline{30000};
  };
  // From time to time (at most once a minute), how many connections were shut down for making
  // room and for missing their deadline since the last call; called on the reaper thread.
  using Report = std::function<void(std::size_t made_room, std::size_t late)>;

  ConnectionGuard(Limits limits, Report report);
  ~ConnectionGuard();
  ConnectionGuard(const ConnectionGuard&) = delete;
  ConnectionGuard& operator=(const ConnectionGuard&) = delete;

  // A connection was accepted; its request deadline starts now.
  void opened(const void* key, int socket);
  // Its request has arrived whole: the answer deadline starts.
  void answering(const void* key);
  // Its answer is made and queued; the client has yet to take it.
  void sending(const void* key);
  // Its answer is out; a kept-alive connection waits for its next request, under a new deadline.
  void answered(const void* key);
  // The server is closing it; its socket is not touched after this returns.
  void closed(const void* key);

  std::size_t open_connections() const;

 private:
  using Clock = std::chrono::steady_clock;
  enum class Phase { waiting, answering, sending };
  struct Entry {
    int socket = -1;
    Phase phase = Phase::waiting;
    bool shut = false;
    Clock::time_point since;  // of the request deadline while waiting, else of the answer's
  };
  void reap();
  void shut(Entry& entry);

  const Limits limits_;
  Report report_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::unordered_map<const void*, Entry> entries_;
  std::size_t made_room_ = 0;
  std::size_t late_ = 0;
  std::thread reaper_;  // last: starts once everything above is ready
};

}  // namespace kelpwarden
