#pragma once

#include <nlohmann/json.hpp>

#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace kelpwarden::bench {

// A trace or a window file that cannot be read; what() names the file and the line.
class TraceError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct Sample {
  double time = 0;  // seconds since the epoch, UTC
  double value = 0;
};

// Reads a `timestamp,value` CSV (a header line, then `YYYY-MM-DD HH:MM:SS[.ffffff],number`); a
// sample not later than the one before it is left out.
std::vector<Sample> read_trace(const std::string& path);
// The text timestamp in seconds since the epoch (UTC); throws TraceError for another form.
double parse_time(const std::string& text);

using Window = std::pair<double, double>;  // labelled [start, end]
// The labelled windows of each trace file name, from a JSON object of name to [[start, end], ...].
std::vector<Window> windows_of(const nlohmann::json& windows, const std::string& trace_name);

// The value at percentile `share` (0-1, nearest rank) of the first `head` share of the samples.
double head_percentile(const std::vector<Sample>& samples, double head, double share);

// What one replay of a trace under one rule produced.
struct Figures {
  long first_sightings = 0;
  long problems = 0;  // packets of a problem inside its window, or told late
  long reminders = 0;
  long recoveries = 0;                  // of an announced problem
  long unannounced_recoveries = 0;      // of a problem no packet had told
  long episodes = 0;                    // stretches of the tracked state away from normal
  long short_episodes = 0;              // of those, ended in under 30 minutes
  double unannounced_minutes = 0;       // above the warning level, in stretches that no packet told
  long unannounced_long_stretches = 0;  // such stretches of 40 minutes or more
  long windows = 0;
  long windows_caught = 0;       // an episode starting inside the window or up to an hour before it
  double episode_delay_sum = 0;  // seconds from a caught window's start to its episode's start
  long windows_told = 0;         // a problem packet inside the window or up to an hour before it
  double packet_delay_sum = 0;   // seconds from a told window's start to that packet

  long packets() const {
    return first_sightings + problems + reminders + recoveries + unannounced_recoveries;
  }
  Figures& operator+=(const Figures& other);
};

// Replays the samples one per cycle through the daemon's own row evaluation under `rule` (its
// thresholds and policy fields as given; direction "above"), the clock set to each sample's time
// and the rule's pace to `cycle_secs`. An object unseen for over an hour is forgotten, as the
// daemon's expiry would.
Figures replay(const std::vector<Sample>& samples, const nlohmann::json& rule, double cycle_secs,
               const std::vector<Window>& windows);

// A rule of direction "above" with these levels and window, and `policy` merged over it.
nlohmann::json trace_rule(double warning, double critical, double window_secs,
                          const nlohmann::json& policy);

}  // namespace kelpwarden::bench
