/*
 * Checks how a recurrence turns local wall-clock times into windows of Unix seconds, and how a
 * silence combines those windows with its own start and end. A text, a zone and a length are
 * parsed into a recurrence, which is then asked about fixed instants around clock changes and
 * midnight. The same values also go through text and JSON, and malformed input must be refused
 * with a SilenceError.
 */
#include "silence/recurrence.h"

#include <gtest/gtest.h>

#include "silence/silence.h"

namespace kelpwarden {
namespace {

TEST(RecurrenceTest, WindowsFollowTheLocalClockAcrossDaylightSavingChanges) {
  struct Case {
    const char* name;
    const char* every;
    const char* zone;
    double hours;
    double at;  // Unix seconds
    bool active;
  };
  const std::vector<Case> cases{
      // Daily at noon in Berlin: 10:00 UTC in summer time, 11:00 UTC after the clocks go back on
      // 2026-10-25.
      {"summer time, inside", "daily 12:00", "Europe/Berlin", 1, 1792837800, true},
      {"summer time, after", "daily 12:00", "Europe/Berlin", 1, 1792841400, false},
      {"winter time, before", "daily 12:00", "Europe/Berlin", 1, 1793010600, false},
      {"winter time, inside", "daily 12:00", "Europe/Berlin", 1, 1793014200, true},
      // 02:30 does not exist on 2027-03-28 in Berlin: the window begins when the clock jumps to
      // 03:00 (01:00 UTC).
      {"a skipped start, after the jump", "sun 02:30", "Europe/Berlin", 1, 1806196200, true},
      {"a skipped start, before the jump", "sun 02:30", "Europe/Berlin", 1, 1806195000, false},
      // Saturday 22:00 UTC for 4 h reaches into Sunday.
      {"across midnight, Saturday", "sat 22:00", "UTC", 4, 1797719400, true},
      {"across midnight, Sunday", "sat 22:00", "UTC", 4, 1797728400, true},
      {"across midnight, over", "sat 22:00", "UTC", 4, 1797733800, false},
      {"not one of the days", "mon,thu 06:00", "UTC", 1, 1797719400, false},
      {"one of the days, before the time", "mon,thu 06:00", "UTC", 1, 1797832740, false},
      {"one of the days, inside", "mon,thu 06:00", "UTC", 1, 1797832740 + 120, true},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    // parse takes seconds, hence the factor. The first row's instant is 10:30 UTC, which is 12:30
    // in Berlin and inside 12:00 to 13:00; two days later the same UTC time is 11:30 there and
    // lies before the window.
    const Recurrence every = Recurrence::parse(test.every, test.zone, test.hours * 3600);
    EXPECT_EQ(every.window_at(test.at).has_value(), test.active);
  }
  const Recurrence skipped = Recurrence::parse("sun 02:30", "Europe/Berlin", 3600);
  // Asked ten minutes after the jump, the window still gives the jump itself as its start, the
  // same instant that next_start finds from ten minutes before it.
  EXPECT_EQ(skipped.window_at(1806196200)->first, 1806195600);
  EXPECT_EQ(skipped.next_start(1806195000), 1806195600);
}

TEST(RecurrenceTest, WrittenFormsAndRefusals) {
  const Recurrence weekend = Recurrence::parse("sun,sat 22:00", "Europe/Berlin", 4 * 3600);
  // The days come back in week order, whatever order they were written in.
  EXPECT_EQ(weekend.text(), "sat,sun 22:00 Europe/Berlin");
  const Recurrence read = Recurrence::from_json(weekend.to_json());
  EXPECT_EQ(read.days, weekend.days);
  EXPECT_EQ(read.minute_of_day, 22 * 60);
  EXPECT_EQ(read.zone, "Europe/Berlin");
  EXPECT_EQ(read.duration, 4 * 3600);
  EXPECT_EQ(Recurrence::parse("daily 06:05", "", 60).text(), "daily 06:05 UTC");
  // Each row spoils one part of the input: 9:00 lacks its leading zero, and 24 * 8 is 192 hours
  // where seven days are 168.
  for (const auto& [every, zone, hours, why] :
       std::vector<std::tuple<const char*, const char*, double, const char*>>{
           {"saturday 22:00", "UTC", 1, "not a weekday"},
           {"sat 25:00", "UTC", 1, "not a time of day"},
           {"sat 9:00", "UTC", 1, "not a time of day"},
           {"sat", "UTC", 1, "not a recurrence"},
           {"sat 22:00", "Mars/Olympus", 1, "unknown time zone"},
           {"sat 22:00", "UTC", 0, "more than 0"},
           {"sat 22:00", "UTC", 24 * 8, "at most 7 days"}}) {
    SCOPED_TRACE(every);
    try {
      Recurrence::parse(every, zone, hours * 3600);
      ADD_FAILURE() << "accepted";
    } catch (const SilenceError& error) {
      EXPECT_NE(std::string(error.what()).find(why), std::string::npos) << error.what();
    }
  }
}

TEST(RecurrenceTest, ARecurringSilenceIsActiveOnlyInItsWindowsAndUntilItsEnd) {
  Silence silence;
  silence.id = "r";
  silence.host = "db*";
  silence.every = Recurrence::parse("sat 22:00", "UTC", 4 * 3600);
  silence.starts_at = 1797700000;
  silence.ends_at = Silence::kNoEnd;
  EXPECT_TRUE(silence.active_at(1797719400));
  EXPECT_FALSE(silence.active_at(1797733800));
  // A silence without an end still holds just to the end of the current window: 22:00 plus four
  // hours, so 02:00 on Sunday.
  EXPECT_EQ(silence.holds_until(1797719400), 1797717600 + 4 * 3600);
  // Written and read back as the store keeps it.
  const Silence read = Silence::from_json(silence.to_json());
  // Being active would not prove that the recurrence survived the JSON, so its presence is
  // asserted first.
  ASSERT_TRUE(read.every.has_value());
  EXPECT_TRUE(read.active_at(1797719400));
  // The recurrence ended before this window: no longer active.
  silence.ends_at = 1797710000;
  // Still 22:30 on the Saturday, but ends_at is now 19:53:20 that day, before the window opens at
  // 22:00.
  EXPECT_FALSE(silence.active_at(1797719400));
}

}  // namespace
}  // namespace kelpwarden
