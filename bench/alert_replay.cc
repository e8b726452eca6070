/*
 * Turns a CSV trace into strictly time-ordered samples, derives levels from its head and runs it
 * through the daemon's row evaluation without network, log output or real clock. The parsing half
 * feeds the replay half: head_percentile gives the levels that trace_rule puts into a rule, and
 * replay reads them back from that rule. replay owns a fresh config, tracker and simulated clock
 * per call, so runs share no state. It compares the tracker's record before and after each sample
 * with the queued packets, then matches the collected times against the labelled windows. Those
 * matches rely on the ascending order that read_trace ensures.
 */
#include "bench/alert_replay.h"

#include <fmt/format.h>
#include <spdlog/sinks/null_sink.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <ctime>
#include <fstream>
#include <optional>

#include "core/config.h"
#include "core/constants.h"
#include "rules/alert_policy.h"
#include "rules/row_evaluation.h"
#include "rules/rule.h"
#include "state/state_tracker.h"

namespace kelpwarden::bench {
namespace {

constexpr double kShortEpisodeSecs = 30 * 60;
constexpr double kLongStretchSecs = 40 * 60;
constexpr double kEarlyCatchSecs = 3600;

// The earliest time of `times` (ascending) in [from, to]; nothing when none lies there.
std::optional<double> first_in(const std::vector<double>& times, double from, double to) {
  // The binary search needs ascending times, which replay gets by appending while it walks the
  // samples. Both bounds are inclusive.
  const auto found = std::lower_bound(times.begin(), times.end(), from);
  if (found == times.end() || *found > to) return std::nullopt;
  return *found;
}

}  // namespace

// Delays are added as sums, not averages, so a total divided by its window count weighs each
// window equally across traces. A new field needs a line here or it is missing from the totals.
Figures& Figures::operator+=(const Figures& other) {
  first_sightings += other.first_sightings;
  problems += other.problems;
  reminders += other.reminders;
  recoveries += other.recoveries;
  unannounced_recoveries += other.unannounced_recoveries;
  episodes += other.episodes;
  short_episodes += other.short_episodes;
  unannounced_minutes += other.unannounced_minutes;
  unannounced_long_stretches += other.unannounced_long_stretches;
  windows += other.windows;
  windows_caught += other.windows_caught;
  episode_delay_sum += other.episode_delay_sum;
  windows_told += other.windows_told;
  packet_delay_sum += other.packet_delay_sum;
  return *this;
}

// The trailing %c detects leftover text: "2024-01-01 00:05:00" converts six items, while the same
// text followed by "Z" converts seven and is refused.
double parse_time(const std::string& text) {
  std::tm tm{};
  double seconds = 0;
  char tail = 0;
  // Fractions of a second are read with the seconds.
  if (std::sscanf(text.c_str(), "%4d-%2d-%2d %2d:%2d:%lf%c", &tm.tm_year, &tm.tm_mon, &tm.tm_mday,
                  &tm.tm_hour, &tm.tm_min, &seconds, &tail) != 6) {
    throw TraceError(fmt::format("not a time of the form YYYY-MM-DD HH:MM:SS: '{}'", text));
  }
  // std::tm counts years from 1900 and months from 0. tm_sec stays 0 because the seconds, with
  // their fraction, are added after timegm.
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  return static_cast<double>(timegm(&tm)) + seconds;
}

std::vector<Sample> read_trace(const std::string& path) {
  std::ifstream file(path);
  if (!file) throw TraceError(fmt::format("{}: cannot be opened", path));
  std::vector<Sample> samples;
  std::string line;
  // The number also counts blank and skipped lines, so an error points at the line an editor
  // shows.
  for (std::size_t number = 1; std::getline(file, line); ++number) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || (number == 1 && line.rfind("timestamp", 0) == 0)) continue;
    const std::size_t comma = line.find(',');
    if (comma == std::string::npos) {
      throw TraceError(fmt::format("{}:{}: not 'timestamp,value'", path, number));
    }
    Sample sample;
    try {
      sample.time = parse_time(line.substr(0, comma));
      std::size_t used = 0;
      sample.value = std::stod(line.substr(comma + 1), &used);
      // stod stops at the first character it cannot use: "1.5x" gives used = 3 of 4. The throw
      // lands in the catch just below, which adds path and line.
      if (used != line.size() - comma - 1) throw std::invalid_argument("trailing text");
    } catch (const std::exception& error) {
      throw TraceError(fmt::format("{}:{}: {}", path, number, error.what()));
    }
    // A cycle sees one value: a sample not later than the one before (recorded traces repeat
    // a time now and then) is left out.
    if (!samples.empty() && sample.time <= samples.back().time) continue;
    samples.push_back(sample);
  }
  return samples;
}

