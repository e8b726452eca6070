#pragma once

#include <functional>
#include <mutex>
#include <string>

#include "core/logging.h"

namespace kelpwarden {

// The HTTP server library's own messages, in the daemon's log. Those about a client's connection
// (closed early, reset, a failed handshake) are what any client can cause at will: DEBUG. The
// others are WARNINGs, at most a few a minute; the rest of a minute is counted and the count told
// with the next one let through. Thread-safe.
class ServerLog {
 public:
  static constexpr int kPerMinute = 5;
  explicit ServerLog(Logger logger, std::function<double()> clock = {});
  void message(std::string line);

 private:
  Logger logger_;
  std::function<double()> clock_;
  std::mutex mutex_;
  double window_start_ = -1e18;
  int in_window_ = 0;
  long left_out_ = 0;
};

}  // namespace kelpwarden
