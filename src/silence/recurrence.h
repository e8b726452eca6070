#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kelpwarden {

// The windows of a recurring silence: at a local time of day, on some weekdays or daily, in a
// time zone of the system's tz database, each lasting `duration` seconds. Windows are reckoned in
// the zone's own clock, so a daily 22:00 stays at 22:00 across a change of daylight-saving time;
// a start that falls in the hour the clock skips begins when the clock reaches it (after the jump).
struct Recurrence {
  static constexpr std::uint8_t kDaily = 0x7f;
  std::uint8_t days = 0;  // bit 0 Sunday ... bit 6 Saturday
  int minute_of_day = 0;
  std::string zone = "UTC";
  double duration = 0;

  // "daily HH:MM" or three-letter weekdays with commas, "mon,thu HH:MM"; the duration in seconds
  // (more than 0, at most a week); the zone's name ("Europe/Berlin"). Throws SilenceError.
  static Recurrence parse(std::string_view every, std::string_view zone, double duration);

  // The window [start, end) that holds `now`, as Unix seconds, or nothing.
  std::optional<std::pair<double, double>> window_at(double now) const;
  // The start of the first window that begins after `now`.
  double next_start(double now) const;
  // "sat 22:00 Europe/Berlin" or "daily 06:00 UTC".
  std::string text() const;

  nlohmann::json to_json() const;
  // Throws SilenceError for a record that is not a recurrence.
  static Recurrence from_json(const nlohmann::json& record);
};

}  // namespace kelpwarden
