#pragma once

#include <spdlog/sinks/base_sink.h>

#include <cstddef>
#include <mutex>
#include <string>

#include "core/logging.h"

namespace kelpwarden {

// A log sink that writes whole lines to a file descriptor (the daemon's standard error): each line
// at once, except the info and debug lines of a thread inside a LogLineBatch, which are held and
// written together when the batch ends, so that the many lines of one page of a result cost one
// write instead of one each. A warning or an error is written at once, after the lines held
// before it on its thread. Does not own the descriptor; write errors are ignored, as a log has
// nowhere to report them.
class LineBatchSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  explicit LineBatchSink(int fd);

  // Held text beyond this is written without waiting for the batch's end.
  static constexpr std::size_t kHeldBytes = 64 * 1024;

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override;
  void flush_() override {}

 private:
  friend class LogLineBatch;
  void write_held(std::string& held);
  void write_all(const char* data, std::size_t size);

  const int fd_;  // immutable
};

// While one exists on a thread, that thread's info and debug lines to the logger's LineBatchSink
// (if it has one) are held and written when it ends (the outermost one, where batches nest). Keeps
// the logger, and so its sink, alive until then. Used on one thread.
class LogLineBatch {
 public:
  explicit LogLineBatch(Logger logger);
  ~LogLineBatch();
  LogLineBatch(const LogLineBatch&) = delete;
  LogLineBatch& operator=(const LogLineBatch&) = delete;

  // Writes the lines held so far now.
  void write_held();

 private:
  Logger logger_;
};

}  // namespace kelpwarden
