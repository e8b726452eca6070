#pragma once

#include <spdlog/logger.h>
#include <spdlog/sinks/sink.h>

#include <cstddef>
#include <memory>
#include <optional>
#include <string_view>

namespace kelpwarden {

using Logger = std::shared_ptr<spdlog::logger>;

inline constexpr const char* kLoggerName = "kelpwarden";
inline constexpr std::size_t kMaxLogMessageBytes = 8192;

// The daemon's logger "kelpwarden": whole lines of the form
// "YYYY-MM-DD HH:MM:SS,mmm [LEVEL] kelpwarden - message" in local time, with the level names
// DEBUG, INFO, WARNING and ERROR. Control characters in a message are written as escapes (\n,
// \x1b, \u009b), and so are a backslash (\\) and bytes that are not UTF-8 (\xff), so that no
// value can end a line or reach the terminal raw, and none can pass for an escape. A message
// longer than kMaxLogMessageBytes shows its first bytes and "... (N bytes more)". Writes to
// standard error unless another sink is given (tests), there through a LineBatchSink, whose lines a
// LogLineBatch can gather into one write.
// The returned logger is safe for concurrent use; each message is written as one whole line.
// With LogFormat::json each line is instead one JSON object: "time" (ISO 8601, local time with its
// offset, milliseconds), "level", "logger", "thread", "message" (as the text line has it,
// unescaped: JSON escapes it), and for an "Alert:" line "rule", "host", "object", "rc" and
// "reason" (see core/alert_log.h).
enum class LogFormat { text, json };
Logger make_logger(bool debug, std::shared_ptr<spdlog::sinks::sink> sink = nullptr,
                   LogFormat format = LogFormat::text);

// "text" or "json" as a LogFormat; nothing for another word.
std::optional<LogFormat> log_format_named(std::string_view name);

// True when the environment variable DEBUG is set to a non-empty value.
bool debug_requested_by_environment();

// The kernel's identifier of the calling thread, as thread start lines show it.
long current_thread_id();

}  // namespace kelpwarden
