/*
 * Sorts the HTTP server's messages into debug lines about clients and rate-limited warnings about
 * the rest. The window, its count and the number left out change under one mutex; client messages
 * return before it and use up none of the allowance.
 */
#include "http/server_log.h"

#include <chrono>

namespace kelpwarden {
namespace {

bool about_a_client(const std::string& line) {
  // "onnection" lacks its first letter so that both "Connection" and "connection" match; find() is
  // case-sensitive.
  for (const char* part : {"closed by remote", "onnection socket is closed", "reset by peer",
                           "timed out", "handshake", "TLS", "Broken pipe", "incomplete request"}) {
    if (line.find(part) != std::string::npos) return true;
  }
  return false;
}

// Seconds on a clock that does not jump when the system time is set.
double steady_now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

}  // namespace

ServerLog::ServerLog(Logger logger, std::function<double()> clock)
    : logger_(std::move(logger)), clock_(clock ? std::move(clock) : steady_now) {}

void ServerLog::message(std::string line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  if (about_a_client(line)) {
    logger_->debug("HTTP endpoint: {}", line);
    return;
  }
  std::lock_guard lock(mutex_);
  const double now = clock_();
  // A window opens with the first warning after the old one ran out; the far negative start value
  // makes the very first warning open one.
  if (now - window_start_ >= 60) {
    window_start_ = now;
    in_window_ = 0;
  }
  if (in_window_ >= kPerMinute) {
    // Not reset with the window: after five warnings and seven left out, the next warning let
    // through tells of 7.
    ++left_out_;
    return;
  }
  ++in_window_;
  if (left_out_ > 0) {
    logger_->warn("HTTP endpoint: {} (and {} more messages of the HTTP server left out before)",
                  line, left_out_);
    left_out_ = 0;
  } else {
    logger_->warn("HTTP endpoint: {}", line);
  }
}

}  // namespace kelpwarden
