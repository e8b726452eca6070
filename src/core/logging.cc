#include "core/logging.h"

#include <spdlog/pattern_formatter.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>

#include "core/line_batch_sink.h"
#include "core/text_escape.h"

namespace kelpwarden {
namespace {

class LevelNameFlag final : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&,
              spdlog::memory_buf_t& dest) override {
    const std::string_view name = level_name(msg.level);
    dest.append(name.data(), name.data() + name.size());
  }

  std::unique_ptr<custom_flag_formatter> clone() const override {
    return std::make_unique<LevelNameFlag>();
  }

 private:
  static std::string_view level_name(spdlog::level::level_enum level) {
    switch (level) {
      case spdlog::level::trace:
      case spdlog::level::debug:
        return "DEBUG";
      case spdlog::level::info:
        return "INFO";
      case spdlog::level::warn:
        return "WARNING";
      case spdlog::level::err:
        return "ERROR";
      default:
        return "CRITICAL";
    }
  }
};

// The message, with every control character written as an escape (core/text_escape.h): names,
// values and replies that come from outside end up in messages, and a line end or a terminal
// escape in them must not forge a log line or drive the operator's terminal. The backslash is
// escaped too, so that a name holding the two characters \n cannot pass for a line feed, and so
// are bytes that are not UTF-8.
class EscapedMessageFlag final : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&,
              spdlog::memory_buf_t& dest) override {
    append_escaped_text_to(dest, std::string_view(msg.payload.data(), msg.payload.size()));
  }

  std::unique_ptr<custom_flag_formatter> clone() const override {
    return std::make_unique<EscapedMessageFlag>();
  }
};

}  // namespace

Logger make_logger(bool debug, std::shared_ptr<spdlog::sinks::sink> sink) {
  if (!sink) sink = std::make_shared<LineBatchSink>(STDERR_FILENO);
  auto formatter = std::make_unique<spdlog::pattern_formatter>(spdlog::pattern_time_type::local);
  formatter->add_flag<LevelNameFlag>('*').add_flag<EscapedMessageFlag>('&').set_pattern(
      "%Y-%m-%d %H:%M:%S,%e [%*] %n - %&");
  sink->set_formatter(std::move(formatter));
  auto logger = std::make_shared<spdlog::logger>(kLoggerName, std::move(sink));
  const auto threshold = debug ? spdlog::level::debug : spdlog::level::info;
  logger->set_level(threshold);
  logger->flush_on(spdlog::level::trace);
  return logger;
}

bool debug_requested_by_environment() {
  const char* value = std::getenv("DEBUG");
  return value != nullptr && *value != '\0';
}

long current_thread_id() {
  return static_cast<long>(::syscall(SYS_gettid));
}

}  // namespace kelpwarden
