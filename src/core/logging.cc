#include "core/logging.h"

#include <spdlog/pattern_formatter.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdlib>
#include <ctime>

#include "core/alert_log.h"
#include "core/line_batch_sink.h"
#include "core/text_escape.h"

namespace kelpwarden {
namespace {

std::string_view level_name(spdlog::level::level_enum level) {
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
    const std::string_view whole(msg.payload.data(), msg.payload.size());
    const std::string_view text = whole.substr(0, shown_length(whole));
    append_escaped_text_to(dest, text);
    if (text.size() < whole.size()) {
      const std::string more =
          " ... (" + std::to_string(whole.size() - text.size()) + " bytes more)";
      dest.append(more.data(), more.data() + more.size());
    }
  }

  std::unique_ptr<custom_flag_formatter> clone() const override {
    return std::make_unique<EscapedMessageFlag>();
  }

 private:
  // Outside text (a reply, a row, a comment) can be megabytes: a line shows its first bytes, cut
  // where no UTF-8 character is split.
  static std::size_t shown_length(std::string_view text) {
    if (text.size() <= kMaxLogMessageBytes) return text.size();
    std::size_t cut = kMaxLogMessageBytes;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xc0) == 0x80) --cut;
    return cut;
  }
};

// One JSON object per line, for log shippers.
class JsonLineFormatter final : public spdlog::formatter {
 public:
  void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override {
    const auto since_epoch = msg.time.time_since_epoch();
    const std::time_t seconds =
        std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
    const auto millis =
        std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count() % 1000;
    std::tm local{};
    ::localtime_r(&seconds, &local);
    char stamp[40];
    const std::size_t length = std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &local);
    char zone[8];
    std::strftime(zone, sizeof zone, "%z", &local);  // +0100: written +01:00
    const std::string zone_text = std::string(zone, 3) + ":" + std::string(zone + 3);
    nlohmann::ordered_json line{
        {"time", fmt::format("{}.{:03}{}", std::string_view(stamp, length), millis, zone_text)},
        {"level", level_name(msg.level)},
        {"logger", std::string_view(msg.logger_name.data(), msg.logger_name.size())},
        {"thread", msg.thread_id},
        {"message", std::string_view(msg.payload.data(), msg.payload.size())}};
    if (const AlertLogFields* alert = current_alert_log_fields()) {
      line["rule"] = alert->rule;
      line["host"] = alert->host;
      line["object"] = alert->object;
      line["rc"] = alert->rc;
      line["reason"] = alert->reason;
    }
    const std::string text = line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    dest.append(text.data(), text.data() + text.size());
    dest.push_back('\n');
  }

  std::unique_ptr<spdlog::formatter> clone() const override {
    return std::make_unique<JsonLineFormatter>();
  }
};

}  // namespace

std::optional<LogFormat> log_format_named(std::string_view name) {
  if (name == "text") return LogFormat::text;
  if (name == "json") return LogFormat::json;
  return std::nullopt;
}

Logger make_logger(bool debug, std::shared_ptr<spdlog::sinks::sink> sink, LogFormat format) {
  if (!sink) sink = std::make_shared<LineBatchSink>(STDERR_FILENO);
  if (format == LogFormat::json) {
    sink->set_formatter(std::make_unique<JsonLineFormatter>());
  } else {
    auto formatter = std::make_unique<spdlog::pattern_formatter>(spdlog::pattern_time_type::local);
    formatter->add_flag<LevelNameFlag>('*').add_flag<EscapedMessageFlag>('&').set_pattern(
        "%Y-%m-%d %H:%M:%S,%e [%*] %n - %&");
    sink->set_formatter(std::move(formatter));
  }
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
