#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "bench/alert_replay.h"

namespace kelpwarden::bench {
namespace {

constexpr double kStart = 1'700'000'000;
constexpr double kCycle = 300;

// Samples one cycle apart from kStart.
std::vector<Sample> trace_of(const std::vector<double>& values) {
  std::vector<Sample> samples;
  for (std::size_t i = 0; i < values.size(); ++i) {
    samples.push_back({kStart + kCycle * static_cast<double>(i), values[i]});
  }
  return samples;
}

Figures run(const std::vector<double>& values, const nlohmann::json& policy,
            const std::vector<Window>& windows = {}) {
  return replay(trace_of(values), trace_rule(10, 20, 900, policy), kCycle, windows);
}

// Warning from the second sample: told at ages 1200 and 1500 (inside (D, 2D)), quiet at 1800,
// back to normal, then a warning of one cycle; afterwards five normal samples (a dip of 1200 s).
const std::vector<double> kFlap{5, 15, 15, 15, 15, 15, 15, 15, 5, 15, 5, 5, 5, 5, 5};

TEST(AlertQuality, DefaultsCountEveryKindOfPacketAndEpisode) {
  // The window starts at 1200 s: the episode began 900 s before it, its first packet 300 s after.
  const Figures f = run(kFlap, nlohmann::json::object(),
                        {{kStart + 1200, kStart + 3000}, {kStart + 90'000, kStart + 99'000}});
  EXPECT_EQ(f.first_sightings, 1);
  EXPECT_EQ(f.problems, 2);
  EXPECT_EQ(f.reminders, 0);
  EXPECT_EQ(f.recoveries, 1);
  EXPECT_EQ(f.unannounced_recoveries, 1);  // the warning of one cycle
  EXPECT_EQ(f.packets(), 5);
  EXPECT_EQ(f.episodes, 2);
  EXPECT_EQ(f.short_episodes, 1);
  EXPECT_DOUBLE_EQ(f.unannounced_minutes, 5);
  EXPECT_EQ(f.unannounced_long_stretches, 0);
  EXPECT_EQ(f.windows, 2);
  EXPECT_EQ(f.windows_caught, 1);
  EXPECT_DOUBLE_EQ(f.episode_delay_sum, -900);
  EXPECT_EQ(f.windows_told, 1);
  EXPECT_DOUBLE_EQ(f.packet_delay_sum, 300);
}

TEST(AlertQuality, RecoveryAfterHoldsShortDipsInOneEpisode) {
  // The dip at 2400 s and the one from 3000 s (900 s long at 3900 s, not more) keep the state;
  // the episode ends at 4200 s with the one recovery.
  const Figures f = run(kFlap, {{"recoveries", "after_alert"}, {"recovery_after_secs", 900}});
  EXPECT_EQ(f.first_sightings, 1);
  EXPECT_EQ(f.problems, 2);
  EXPECT_EQ(f.recoveries, 1);
  EXPECT_EQ(f.unannounced_recoveries, 0);
  EXPECT_EQ(f.episodes, 1);
  EXPECT_EQ(f.short_episodes, 0);
  // The second stretch above the warning level belongs to the announced episode.
  EXPECT_DOUBLE_EQ(f.unannounced_minutes, 0);
}

TEST(AlertQuality, AfterAlertDropsOnlyTheUnannouncedRecovery) {
  const Figures f = run(kFlap, {{"recoveries", "after_alert"}});
  EXPECT_EQ(f.packets(), 4);
  EXPECT_EQ(f.unannounced_recoveries, 0);
  EXPECT_EQ(f.episodes, 2);
  EXPECT_DOUBLE_EQ(f.unannounced_minutes, 5);
}

TEST(AlertQuality, RemindersOfALastingProblem) {
  // A warning from the first sample to age 5400 s: first sighting, two packets in the window,
  // reminders at ages 3600 and 5400 (2D + k x 1800), then the recovery.
  std::vector<double> values(19, 15);
  values.push_back(5);
  const Figures f = run(values, {{"recoveries", "after_alert"}, {"repeat_secs", 1800}});
  EXPECT_EQ(f.first_sightings, 1);
  EXPECT_EQ(f.problems, 2);
  EXPECT_EQ(f.reminders, 2);
  EXPECT_EQ(f.recoveries, 1);
  EXPECT_EQ(f.episodes, 1);
  EXPECT_DOUBLE_EQ(f.unannounced_minutes, 0);
}

TEST(AlertQuality, AnUnannouncedLongStretchCounts) {
  // Warning and critical taking turns: each change restarts the clock, so nothing is told.
  std::vector<double> values{5};
  for (int i = 0; i < 8; ++i) values.push_back(i % 3 == 2 ? 15 : 25);
  values.push_back(5);
  const Figures f = run(values, nlohmann::json::object());
  EXPECT_EQ(f.problems, 0);
  EXPECT_EQ(f.episodes, 1);
  EXPECT_DOUBLE_EQ(f.unannounced_minutes, 40);
  EXPECT_EQ(f.unannounced_long_stretches, 1);
}

TEST(AlertQuality, ReadsTracesAndTakesLevelsFromTheirHead) {
  const auto path = std::filesystem::temp_directory_path() /
                    ("alert_quality_" + std::to_string(::getpid()) + ".csv");
  {
    std::ofstream file(path);
    file << "timestamp,value\n";
    for (int i = 0; i < 40; ++i) {
      file << "2014-01-01 " << (i < 10 ? "0" : "") << i / 2 << ":" << (i % 2 ? "30" : "00")
           << ":00," << 40 - i << "\n";
    }
    file << "2014-01-01 19:30:00,99\n";  // a repeated time is left out
  }
  const std::vector<Sample> samples = read_trace(path.string());
  std::filesystem::remove(path);
  ASSERT_EQ(samples.size(), 40u);
  EXPECT_DOUBLE_EQ(samples[1].time - samples[0].time, 1800);
  EXPECT_DOUBLE_EQ(samples.back().value, 1);
  // The first half holds 40..21: its median by nearest rank is 30.
  EXPECT_DOUBLE_EQ(head_percentile(samples, 0.5, 0.5), 30);
  EXPECT_DOUBLE_EQ(head_percentile(samples, 0.5, 0.97), 40);
  EXPECT_DOUBLE_EQ(parse_time("2014-01-01 00:00:00.000000"), 1388534400);
  EXPECT_THROW(parse_time("2014-01-01T00:00"), TraceError);
  EXPECT_THROW(read_trace("/nonexistent/trace.csv"), TraceError);
}

TEST(AlertQuality, WindowsOfATrace) {
  const nlohmann::json windows = nlohmann::json::parse(
      R"({"a.csv": [["2014-01-01 00:00:00.000000", "2014-01-01 01:00:00.000000"]],
          "b.csv": [["2014-01-01 00:00:00"]]})");
  const std::vector<Window> found = windows_of(windows, "a.csv");
  ASSERT_EQ(found.size(), 1u);
  EXPECT_DOUBLE_EQ(found[0].second - found[0].first, 3600);
  EXPECT_TRUE(windows_of(windows, "c.csv").empty());
  EXPECT_THROW(windows_of(windows, "b.csv"), TraceError);
}

}  // namespace
}  // namespace kelpwarden::bench
