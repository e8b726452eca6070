/*
 * Checks when an alert goes out, from whole timelines down to the single rules behind them. play()
 * feeds decide() one evaluation after another and carries the state, its age and the episode flags
 * between them, while the later tests call the helpers directly with tables of boundary values.
 * Times and ages are plain seconds throughout. The last tests cover how clear levels are combined
 * with overrides and which rule fields are refused.
 */
#include "rules/alert_policy.h"

#include <gtest/gtest.h>

#include "core/records.h"
#include "rules/rule.h"

namespace kelpwarden {
namespace {

using nlohmann::json;

// One evaluation: its time in seconds, the state it found, and whether a silence covered it.
struct Moment {
  double at;
  int rc;
  bool silenced = false;
};

// `rule_fields` holds only the policy keys under test, and `window` is in the same seconds as
// Moment::at.
struct PolicyCase {
  std::string name;
  json rule_fields;
  double window;
  std::vector<Moment> moments;
  std::string sent;  // per moment: '.' nothing, 'S' sent, 'H' held back by a silence
};

// Plays a timeline of one object the way the tracker sees it and returns what decide() made of
// each evaluation.
std::string play(const PolicyCase& test) {
  const AlertPolicy policy = AlertPolicy::of_rule(test.rule_fields);
  std::string outcome;
  bool tracked = false;
  // Only a filler until the first moment: an object not yet tracked counts as new, never as
  // changed, even when it starts out critical.
  int state = RC_NORMAL;
  double last_change = 0;
  double previous_at = 0;
  EpisodeFlags flags;
  for (const Moment& moment : test.moments) {
    DecisionInput input;
    input.rc = moment.rc;
    input.is_new = !tracked;
    input.changed = tracked && moment.rc != state;
    input.previous_normal = state == RC_NORMAL;
    // The age the state had at the previous evaluation. It must be worked out before previous_at
    // and last_change move on. For a problem that began at 60 and was seen at 120, the evaluation
    // at 180 gets a previous age of 60 and a duration of 120.
    input.previous_age = previous_at - last_change;
    // Stays at 60 even where a timeline jumps, so a step from 120 to 400 looks like missed
    // evaluations and not like a slower pace.
    input.cycle = 60;
    previous_at = moment.at;
    // A first sighting or a change restarts the age, so its own duration is 0.
    if (!tracked || input.changed) last_change = moment.at;
    input.duration = moment.at - last_change;
    input.window = test.window;
    input.flags = flags;
    input.silenced = moment.silenced;
    const Decision decision = decide(input, policy);
    tracked = true;
    state = moment.rc;
    // Fed back into the next input; this is how an episode remembers that it was announced or held
    // back.
    flags = decision.flags;
    outcome += decision.send ? 'S' : decision.held_back ? 'H' : '.';
  }
  return outcome;
}

// Each string is read against its moments by position. With a window of 100 and repeat_secs of
// 120, a problem that began at 60 is reminded past the ages 320, 440 and 560. At a 60 s cycle the
// evaluations that meet these have the ages 360, 480 and 600, which are the moments 420, 540 and
// 660. With a window of 90, the age 180 is exactly twice the window and is no longer sent.
TEST(AlertPolicyTest, TimelinesUnderEachPolicyAgainstTheDefault) {
  const json always = json::object();
  // Under this policy a recovery goes out only if the problem before it was announced, whether at
  // first sight, in its window or late.
  const json after_alert{{"recoveries", "after_alert"}};
  // Under this policy an object first seen as normal is not sent, while one first seen with a
  // problem is.
  const json problems{{"first_sighting", "problems"}};
  // A 60 s cycle and a window of 100 s: a lasting problem is sent at 120 and 180 s of its age.
  const std::vector<PolicyCase> cases{
      {"a lasting problem, today's default",
       always,
       100,
       {{0, 0}, {60, 2}, {120, 2}, {180, 2}, {240, 2}, {300, 2}, {360, 0}},
       "S..SS.S"},
      {"a warning shorter than the window: recovery by default",
       always,
       100,
       {{0, 0}, {60, 1}, {120, 0}},
       "S.S"},
      {"the same with recoveries after an alert only: quiet",
       after_alert,
       100,
       {{0, 0}, {60, 1}, {120, 0}},
       "S.."},
      {"an announced problem still recovers with after_alert",
       after_alert,
       100,
       {{0, 0}, {60, 2}, {120, 2}, {180, 2}, {240, 0}},
       "S..SS"},
      {"hovering at a threshold sends nothing with after_alert",
       after_alert,
       100,
       {{0, 0}, {60, 1}, {120, 0}, {180, 1}, {240, 0}, {300, 1}, {360, 0}},
       "S......"},
      {"a problem seen first is announced: its recovery is sent",
       after_alert,
       100,
       {{0, 2}, {60, 0}},
       "SS"},
      {"reminders of a lasting problem every repeat_secs past twice the window",
       json{{"repeat_secs", 120}},
       100,
       {{0, 0},
        {60, 2},
        {120, 2},
        {180, 2},
        {240, 2},
        {300, 2},
        {360, 2},
        {420, 2},
        {480, 2},
        {540, 2},
        {600, 2},
        {660, 2},
        {720, 2},
        {780, 0}},
       "S..SS..S.S.S.S"},
      {"a reminder at exactly repeat_secs past twice the window",
       json{{"repeat_secs", 60}},
       90,
       {{0, 0}, {60, 2}, {120, 2}, {180, 2}, {240, 2}, {300, 2}, {360, 2}},
       "S..S.SS"},
      {"no reminder of a problem never announced",
       json{{"repeat_secs", 60}},
       20,
       {{0, 0}, {60, 2}, {120, 2}, {180, 2}, {240, 2}, {300, 2}},
       "S....."},
      {"first sightings of problems only: a normal object is not sent",
       problems,
       100,
       {{0, 0}, {60, 0}, {120, 2}, {180, 2}, {240, 2}, {300, 0}},
       "....SS"},
      {"first sightings of problems only: a critical one is",
       problems,
       100,
       {{0, 2}, {60, 2}, {120, 2}, {180, 0}},
       "S.SS"},
      {"warning then critical is one episode: announced once is enough",
       after_alert,
       100,
       {{0, 0}, {60, 1}, {120, 1}, {180, 1}, {240, 2}, {300, 0}},
       "S..S.S"},
      {"a problem whose window passes inside a silence is sent when it ends",
       always,
       100,
       {{0, 0},
        {60, 2, true},
        {120, 2, true},
        {180, 2, true},
        {240, 2, true},
        {300, 2, true},
        {360, 2},
        {420, 2}},
       "S..HH.S."},
      {"a recovery of an unannounced problem inside a silence is not sent",
       always,
       100,
       {{0, 0}, {60, 2, true}, {120, 2, true}, {180, 2, true}, {240, 0, true}, {300, 0}},
       "S..HH."},
      {"a recovery of an announced problem goes out through a silence",
       always,
       100,
       {{0, 0}, {60, 2}, {120, 2}, {180, 2}, {240, 0, true}},
       "S..SS"},
      {"a first sighting inside a silence is held back and not repeated",
       always,
       100,
       {{0, 0, true}, {60, 0}},
       "H."},
      {"a window of 0 never alerts, silence or not",
       always,
       0,
       {{0, 2, true}, {60, 2}, {120, 0}},
       "..."},
      // Evaluations missing for a while (the daemon down, a forward clock step): a problem whose
      // window passed meanwhile is told once at the next evaluation.
      {"a window that passed while nothing was evaluated is sent once, late",
       always,
       100,
       {{0, 0}, {60, 2}, {120, 2}, {400, 2}, {460, 2}, {520, 0}},
       "S..S.S"},
      {"the same problem seen inside its window before the gap is not sent again",
       always,
       100,
       {{0, 0}, {60, 2}, {120, 2}, {180, 2}, {400, 2}},
       "S..S."},
      {"a problem told at its first sighting is not sent again after a gap",
       always,
       100,
       {{0, 2}, {400, 2}},
       "S."},
      {"a window narrower than the cycle is never alerted, gap or not",
       always,
       20,
       {{0, 0}, {60, 2}, {120, 2}, {400, 2}, {460, 0}},
       "S...S"},
      {"a window that passed unseen is held by a silence and sent when it ends",
       always,
       100,
       {{0, 0}, {60, 2}, {400, 2, true}, {460, 2, true}, {520, 2}, {580, 2}},
       "S.H.S."},
      {"a problem told late is announced: its recovery goes out with after_alert",
       after_alert,
       100,
       {{0, 0}, {60, 1}, {400, 1}, {460, 0}},
       "S.SS"},
      {"a window of 0 stays quiet after a gap", always, 0, {{0, 0}, {60, 2}, {400, 2}}, "..."},
  };
  // In the silence case the problem began at 60 and its window ages 120 and 180 are held back. The
  // silence ends at 360, when the age is 300 and the window long over, and the held flag still
  // gets it sent, once. In the gap case the ages go from 60 straight to 340, past the whole span
  // from 100 to 200, so the alert goes out late.
  for (const PolicyCase& test : cases) {
    SCOPED_TRACE(test.name);
    // Comparing whole strings shows in a failure which moment differs, and EXPECT lets the
    // remaining cases run.
    EXPECT_EQ(play(test), test.sent);
  }
}

// The flags are stored only while true: an absent key reads as false, and writing false removes it.
TEST(AlertPolicyTest, EpisodeFlagsAreStoredOnlyWhileTrue) {
  const EpisodeFlags bare = episode_flags(json{{"state", "critical"}, {"last_change", 1}});
  EXPECT_FALSE(bare.announced);
  EXPECT_FALSE(bare.held);
  const EpisodeFlags both = episode_flags(json{{"announced", true}, {"held", true}});
  EXPECT_TRUE(both.announced);
  EXPECT_TRUE(both.held);
  // Only a JSON true counts: the text "yes" reads as false and does not throw.
  const EpisodeFlags written_false = episode_flags(json{{"announced", false}, {"held", "yes"}});
  EXPECT_FALSE(written_false.announced);
  EXPECT_FALSE(written_false.held);

  json record{{"id", "a"}, {"state", "critical"}, {"announced", false}, {"held", true}};
  // Storing sets `announced` over the old false and removes `held`, and the other keys of the
  // record stay as they were.
  store_episode_flags(record, EpisodeFlags{true, false});
  EXPECT_EQ(record, (json{{"id", "a"}, {"state", "critical"}, {"announced", true}}));
  store_episode_flags(record, EpisodeFlags{false, true});
  EXPECT_EQ(record, (json{{"id", "a"}, {"state", "critical"}, {"held", true}}));
  store_episode_flags(record, EpisodeFlags{});
  EXPECT_EQ(record, (json{{"id", "a"}, {"state", "critical"}}));

  // A record without the flags is a problem never announced: its recovery is quiet under
  // after_alert, and sent by default.
  DecisionInput recovery;
  // Built by hand as a recovery: the state changed, is normal now and was not before. The fields
  // not set here keep their defaults.
  recovery.rc = RC_NORMAL;
  recovery.changed = true;
  recovery.previous_normal = false;
  recovery.window = 100;
  recovery.flags = bare;
  EXPECT_FALSE(decide(recovery, AlertPolicy::of_rule(json{{"recoveries", "after_alert"}})).send);
  const Decision sent = decide(recovery, AlertPolicy::of_rule(json::object()));
  EXPECT_TRUE(sent.send);
  // Back to normal nothing of the episode is kept.
  EXPECT_FALSE(sent.flags.announced);
  EXPECT_FALSE(sent.flags.held);
}

TEST(AlertPolicyTest, AWindowPassedUnseenOnlyWhereThePaceWouldHaveMetIt) {
  // The two ages are those of the same state at the previous evaluation and at this one; `cycle`
  // is the usual distance between evaluations.
  struct Case {
    const char* name;
    double previous_age, age, window, cycle;
    bool missed;
  };
  // With a window of 100 the span to be met runs from 100 to 200. Going from 60 to 340 jumps over
  // it, while a previous age of 101 was already inside. Reaching exactly 200 counts as past, 199.9
  // does not. A window of 20 spans 20 to 40, which a 60 s cycle steps over anyway, so nothing was
  // missed; at a 5 s cycle it would have been met. A negative previous age means the state changed
  // after the previous evaluation.
  const Case cases[] = {
      {"seen before the window, now past it", 60, 340, 100, 60, true},
      {"seen at the window's opening (not inside it)", 100, 340, 100, 60, true},
      {"seen inside the window", 101, 340, 100, 60, false},
      {"not past the window yet", 60, 199.9, 100, 60, false},
      {"exactly at twice the window", 60, 200, 100, 60, true},
      {"a window no evaluation falls into at this pace", 0, 300, 20, 60, false},
      {"the same window at a faster pace", 0, 45, 20, 5, true},
      {"no pace known", 0, 300, 20, 0, true},
      {"a window of 0", 0, 300, 0, 60, false},
      {"a negative window", 0, 300, -5, 60, false},
      {"a state changed by the no-data alert after its last row", -30, 340, 100, 60, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // All four arguments are doubles, so a swapped pair would still compile; keep their order in
    // step with the struct.
    EXPECT_EQ(window_passed_unseen(c.previous_age, c.age, c.window, c.cycle), c.missed);
  }
}

// Reminder times lie at twice the window plus whole multiples of `repeat`: 260, 320, 380 and so on
// for a window of 100 and a repeat of 60. One is due when such a time lies after the previous age
// and not after the current one.
TEST(AlertPolicyTest, RemindersFallAtWholeRepeatsPastTwiceTheWindow) {
  struct Case {
    const char* name;
    double previous_age, age, window, repeat;
    bool due;
  };
  // From 230 to 260 the first time is reached exactly, and from 260 to 290 there is none, as 260
  // was already used. From 230 to 500 five times pass, but the answer is still a single yes. The
  // age 200 is the base they are counted from and not a reminder itself.
  const Case cases[] = {
      {"the first reminder time reached exactly", 230, 260, 100, 60, true},
      {"just short of it", 230, 259.9, 100, 60, false},
      {"between two reminder times", 260, 290, 100, 60, false},
      {"the next reminder time", 290, 320, 100, 60, true},
      {"several times passed at once give one reminder", 230, 500, 100, 60, true},
      {"still inside the window", 150, 190, 100, 60, false},
      {"twice the window exactly is no reminder yet", 180, 200, 100, 60, false},
      {"no repeat", 230, 260, 100, 0, false},
      {"a window of 0", 0, 600, 0, 60, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(reminder_due(c.previous_age, c.age, c.window, c.repeat), c.due);
  }
}

// A state is entered at its threshold but left only at its clear level, so a measure that hovers
// between the two does not flap.
TEST(AlertPolicyTest, HysteresisLeavesAStateOnlyPastItsClearLevel) {
  struct Case {
    const char* direction;
    double measure;
    std::optional<int> previous;
    int expected;
  };
  // Clear levels lie on the normal side of their thresholds: lower than them for "above", higher
  // for "below".
  const ClearLevels above{75.0, 90.0};  // warning 80, critical 95
  const ClearLevels below{25.0, 12.0};  // warning 20, critical 10
  // For "above", 78 is under the warning threshold of 80 but over the clear level of 75, so it
  // stays a warning if it was one and is normal otherwise. At exactly 75 the warning ends. Coming
  // from critical, 78 has passed the clear level of 90 and drops to warning, not to normal,
  // because the warning's own clear level still holds it. 70 is past both.
  const std::vector<Case> cases{
      {"above", 78, std::nullopt, RC_NORMAL},  {"above", 78, RC_NORMAL, RC_NORMAL},
      {"above", 78, RC_WARNING, RC_WARNING},   {"above", 75, RC_WARNING, RC_NORMAL},
      {"above", 92, RC_CRITICAL, RC_CRITICAL}, {"above", 85, RC_CRITICAL, RC_WARNING},
      {"above", 78, RC_CRITICAL, RC_WARNING},  {"above", 70, RC_CRITICAL, RC_NORMAL},
      {"above", 96, RC_WARNING, RC_CRITICAL},  {"below", 22, RC_WARNING, RC_WARNING},
      {"below", 26, RC_WARNING, RC_NORMAL},    {"below", 11, RC_CRITICAL, RC_CRITICAL},
      {"below", 15, RC_CRITICAL, RC_WARNING},  {"below", 30, RC_CRITICAL, RC_NORMAL},
  };
  for (const Case& test : cases) {
    // The -1 only labels a missing previous state in the trace; the call itself gets the empty
    // optional.
    SCOPED_TRACE(::testing::Message() << test.direction << " " << test.measure << " from "
                                      << test.previous.value_or(-1));
    const bool is_above = std::string(test.direction) == "above";
    EXPECT_EQ(classify_with_hysteresis(json(test.direction), test.measure, is_above ? 80 : 20,
                                       is_above ? 95 : 10, is_above ? above : below, test.previous),
              test.expected);
  }
  // Without clear levels, as classify().
  EXPECT_EQ(classify_with_hysteresis(json("above"), 78, 80, 95, {}, RC_WARNING), RC_NORMAL);
}

// A clear level in the record wins over the rule's, and only the keys of the direction asked for
// are read.
TEST(AlertPolicyTest, OverridesBringClearLevelsForTheirDirection) {
  const AlertPolicy policy = AlertPolicy::of_rule(json{{"clear_warning", 70}});
  const json record{{"upper_warning", 90},
                    {"upper_critical", 99},
                    {"upper_clear_critical", 95},
                    {"lower_clear_warning", 40}};
  // The record has no upper_clear_warning, so the rule's 70 remains, while critical comes from the
  // record's 95.
  const ClearLevels above = clear_levels(policy, json("above"), record);
  EXPECT_EQ(above.warning, 70.0);
  EXPECT_EQ(above.critical, 95.0);
  // Here the record's 40 replaces the rule's 70. Neither source gives a critical level for this
  // direction, so it stays empty and the upper 95 does not leak in.
  const ClearLevels below = clear_levels(policy, json("below"), record);
  EXPECT_EQ(below.warning, 40.0);
  EXPECT_FALSE(below.critical.has_value());
  // A level that is not a number is an error and is not skipped in favour of the rule's.
  EXPECT_THROW(clear_levels(policy, json("above"), json{{"upper_clear_warning", "x"}}), RuleError);
}

// Each bad field has to be refused with a message that names it, so that whoever wrote the rule
// can find it.
TEST(AlertPolicyTest, PolicyFieldsThatCannotBeUsedAreNamed) {
  // Covers wrong types, values out of range and unknown words. The misspelt key 'stat' shows that
  // unknown keys inside no_data are refused too, and the boolean that true is not taken as 1
  // second.
  const std::vector<std::pair<json, std::string>> cases{
      {{{"recoveries", "sometimes"}}, "'recoveries'"},
      {{{"first_sighting", true}}, "'first_sighting'"},
      {{{"no_data", 300}}, "'no_data'"},
      {{{"no_data", {{"after_secs", "300"}}}}, "no_data.after_secs"},
      {{{"no_data", {{"after_secs", 300}, {"state", "normal"}}}}, "no_data.state"},
      {{{"no_data", {{"after_secs", 300}, {"stat", "critical"}}}}, "'stat'"},
      {{{"no_data", {{"after_secs", 300}, {"empty_result", "hosts"}}}}, "no_data.empty_result"},
      {{{"clear_warning", "70"}}, "'clear_warning'"},
      {{{"repeat_secs", "3600"}}, "'repeat_secs'"},
      {{{"repeat_secs", -60}}, "'repeat_secs'"},
      {{{"recovery_after_secs", true}}, "'recovery_after_secs'"},
      {{{"recovery_after_secs", -1}}, "'recovery_after_secs'"},
  };
  for (const auto& [fields, named] : cases) {
    SCOPED_TRACE(fields.dump());
    // Caught by hand because the message is checked as well; reaching ADD_FAILURE means that the
    // bad field was accepted.
    try {
      AlertPolicy::of_rule(fields);
      ADD_FAILURE() << "accepted";
    } catch (const RuleError& error) {
      EXPECT_NE(std::string(error.what()).find(named), std::string::npos) << error.what();
    }
  }
  // A rule without any policy field has every option off, which is the default the timelines above
  // rely on.
  const AlertPolicy defaults = AlertPolicy::of_rule(json::object());
  EXPECT_FALSE(defaults.recoveries_after_alert || defaults.first_sighting_problems ||
               defaults.no_data || defaults.has_clear_levels());
  const AlertPolicy warning =
      AlertPolicy::of_rule(json{{"no_data", {{"after_secs", 300}, {"state", "warning"}}}});
  // ASSERT and not EXPECT, because the next lines dereference the optional.
  ASSERT_TRUE(warning.no_data);
  EXPECT_EQ(warning.no_data->rc, RC_WARNING);
  EXPECT_FALSE(warning.no_data->empty_result_objects);
  // Only the value "objects" is shown to turn this on; left out, as in the policy before, it stays
  // off.
  const AlertPolicy objects =
      AlertPolicy::of_rule(json{{"no_data", {{"after_secs", 300}, {"empty_result", "objects"}}}});
  EXPECT_TRUE(objects.no_data->empty_result_objects);
}

}  // namespace
}  // namespace kelpwarden