std::vector<Window> windows_of(const nlohmann::json& windows, const std::string& trace_name) {
  std::vector<Window> found;
  const auto entry = windows.find(trace_name);
  // A trace without an entry simply has no labelled windows; only a malformed entry throws.
  if (entry == windows.end()) return found;
  for (const nlohmann::json& window : *entry) {
    if (!window.is_array() || window.size() != 2 || !window[0].is_string() ||
        !window[1].is_string()) {
      throw TraceError(fmt::format("{}: a window is not [start, end]", trace_name));
    }
    found.emplace_back(parse_time(window[0].get<std::string>()),
                       parse_time(window[1].get<std::string>()));
  }
  return found;
}

// With 1000 samples, head 0.15 and share 0.97, count is 150, the rank is ceil(145.5) = 146 and the
// result is the sorted value at index 145. The clamp keeps a share of 0 on the first value. With
// head 0.15, fewer than 7 samples leave count at 0 and throw.
double head_percentile(const std::vector<Sample>& samples, double head, double share) {
  const auto count = static_cast<std::size_t>(std::floor(samples.size() * head));
  if (count == 0) throw TraceError("too few samples for thresholds");
  std::vector<double> values;
  values.reserve(count);
  for (std::size_t i = 0; i < count; ++i) values.push_back(samples[i].value);
  std::sort(values.begin(), values.end());
  const auto rank = static_cast<std::size_t>(std::ceil(share * count));
  return values[std::clamp<std::size_t>(rank, 1, count) - 1];
}

nlohmann::json trace_rule(double warning, double critical, double window_secs,
                          const nlohmann::json& policy) {
  nlohmann::json rule{
      {"name", "trace"},
      {"query", "SELECT host, object, value FROM trace"},
      {"warning", warning},
      {"critical", critical},
      {"fields", {{"hostname", "host"}, {"objectname", "object"}, {"value", "value"}}},
      {"alert_threshold", "above"},
      {"messages",
       {{"normal", "{host} is {measure}"},
        {"warning", "{host} is {measure}"},
        {"critical", "{host} is {measure}"}}},
      {"alert_duration_secs", window_secs}};
  // Applied last, so a policy key replaces the one set above, nested objects included as a whole.
  for (const auto& [key, value] : policy.items()) rule[key] = value;
  return rule;
}

