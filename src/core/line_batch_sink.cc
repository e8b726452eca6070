#include "core/line_batch_sink.h"

#include <unistd.h>

#include <cerrno>

namespace kelpwarden {
namespace {

// The calling thread's batch: how deep it is nested, the sink of the outermost batch's logger and
// the lines held for it.
struct HeldLines {
  int depth = 0;
  std::string text;
  LineBatchSink* sink = nullptr;
};

thread_local HeldLines held_lines;

}  // namespace

LineBatchSink::LineBatchSink(int fd) : fd_(fd) {}

void LineBatchSink::sink_it_(const spdlog::details::log_msg& msg) {
  spdlog::memory_buf_t line;
  formatter_->format(msg, line);
  HeldLines& held = held_lines;
  if (held.depth == 0 || held.sink != this) {
    write_all(line.data(), line.size());
    return;
  }
  held.text.append(line.data(), line.size());
  // A warning or an error goes out at once, after what was held before it, in the same write.
  if (msg.level >= spdlog::level::warn || held.text.size() >= kHeldBytes) {
    write_all(held.text.data(), held.text.size());
    held.text.clear();
  }
}

void LineBatchSink::write_held(std::string& held) {
  const std::lock_guard<std::mutex> lock(mutex_);
  write_all(held.data(), held.size());
  held.clear();
}

void LineBatchSink::write_all(const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t written = ::write(fd_, data, size);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return;
    data += written;
    size -= static_cast<std::size_t>(written);
  }
}

LogLineBatch::LogLineBatch(Logger logger) : logger_(std::move(logger)) {
  HeldLines& held = held_lines;
  if (held.depth++ > 0) return;
  for (const spdlog::sink_ptr& sink : logger_->sinks()) {
    if (auto* batching = dynamic_cast<LineBatchSink*>(sink.get())) {
      held.sink = batching;
      break;
    }
  }
}

LogLineBatch::~LogLineBatch() {
  HeldLines& held = held_lines;
  if (--held.depth > 0) return;
  write_held();
  held.sink = nullptr;
}

void LogLineBatch::write_held() {
  HeldLines& held = held_lines;
  if (held.sink != nullptr && !held.text.empty()) held.sink->write_held(held.text);
  held.text.clear();
}

}  // namespace kelpwarden
