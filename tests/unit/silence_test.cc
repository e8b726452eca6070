/*
 * Checks how a silence picks what it covers, how it survives a trip through JSON, how durations
 * and times are read, and how the board reports changes between sets of silences. A matcher that
 * is left unset restricts nothing, so each silence here sets only what its check needs. The board
 * is driven in order: a set is put in place, held notifications are noted against an id, and the
 * next replacement hands back the totals of what ended.
 */
#include "silence/silence.h"

#include <gtest/gtest.h>

#include "silence/silence_board.h"

namespace kelpwarden {
namespace {

TEST(SilenceTest, MatchersAreGlobsAndARuleMatchesItsKeyOrItsSuffix) {
  Silence silence;
  silence.rule = "cpu";
  silence.host = "web*";
  struct Case {
    const char* rule;
    const char* host;
    const char* object;
    bool matches;
  };
  // The pattern must cover the whole key or the whole part after the colon: "cpu" takes
  // "metricquery:cpu" but not "metricquery:cpu2". Both matchers must agree, so the right rule on
  // db01 is still no match.
  for (const Case& test : std::vector<Case>{{"metricquery:cpu", "web01", "0", true},
                                            {"metricquery:cpu", "db01", "0", false},
                                            {"metricquery:cpu2", "web01", "0", false},
                                            {"metricquery:disk", "web01", "0", false},
                                            {"cpu", "web01", "/", true}}) {
    SCOPED_TRACE(std::string(test.rule) + " " + test.host);
    EXPECT_EQ(silence.matches(test.rule, test.host, test.object), test.matches);
  }
  Silence own;
  own.object = "kelpwarden/*";
  EXPECT_TRUE(own.matches("kelpwarden", "box", "kelpwarden/timestream"));
  EXPECT_FALSE(own.matches("metricquery:cpu", "box", "0"));
  Silence full_key;
  full_key.rule = "metricquery:d*";
  EXPECT_TRUE(full_key.matches("metricquery:disk", "h", "o"));
}

TEST(SilenceTest, RecordsRoundTripAndBadOnesAreRefused) {
  Silence silence;
  silence.id = "abc";
  silence.host = "web01";
  silence.starts_at = 10;
  silence.ends_at = 20;
  silence.author = "ops";
  silence.comment = "reboot";
  const Silence read = Silence::from_json(silence.to_json());
  EXPECT_EQ(read.id, "abc");
  EXPECT_EQ(read.host, std::optional<std::string>("web01"));
  EXPECT_FALSE(read.rule.has_value());
  EXPECT_EQ(read.ends_at, 20);
  // The end is exclusive: with 10 to 20, second 10 is covered and second 20 is not.
  EXPECT_TRUE(read.active_at(10));
  EXPECT_FALSE(read.active_at(20));
  nlohmann::json no_matchers = silence.to_json();
  // Since unset matchers restrict nothing, a record with none would cover everything, and reading
  // it throws instead.
  no_matchers["matchers"] = nlohmann::json::object();
  EXPECT_THROW(Silence::from_json(no_matchers), SilenceError);
  EXPECT_THROW(Silence::from_json(nlohmann::json::array()), SilenceError);
}

TEST(SilenceTest, DurationsAndTimes) {
  EXPECT_EQ(parse_duration("90m"), 5400);
  EXPECT_EQ(parse_duration("2h"), 7200);
  EXPECT_EQ(parse_duration("3d"), 259200);
  EXPECT_EQ(parse_duration("1h30m"), 5400);
  // A number needs a unit and a unit needs a number; a total of zero is refused as well.
  for (const char* bad : {"", "90", "m", "2x", "-1h", "0m"}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(parse_duration(bad), SilenceError);
  }
  EXPECT_EQ(parse_time("1765900800"), 1765900800);
  EXPECT_EQ(parse_time("2025-12-16T16:00:00Z"), 1765900800);
  EXPECT_EQ(parse_time("2025-12-16T17:00:00+01:00"), 1765900800);
  EXPECT_EQ(parse_time("2025-12-16 16:00"), 1765900800);
  EXPECT_EQ(iso_time(1765900800), "2025-12-16T16:00:00Z");
  for (const char* bad : {"", "tomorrow", "2025-13-01T00:00:00Z", "2025-12-16T16:00:00+1"}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(parse_time(bad), SilenceError);
  }
}

TEST(SilenceTest, TheBoardTellsWhichSilencesStartedAndEndedAndWhatTheyHeld) {
  SilenceBoard board;
  Silence first;
  first.id = "one";
  first.host = "web01";
  Silence second = first;
  second.id = "two";
  auto change = board.replace(std::make_shared<const SilenceSet>(std::vector<Silence>{first}));
  ASSERT_EQ(change.started.size(), 1u);
  EXPECT_TRUE(change.ended.empty());
  // Three notes for two distinct keys: the running count becomes 3, while the ended silence
  // reports 2 objects.
  board.note_held("one", "metricquery:cpu:web01:0");
  board.note_held("one", "metricquery:cpu:web01:0");
  board.note_held("one", "metricquery:cpu:web01:1");
  EXPECT_EQ(board.held_back(), 3);
  // The two silences differ only in their id, so the comparison goes by id: "one" has ended and
  // "two" has started.
  change = board.replace(std::make_shared<const SilenceSet>(std::vector<Silence>{second}));
  ASSERT_EQ(change.started.size(), 1u);
  EXPECT_EQ(change.started[0].id, "two");
  ASSERT_EQ(change.ended.size(), 1u);
  EXPECT_EQ(change.ended[0].silence.id, "one");
  EXPECT_EQ(change.ended[0].objects, 2u);
}

}  // namespace
}  // namespace kelpwarden
