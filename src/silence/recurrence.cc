/*
 * Turns a recurrence such as "mon,thu 06:30" with a time zone and a length into concrete windows
 * in Unix time. Parsing checks each part and stores a bit set of weekdays, the minute of the day,
 * the zone's name and the duration. Both queries list the starts on nearby local dates and choose
 * among them, so the wall-clock time stays the same when the clocks change. The JSON form holds
 * the text that parsing accepts, so a stored record goes through the same checks when it is read
 * back.
 */
#include "silence/recurrence.h"

#include <cctz/civil_time.h>
#include <cctz/time_zone.h>
#include <fmt/format.h>

#include <array>
#include <chrono>
#include <cmath>
#include <vector>

#include "silence/silence.h"

namespace kelpwarden {
namespace {

// The position of a name is its bit in the day set, Sunday being 0. weekday_bit must give the same
// numbers, or a window would open on another day than the one written.
constexpr std::array<std::string_view, 7> kDayNames{"sun", "mon", "tue", "wed",
                                                    "thu", "fri", "sat"};
constexpr double kWeek = 7 * 86'400;

// Throws for a name that cannot be loaded, so callers need no fallback zone. Parsing uses it as a
// check, and the queries load the zone again from its name.
cctz::time_zone load_zone(const std::string& name) {
  cctz::time_zone zone;
  if (!cctz::load_time_zone(name, &zone)) {
    throw SilenceError(
        fmt::format("unknown time zone '{}' (a name of the tz database, such as "
                    "Europe/Berlin, or UTC)",
                    name));
  }
  return zone;
}

int weekday_bit(cctz::weekday day) {
  switch (day) {
    case cctz::weekday::sunday:
      return 0;
    case cctz::weekday::monday:
      return 1;
    case cctz::weekday::tuesday:
      return 2;
    case cctz::weekday::wednesday:
      return 3;
    case cctz::weekday::thursday:
      return 4;
    case cctz::weekday::friday:
      return 5;
    case cctz::weekday::saturday:
      return 6;
  }
  return 0;
}

double unix_seconds(const cctz::time_point<cctz::seconds>& point) {
  return static_cast<double>(point.time_since_epoch().count());
}

// The window starts on the days from `first` to `last` (local dates), in order.
std::vector<double> starts_between(const Recurrence& every, const cctz::time_zone& zone,
                                   cctz::civil_day first, cctz::civil_day last) {
  std::vector<double> starts;
  for (cctz::civil_day day = first; day <= last; ++day) {
    // The weekday is that of the local date, which near midnight can differ from the one in UTC.
    if ((every.days & (1u << weekday_bit(cctz::get_weekday(day)))) == 0) continue;
    const cctz::civil_second local(day.year(), day.month(), day.day(), every.minute_of_day / 60,
                                   every.minute_of_day % 60, 0);
    // A time the clock skips is taken as the moment of the jump: the window begins at once.
    const cctz::time_zone::civil_lookup found = zone.lookup(local);
    // When the clocks go back and a time occurs twice, `pre` is the earlier of the two, so each
    // chosen date gives exactly one start. For an ordinary time it is simply that moment.
    starts.push_back(unix_seconds(
        found.kind == cctz::time_zone::civil_lookup::SKIPPED ? found.trans : found.pre));
  }
  return starts;
}

// Rounds down where a bare cast would round towards zero: half a second before the epoch belongs
// to the last day of 1969 in UTC, not to the first of 1970.
cctz::civil_day local_day(double at, const cctz::time_zone& zone) {
  const auto point = std::chrono::time_point_cast<cctz::seconds>(
      std::chrono::system_clock::from_time_t(static_cast<std::time_t>(std::floor(at))));
  return cctz::civil_day(cctz::convert(point, zone));
}

}  // namespace

Recurrence Recurrence::parse(std::string_view every, std::string_view zone_name, double duration) {
  const std::string shown(every);
  const std::size_t space = every.find(' ');
  if (space == std::string_view::npos) {
    throw SilenceError(
        fmt::format("'{}' is not a recurrence: write \"daily HH:MM\" or weekdays and a time, like "
                    "\"sat 22:00\" "
                    "or \"mon,thu 06:30\"",
                    shown));
  }
  Recurrence recurrence;
  const std::string_view days = every.substr(0, space);
  if (days == "daily") {
    recurrence.days = kDaily;
  } else {
    // The bound includes days.size() so that an empty name after a trailing comma is still
    // examined: for "mon," the second round starts at 4, finds "" and throws. After "mon,thu" the
    // position is 8, past the size of 7, and the loop ends. A day named twice just sets its bit
    // again.
    for (std::size_t at = 0; at <= days.size();) {
      const std::size_t comma = std::min(days.find(',', at), days.size());
      const std::string_view name = days.substr(at, comma - at);
      std::size_t bit = 0;
      while (bit < kDayNames.size() && kDayNames[bit] != name) ++bit;
      if (bit == kDayNames.size()) {
        throw SilenceError(fmt::format(
            "'{}' is not a weekday: use sun, mon, tue, wed, thu, fri, sat or daily", name));
      }
      recurrence.days |= static_cast<std::uint8_t>(1u << bit);
      at = comma + 1;
    }
  }
  const std::string_view time = every.substr(space + 1);
  // -1 survives when the text does not have the shape HH:MM, so the range check below reports a
  // wrong shape and a value like 25:00 alike.
  int hours = -1;
  int minutes = -1;
  if (time.size() == 5 && time[2] == ':' && std::isdigit(static_cast<unsigned char>(time[0])) &&
      std::isdigit(static_cast<unsigned char>(time[1])) &&
      std::isdigit(static_cast<unsigned char>(time[3])) &&
      std::isdigit(static_cast<unsigned char>(time[4]))) {
    hours = (time[0] - '0') * 10 + (time[1] - '0');
    minutes = (time[3] - '0') * 10 + (time[4] - '0');
  }
  if (hours < 0 || hours > 23 || minutes < 0 || minutes > 59) {
    throw SilenceError(fmt::format("'{}' is not a time of day: write HH:MM, like 22:00", time));
  }
  recurrence.minute_of_day = hours * 60 + minutes;
  recurrence.zone = zone_name.empty() ? "UTC" : std::string(zone_name);
  // Called only for its exception: an unknown zone is refused here and not when a window is first
  // computed.
  load_zone(recurrence.zone);
  // Written as a negation so that NaN, for which every comparison is false, is refused as well.
  if (!(duration > 0) || duration > kWeek) {
    throw SilenceError("a recurring window lasts more than 0 and at most 7 days");
  }
  recurrence.duration = duration;
  return recurrence;
}

std::optional<std::pair<double, double>> Recurrence::window_at(double now) const {
  const cctz::time_zone zone = load_zone(this->zone);
  const cctz::civil_day today = local_day(now, zone);
  // A window lasts at most a week: one that holds now began at most eight local days ago.
  std::optional<std::pair<double, double>> found;
  for (const double start : starts_between(*this, zone, today - 8, today)) {
    // The start belongs to the window and the end does not. Starts come in ascending order, so
    // where long windows overlap the latest one is returned: for daily 22:00 lasting two days,
    // Wednesday 23:00 gets Wednesday's window, not Tuesday's.
    if (start <= now && now < start + duration) found = std::pair{start, start + duration};
  }
  return found;
}

double Recurrence::next_start(double now) const {
  const cctz::time_zone zone = load_zone(this->zone);
  const cctz::civil_day today = local_day(now, zone);
  // Today is included because its start may still be ahead. The search reaches past a week for the
  // case where it is not: for "sat 22:00" asked on a Saturday at 23:00, the answer lies seven days
  // on. A start equal to `now` does not count as the next.
  for (const double start : starts_between(*this, zone, today, today + 8)) {
    if (start > now) return start;
  }
  return now + kWeek;  // not reached: every day set has a start within eight days
}

std::string Recurrence::text() const {
  std::string days_text;
  if (days == kDaily) {
    days_text = "daily";
  } else {
    // Monday first, as calendars of most operators read.
    for (const int bit : {1, 2, 3, 4, 5, 6, 0}) {
      if ((days & (1u << bit)) == 0) continue;
      if (!days_text.empty()) days_text += ',';
      days_text += kDayNames[static_cast<std::size_t>(bit)];
    }
  }
  return fmt::format("{} {:02}:{:02} {}", days_text, minute_of_day / 60, minute_of_day % 60, zone);
}

nlohmann::json Recurrence::to_json() const {
  const std::string written = text();
  // The days are joined by commas without spaces, so the second space is the one before the zone.
  // In "mon,thu 06:30 Europe/Berlin" it is at 13, and the first 13 characters are the text that
  // parse takes.
  const std::size_t second_space = written.find(' ', written.find(' ') + 1);
  return {{"every", written.substr(0, second_space)}, {"tz", zone}, {"window_secs", duration}};
}

Recurrence Recurrence::from_json(const nlohmann::json& record) {
  if (!record.is_object() || !record.contains("every") || !record["every"].is_string() ||
      !record.contains("window_secs") || !record["window_secs"].is_number()) {
    throw SilenceError("the silence's recurrence cannot be read");
  }
  // A record without a zone is read as UTC, the same default that parse applies to an empty name.
  const std::string zone = record.value("tz", std::string("UTC"));
  return parse(record["every"].get<std::string>(), zone, record["window_secs"].get<double>());
}

}  // namespace kelpwarden
