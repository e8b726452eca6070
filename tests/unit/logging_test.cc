/*
 * Tests the daemon's logger through string streams: its text and JSON line formats, the debug
 * threshold and the environment variable behind it, and what is done to messages that are hostile
 * or very long. Most tests build a logger over a stream sink, log a few lines and parse the
 * resulting text. The helpers return either the whole output at every level or the message of a
 * single line.
 */
#include "core/logging.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <algorithm>
#include <regex>
#include <sstream>

#include "core/alert_log.h"

namespace kelpwarden {
namespace {

// Returning the text right after the last call relies on the sink having passed each line to the
// stream by then.
std::string log_at_every_level(bool debug) {
  std::ostringstream out;
  auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(out);
  Logger logger = make_logger(debug, sink);
  logger->debug("d {}", 1);
  logger->info("i");
  logger->warn("w");
  logger->error("e");
  return out.str();
}

TEST(LoggingTest, WritesWholeLinesInTheDaemonFormat) {
  const std::string text = log_at_every_level(true);
  // Group 1 is the time with milliseconds after a comma, group 2 the level and group 3 the
  // message, which is why the loop reads match[2] and match[3].
  const std::regex line(
      R"((\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2},\d{3}) \[(DEBUG|INFO|WARNING|ERROR)\] kelpwarden - (.*))");
  std::istringstream lines(text);
  std::vector<std::string> levels, messages;
  for (std::string entry; std::getline(lines, entry);) {
    std::smatch match;
    ASSERT_TRUE(std::regex_match(entry, match, line)) << entry;
    levels.push_back(match[2]);
    messages.push_back(match[3]);
  }
  EXPECT_EQ(levels, (std::vector<std::string>{"DEBUG", "INFO", "WARNING", "ERROR"}));
  EXPECT_EQ(messages, (std::vector<std::string>{"d 1", "i", "w", "e"}));
}

TEST(LoggingTest, TheJsonFormatWritesAnObjectPerLineWithTheAlertsFields) {
  std::ostringstream out;
  auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(out);
  Logger logger = make_logger(false, sink, LogFormat::json);
  // JSON escapes the quotes and the line break itself, so the message stays on one output line and
  // parses back unchanged; the text format's own escapes must not be applied on top.
  logger->warn("a \"quoted\" line\nwith a break");
  // The braces hold rule, host, object, rc and reason in that order, as the checks on parsed[1]
  // show.
  log_alert(logger, {"metricquery:cpu", "web01", "3", 2, "inside the window"}, "CPU is 97%");
  logger->info("after the alert");
  std::istringstream lines(out.str());
  std::vector<nlohmann::json> parsed;
  for (std::string entry; std::getline(lines, entry);)
    parsed.push_back(nlohmann::json::parse(entry));
  ASSERT_EQ(parsed.size(), 3u) << out.str();
  EXPECT_EQ(parsed[0]["level"], "WARNING");
  EXPECT_EQ(parsed[0]["logger"], "kelpwarden");
  EXPECT_EQ(parsed[0]["message"], "a \"quoted\" line\nwith a break");
  // This works because the line is logged from the test's own thread.
  EXPECT_EQ(parsed[0]["thread"], current_thread_id());
  EXPECT_TRUE(
      std::regex_match(parsed[0]["time"].get<std::string>(),
                       std::regex(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{3}[+-]\d{2}:\d{2})")))
      << parsed[0]["time"];
  EXPECT_FALSE(parsed[0].contains("rule"));
  // The alert's line keeps the text form's words and gains its fields.
  EXPECT_EQ(parsed[1]["message"], "Alert:  web01 3 CPU is 97%");
  EXPECT_EQ(parsed[1]["rule"], "metricquery:cpu");
  EXPECT_EQ(parsed[1]["host"], "web01");
  EXPECT_EQ(parsed[1]["object"], "3");
  EXPECT_EQ(parsed[1]["rc"], 2);
  EXPECT_EQ(parsed[1]["reason"], "inside the window");
  // The alert's fields belong to its line only; if they were left set after the call, this later
  // line would carry them too.
  EXPECT_FALSE(parsed[2].contains("rule"));
}

TEST(LoggingTest, TheTextFormatOfAnAlertIsTheLineItAlwaysWas) {
  std::ostringstream out;
  Logger logger = make_logger(false, std::make_shared<spdlog::sinks::ostream_sink_mt>(out));
  log_alert(logger, {"metricquery:cpu", "web01", "3", 2, "inside the window"}, "CPU is 97%");
  // The text form shows host, object and message but leaves out rule, rc and reason.
  EXPECT_NE(out.str().find("[INFO] kelpwarden - Alert:  web01 3 CPU is 97%\n"), std::string::npos)
      << out.str();
}

TEST(LoggingTest, InfoThresholdDropsDebugLines) {
  const std::string text = log_at_every_level(false);
  EXPECT_EQ(text.find("[DEBUG]"), std::string::npos);
  EXPECT_NE(text.find("[INFO] kelpwarden - i"), std::string::npos);
}

TEST(LoggingTest, TimestampIsLocalTime) {
  std::ostringstream out;
  Logger logger = make_logger(false, std::make_shared<spdlog::sinks::ostream_sink_mt>(out));
  auto minute = [](std::time_t when) {
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M", std::localtime(&when));
    return std::string(text);
  };
  const std::string before = minute(std::time(nullptr));
  logger->info("now");
  const std::string after = minute(std::time(nullptr));
  // The first 16 characters are the date and time down to the minute, such as 2026-12-16 00:00.
  const std::string logged = out.str().substr(0, 16);
  // The minute may change between the two readings, so either one is accepted; comparing with a
  // single reading would fail now and then.
  EXPECT_TRUE(logged == before || logged == after) << logged;
}

struct DebugCase {
  const char* value;  // nullptr: unset
  bool debug;
};

TEST(LoggingTest, DebugVariableSelectsTheThreshold) {
  // An empty value counts as unset, while any of the other values tried turns debugging on, 0
  // included: the text is not read as a number or a yes or no.
  const DebugCase cases[] = {{nullptr, false}, {"", false}, {"0", true}, {"yes", true}};
  for (const DebugCase& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    if (c.value) {
      setenv("DEBUG", c.value, 1);
    } else {
      unsetenv("DEBUG");
    }
    EXPECT_EQ(debug_requested_by_environment(), c.debug);
  }
  // The environment belongs to the whole process, so the variable is removed again to keep it from
  // later tests.
  unsetenv("DEBUG");
}

// Names and values from monitored hosts reach log lines; they must not be able to end a line or
// send escapes to the terminal that shows the log.
TEST(LoggingTest, ControlCharactersInMessagesAreEscaped) {
  std::ostringstream out;
  const Logger logger = make_logger(false, std::make_shared<spdlog::sinks::ostream_sink_mt>(out));
  // The text after the line break imitates a complete log entry. Written raw, it would pass for a
  // line of the daemon's own.
  logger->info(
      "Tracking new resource {}",
      std::string(
          "web01\n2026-12-16 00:00:00,000 [ERROR] kelpwarden - FORGED LINE\r\t\x1b[31m\x7f"));
  // The bytes c2 9b are U+009B, a one-character form of the terminal's escape sequence start. The
  // literal is split after them because the 2 that follows would otherwise be read as another hex
  // digit.
  logger->info(
      "csi \xc2\x9b"
      "2J and text that stays: caf\xc3\xa9 \\ done");
  const std::string text = out.str();
  // Two calls, two line ends: no break from inside a message got through.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2) << text;
  EXPECT_NE(text.find("Tracking new resource web01\\n2026-12-16 00:00:00,000 [ERROR] kelpwarden - "
                      "FORGED LINE\\r\\t\\x1b[31m\\x7f\n"),
            std::string::npos)
      << text;
  // The backslash is escaped too, so that the escapes above are the only ones a line holds.
  EXPECT_NE(text.find("csi \\u009b2J and text that stays: caf\xc3\xa9 \\\\ done\n"),
            std::string::npos)
      << text;
}

// The message of one line, as the logger writes it.
std::string logged_message(const std::string& message) {
  std::ostringstream out;
  const Logger logger = make_logger(false, std::make_shared<spdlog::sinks::ostream_sink_mt>(out));
  logger->info("{}", message);
  std::string line = out.str();
  const std::size_t start = line.find(" - ");
  EXPECT_NE(start, std::string::npos) << line;
  EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1);
  // Three characters are skipped for the separator and one is dropped for the line end, hence size
  // - start - 4. The first separator is the right one because the time and level before it contain
  // none.
  return line.substr(start + 3, line.size() - start - 4);
}

TEST(LoggingTest, LongMessagesAreCutWithTheBytesLeftOut) {
  // Expected texts are built from the constant, so the cases follow it if the limit changes.
  const std::size_t limit = kMaxLogMessageBytes;
  struct Case {
    const char* name;
    std::string message;
    std::string expected;
  };
  // One byte short of the limit, so that the two-byte character added in the last case starts
  // inside the limit and ends beyond it. The cut then falls before it, and its 2 bytes plus the 4
  // of tail make the 6 reported.
  const std::string fill(limit - 1, 'a');
  const std::vector<Case> cases{
      {"at the limit", std::string(limit, 'a'), std::string(limit, 'a')},
      {"one byte over", std::string(limit + 1, 'a'),
       std::string(limit, 'a') + " ... (1 bytes more)"},
      {"ten megabytes", std::string(10'000'000, 'x'),
       std::string(limit, 'x') + " ... (" + std::to_string(10'000'000 - limit) + " bytes more)"},
      // A two-byte character across the limit is left out whole, never split.
      {"character across the limit", fill + "\xc3\xa9" + "tail", fill + " ... (6 bytes more)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(logged_message(c.message), c.expected);
  }
}

}  // namespace
}  // namespace kelpwarden
