#pragma once

#include <spdlog/logger.h>
#include <spdlog/sinks/sink.h>

#include <cstddef>
#include <memory>

namespace kelpwarden {

using Logger = std::shared_ptr<spdlog::logger>;

inline constexpr const char* kLoggerName = "kelpwarden";
inline constexpr std::size_t kMaxLogMessageBytes = 8192;

// The daemon's logger "kelpwarden": whole lines of the form
// "YYYY-MM-DD HH:MM:SS,mmm [LEVEL] kelpwarden - message" in local time, with the level names
// DEBUG, INFO, WARNING and ERROR. Control characters in a message are written as escapes (\n,
// \x1b, \u009b), so that no value can end a line or reach the terminal raw. A message longer than
// kMaxLogMessageBytes shows its first bytes and "... (N bytes more)". Writes to standard
// error unless another sink is given (tests), there through a LineBatchSink, whose lines a
// LogLineBatch can gather into one write.
// The returned logger is safe for concurrent use; each message is written as one whole line.
Logger make_logger(bool debug, std::shared_ptr<spdlog::sinks::sink> sink = nullptr);

// True when the environment variable DEBUG is set to a non-empty value.
bool debug_requested_by_environment();

// The kernel's identifier of the calling thread, as thread start lines show it.
long current_thread_id();

}  // namespace kelpwarden
