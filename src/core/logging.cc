#include "core/logging.h"

#include <spdlog/pattern_formatter.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>

#include "core/line_batch_sink.h"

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

// The message, with every control character written as an escape: names, values and replies that
// come from outside end up in messages, and a line end or a terminal escape in them must not
// forge a log line or drive the operator's terminal.
class EscapedMessageFlag final : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&,
              spdlog::memory_buf_t& dest) override {
    const std::string_view whole(msg.payload.data(), msg.payload.size());
    const std::string_view text = whole.substr(0, shown_length(whole));
    static constexpr char kHex[] = "0123456789abcdef";
    for (std::size_t i = 0; i < text.size(); ++i) {
      const auto byte = static_cast<unsigned char>(text[i]);
      const char* named = byte == '\n'   ? "\\n"
                          : byte == '\r' ? "\\r"
                          : byte == '\t' ? "\\t"
                                         : nullptr;
      if (named != nullptr) {
        dest.append(named, named + 2);
      } else if (byte < 0x20 || byte == 0x7f) {
        const char escaped[] = {'\\', 'x', kHex[byte >> 4], kHex[byte & 0xf]};
        dest.append(escaped, escaped + 4);
      } else if (byte == 0xc2 && i + 1 < text.size() &&
                 static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                 static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
        // A C1 control (U+0080 to U+009F), such as the one-character CSI.
        const auto code = static_cast<unsigned char>(text[++i]);
        const char escaped[] = {'\\', 'u', '0', '0', kHex[code >> 4], kHex[code & 0xf]};
        dest.append(escaped, escaped + 6);
      } else {
        dest.push_back(static_cast<char>(byte));
      }
    }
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
