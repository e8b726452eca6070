/*
 * Tests a log sink that holds back one thread's lines while a batch is open and writes them in
 * order later. Each test with that sink points it at a scratch file and reads the file back
 * between log calls, so it sees what has been written at that moment. What brings held lines out
 * is a warning or error, an explicit call, a large amount of text or the end of the outermost
 * batch.
 */
#include "core/line_batch_sink.h"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace kelpwarden {
namespace {

// A scratch file as the sink's descriptor, and the messages of the lines written to it so far.
class WrittenFile {
 public:
  WrittenFile() {
    // A writable array is needed because mkstemp puts the chosen name in place of the X
    // characters.
    char name[] = "/tmp/kelpwarden-lines-XXXXXX";
    fd_ = ::mkstemp(name);
    path_ = name;
  }
  ~WrittenFile() {
    ::close(fd_);
    ::unlink(path_.c_str());
  }
  int fd() const { return fd_; }

  std::vector<std::string> messages() const {
    // Opening the path anew reads from the start each time and leaves the write position of the
    // sink's descriptor alone.
    std::ifstream in(path_);
    std::vector<std::string> found;
    for (std::string line; std::getline(in, line);) {
      const std::size_t at = line.find("] kelpwarden - ");
      // The marker is 15 characters long, so at + 15 is where the message begins. A line without
      // it is kept under a label, so that a torn write shows up in the comparison.
      found.push_back(at == std::string::npos ? "not a whole line: " + line : line.substr(at + 15));
    }
    return found;
  }

 private:
  int fd_ = -1;
  std::string path_;
};

using Messages = std::vector<std::string>;

TEST(LineBatchSinkTest, ABatchHoldsInfoLinesUntilItEndsAndAWarningTakesThemOutWithIt) {
  WrittenFile file;
  Logger logger = make_logger(false, std::make_shared<LineBatchSink>(file.fd()));
  logger->info("before");
  EXPECT_EQ(file.messages(), Messages{"before"});
  {
    LogLineBatch batch(logger);
    logger->info("one");
    logger->debug("below the threshold");
    logger->info("two");
    EXPECT_EQ(file.messages(), Messages{"before"});
    logger->warn("three");
    // The warning goes out behind the lines held before it, so the file keeps the order of the
    // calls.
    EXPECT_EQ(file.messages(), (Messages{"before", "one", "two", "three"}));
    logger->info("four");
    {
      LogLineBatch inner(logger);
      logger->info("five");
    }
    // The file still has before, one, two and three; four and five are held although the inner
    // batch has ended.
    EXPECT_EQ(file.messages().size(), 4u) << "only the outermost batch writes at its end";
    batch.write_held();
    EXPECT_EQ(file.messages(), (Messages{"before", "one", "two", "three", "four", "five"}));
    logger->error("six");
    // The error has just emptied the batch, so this line is held afresh and appears only when the
    // scope closes.
    logger->info("seven");
  }
  EXPECT_EQ(file.messages(),
            (Messages{"before", "one", "two", "three", "four", "five", "six", "seven"}));
  logger->info("after");
  EXPECT_EQ(file.messages().back(), "after");
}

TEST(LineBatchSinkTest, OtherThreadsWriteAtOnceDuringABatch) {
  WrittenFile file;
  Logger logger = make_logger(false, std::make_shared<LineBatchSink>(file.fd()));
  {
    LogLineBatch batch(logger);
    logger->info("held");
    // Joining before the check makes sure that the other thread's line has been logged while this
    // batch is still open.
    std::thread([&logger] { logger->info("from another thread"); }).join();
    EXPECT_EQ(file.messages(), Messages{"from another thread"});
  }
  EXPECT_EQ(file.messages(), (Messages{"from another thread", "held"}));
}

TEST(LineBatchSinkTest, ALongBatchIsWrittenAsItFillsInWholeLines) {
  WrittenFile file;
  Logger logger = make_logger(false, std::make_shared<LineBatchSink>(file.fd()));
  const std::string filler(200, 'x');
  constexpr int kLines = 1000;  // about 250 KB
  {
    LogLineBatch batch(logger);
    for (int i = 0; i < kLines; ++i) logger->info("{} {}", i, filler);
    const std::size_t written = file.messages().size();
    // Some lines, but not all, must be out before the batch ends: held text is bounded, and the
    // rest waits for the end.
    EXPECT_GT(written, 0u);
    EXPECT_LT(written, static_cast<std::size_t>(kLines));
  }
  const Messages messages = file.messages();
  ASSERT_EQ(messages.size(), static_cast<std::size_t>(kLines));
  for (int i = 0; i < kLines; ++i) EXPECT_EQ(messages[i], std::to_string(i) + " " + filler);
}

// Opening a batch on a logger with another kind of sink has to be harmless and change nothing.
TEST(LineBatchSinkTest, ALoggerWithoutSuchASinkIsNotHeldBack) {
  std::ostringstream out;
  Logger logger = make_logger(false, std::make_shared<spdlog::sinks::ostream_sink_mt>(out));
  LogLineBatch batch(logger);
  logger->info("at once");
  EXPECT_NE(out.str().find("at once"), std::string::npos);
}

}  // namespace
}  // namespace kelpwarden