Figures replay(const std::vector<Sample>& samples, const nlohmann::json& rule, double cycle_secs,
               const std::vector<Window>& windows) {
  // Tracker and evaluation read the time through this variable, so it must be advanced before each
  // evaluation and outlive both.
  double now = 0;
  const WallClock clock = [&now] { return now; };
  ConfigOptions options;
  options.logger = make_logger(false, std::make_shared<spdlog::sinks::null_sink_mt>());
  options.alerts_enabled = true;
  Config config(std::move(options));
  StateTracker tracker(clock);
  EvaluationContext context{
      config, [](const std::string&) -> std::optional<nlohmann::json> { return std::nullopt; },
      tracker, clock};
  context.cycle_secs = cycle_secs;
  const std::string rule_key = "metricquery:trace";
  const WorkItem item{rule_key, rule};
  const double warning = rule.at("warning").get<double>();

  RowDatum datum;
  datum.name = rule.at("name").get<std::string>();
  datum.host = "trace";
  datum.obj = "value";
  datum.warning = warning;
  datum.critical = rule.at("critical");
  const std::string objid = object_id(rule_key, datum);

  Figures figures;
  std::vector<double> episode_starts;
  std::vector<double> problem_packets;
  // Plain pairs rather than optionals: GCC's flow analysis misreads optionals in this loop.
  bool in_episode = false;
  double episode_start = 0;
  // A stretch follows the raw value against the warning level, whereas an episode follows the
  // tracker's state; the two may start and end at different samples.
  bool in_stretch = false;
  double stretch_start = 0;
  bool stretch_told = false;
  double last_seen = 0;
  // Does nothing outside a stretch, so it can be called on each sample at or below the level. One
  // telling packet exempts the whole stretch, including the minutes before it.
  const auto end_stretch = [&](double at) {
    if (!in_stretch) return;
    if (!stretch_told) {
      figures.unannounced_minutes += (at - stretch_start) / 60;
      if (at - stretch_start >= kLongStretchSecs) ++figures.unannounced_long_stretches;
    }
    in_stretch = false;
  };

  for (const Sample& sample : samples) {
    now = sample.time;
    // Must precede the lookup of the earlier record, so that a sample after a long gap counts as a
    // first sighting.
    if (now - last_seen > STATE_EXPIRE_SECS && tracker.find(objid)) tracker.remove(objid);
    last_seen = now;
    const std::optional<nlohmann::json> before = tracker.find(objid);
    // A reminder is recognised by this counter rising during the evaluation.
    const long long reminders_before = config.alert_counters.reminders;
    datum.measure = sample.value;
    evaluate_row(item, rule, datum, context);

    if (sample.value > warning && !in_stretch) {
      in_stretch = true;
      stretch_start = now;
      // A stretch that opens while the earlier record still carries an announced problem counts as
      // told from its start.
      stretch_told = before && episode_flags(*before).announced;
    } else if (!(sample.value > warning)) {
      end_stretch(now);
    }
    while (const auto pair = config.alert_queue.take(std::chrono::milliseconds(0))) {
      const int rc = pair->second.rc;
      // The order matters: an object without an earlier record is a first sighting whatever its
      // rc, and recoveries are sorted by the flags held before the evaluation.
      if (!before) {
        ++figures.first_sightings;
      } else if (rc == RC_NORMAL) {
        ++(episode_flags(*before).announced ? figures.recoveries : figures.unannounced_recoveries);
      } else if (config.alert_counters.reminders > reminders_before) {
        ++figures.reminders;
      } else {
        ++figures.problems;
      }
      if (rc > RC_NORMAL) {
        problem_packets.push_back(now);
        // Works for a packet of the stretch's first sample too, because the stretch is opened
        // before the queue is drained.
        if (in_stretch) stretch_told = true;
      }
    }
    while (config.metric_queue.take(std::chrono::milliseconds(0))) {
    }

    const std::optional<nlohmann::json> after = tracker.find(objid);
    const bool problem = after && after->value("state", std::string()) != state_name(RC_NORMAL);
    if (problem && !in_episode) {
      in_episode = true;
      episode_start = now;
      episode_starts.push_back(now);
      ++figures.episodes;
    } else if (!problem && in_episode) {
      // An episode from 10:00 to 10:25 lasts 1500 s and is short. One still open when the trace
      // ends counts as an episode but not as a short one.
      if (now - episode_start < kShortEpisodeSecs) ++figures.short_episodes;
      in_episode = false;
    }
  }
  // The last sample is taken to hold for one cycle: a stretch opened by it at a 300 s cycle adds 5
  // minutes.
  if (!samples.empty()) end_stretch(samples.back().time + cycle_secs);

  // Each window is matched on its own, so one episode can catch two windows. An early catch lowers
  // the delay sum: a window from 12:00 with an episode at 11:40 adds -1200 s.
  for (const auto& [start, end] : windows) {
    ++figures.windows;
    if (const auto caught = first_in(episode_starts, start - kEarlyCatchSecs, end)) {
      ++figures.windows_caught;
      figures.episode_delay_sum += *caught - start;
    }
    if (const auto told = first_in(problem_packets, start - kEarlyCatchSecs, end)) {
      ++figures.windows_told;
      figures.packet_delay_sum += *told - start;
    }
  }
  return figures;
}

}  // namespace kelpwarden::bench
