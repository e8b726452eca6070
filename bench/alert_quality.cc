// Replays recorded metric traces through the daemon's row evaluation under several rule settings
// and prints, per trace and in total, the packets by kind, the problem episodes, the time above the
// warning level that no packet told, and the labelled windows caught. Markdown tables on stdout.
//
//   alert_quality TRACE_DIR [--windows FILE] [--window-secs D] [--repeat-secs N]
//                 [--recovery-after-secs N]
//
// Each *.csv in TRACE_DIR is a `timestamp,value` trace replayed one sample per cycle (the cycle
// being the trace's usual sample spacing); its warning and critical levels are the 97th and 99th
// percentiles of its first 15 %.

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "bench/alert_replay.h"

namespace kb = kelpwarden::bench;

namespace {

struct Setting {
  std::string name;
  nlohmann::json policy;
};

struct Trace {
  std::string name;
  std::vector<kb::Sample> samples;
  std::vector<kb::Window> windows;
  double warning = 0;
  double critical = 0;
  double cycle = 0;
  double window = 0;
};

// The usual spacing of a trace's samples (the median), so that a gap does not set the pace.
double median_spacing(const std::vector<kb::Sample>& samples) {
  std::vector<double> gaps;
  for (std::size_t i = 1; i < samples.size(); ++i) {
    gaps.push_back(samples[i].time - samples[i - 1].time);
  }
  if (gaps.empty()) return 300;
  std::nth_element(gaps.begin(), gaps.begin() + gaps.size() / 2, gaps.end());
  return gaps[gaps.size() / 2];
}

std::string delay_text(double sum, long count) {
  return count == 0 ? "-" : fmt::format("{:.0f}", sum / count / 60);
}

void print_row(const std::string& name, const kb::Figures& f) {
  fmt::print(
      "| {} | {} | {} | {} | {} | {} | {} | {} | {} | {:.0f} | {} | {}/{} | {} | {}/{} | {} |\n",
      name, f.packets(), f.first_sightings, f.problems, f.reminders, f.recoveries,
      f.unannounced_recoveries, f.episodes, f.short_episodes, f.unannounced_minutes,
      f.unannounced_long_stretches, f.windows_caught, f.windows,
      delay_text(f.episode_delay_sum, f.windows_caught), f.windows_told, f.windows,
      delay_text(f.packet_delay_sum, f.windows_told));
}

void print_header(const std::string& first) {
  fmt::print(
      "| {} | packets | first sighting | problem | reminder | recovery | recovery unannounced | "
      "episodes | under 30 min | unannounced min above warning | unannounced stretches >= 40 min "
      "| windows caught | delay (min) | windows told | packet delay (min) |\n",
      first);
  fmt::print("|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|\n");
}

int usage() {
  std::fprintf(stderr,
               "usage: alert_quality TRACE_DIR [--windows FILE] [--window-secs D] "
               "[--repeat-secs N] [--recovery-after-secs N]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  const std::filesystem::path folder = argv[1];
  std::string windows_file;
  double window_secs = 900;
  double repeat_secs = 14400;
  double recovery_after_secs = 900;
  for (int i = 2; i < argc; ++i) {
    const std::string arg = argv[i];
    if (i + 1 >= argc) return usage();
    const std::string value = argv[++i];
    if (arg == "--windows") {
      windows_file = value;
    } else if (arg == "--window-secs") {
      window_secs = std::stod(value);
    } else if (arg == "--repeat-secs") {
      repeat_secs = std::stod(value);
    } else if (arg == "--recovery-after-secs") {
      recovery_after_secs = std::stod(value);
    } else {
      return usage();
    }
  }

  try {
    nlohmann::json windows = nlohmann::json::object();
    if (!windows_file.empty()) {
      std::ifstream file(windows_file);
      if (!file) throw kb::TraceError(windows_file + ": cannot be opened");
      windows = nlohmann::json::parse(file);
    }
    std::vector<std::filesystem::path> paths;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
      if (entry.path().extension() == ".csv") paths.push_back(entry.path());
    }
    std::sort(paths.begin(), paths.end());
    if (paths.empty()) throw kb::TraceError(folder.string() + ": no .csv traces");

    std::vector<Trace> traces;
    for (const auto& path : paths) {
      Trace trace;
      trace.name = path.filename().string();
      trace.samples = kb::read_trace(path.string());
      trace.windows = kb::windows_of(windows, trace.name);
      trace.warning = kb::head_percentile(trace.samples, 0.15, 0.97);
      trace.critical = kb::head_percentile(trace.samples, 0.15, 0.99);
      trace.cycle = median_spacing(trace.samples);
      // Ages are multiples of the cycle: a window (D, 2D) holds one only when D is over half a
      // cycle short of 2D's cycle, so slow traces get a longer window.
      trace.window = std::max(window_secs, 1.5 * trace.cycle);
      traces.push_back(std::move(trace));
    }

    const std::vector<Setting> settings{
        {"defaults", nlohmann::json::object()},
        {"after_alert", {{"recoveries", "after_alert"}}},
        {"after_alert, recovery_after",
         {{"recoveries", "after_alert"}, {"recovery_after_secs", recovery_after_secs}}},
        {"recommended",
         {{"recoveries", "after_alert"},
          {"recovery_after_secs", recovery_after_secs},
          {"repeat_secs", repeat_secs}}},
    };

    fmt::print(
        "alert_duration_secs D: {:.0f} s, or 1.5 cycles where that is longer; levels: the 97th "
        "and 99th percentiles of the first 15 %\n\n",
        window_secs);
    fmt::print(
        "| trace | samples | cycle (s) | D (s) | warning | critical | windows "
        "|\n|---|---|---|---|---|---|---|\n");
    for (const Trace& trace : traces) {
      fmt::print("| {} | {} | {:.0f} | {:.0f} | {:g} | {:g} | {} |\n", trace.name,
                 trace.samples.size(), trace.cycle, trace.window, trace.warning, trace.critical,
                 trace.windows.size());
    }
    std::vector<kb::Figures> totals;
    for (const Setting& setting : settings) {
      fmt::print("\n### {}: {}\n\n", setting.name, setting.policy.dump());
      print_header("trace");
      kb::Figures total;
      for (const Trace& trace : traces) {
        const kb::Figures figures =
            kb::replay(trace.samples,
                       kb::trace_rule(trace.warning, trace.critical, trace.window, setting.policy),
                       trace.cycle, trace.windows);
        print_row(trace.name, figures);
        total += figures;
      }
      print_row("total", total);
      totals.push_back(total);
    }
    fmt::print("\n### Totals\n\n");
    print_header("setting");
    for (std::size_t i = 0; i < settings.size(); ++i) print_row(settings[i].name, totals[i]);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "alert_quality: %s\n", error.what());
    return 1;
  }
  return 0;
}
