/*
 * Checks what the linter says about rules, overrides and their key names before a daemon uses
 * them. The linter returns findings, which are either problems or notes; most tests change one
 * field of a sound sample rule, lint it and search the problem texts for a phrase. Other tests
 * fill the same message templates as the alert path does, so that the linter's verdict and the
 * text really sent agree. Rows with an empty expectation guard against false alarms.
 */
#include "rules/rule_lint.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "rules/row_evaluation.h"
#include "rules/template.h"
#include "support/worker_fixture.h"

namespace kelpwarden {
namespace {

using nlohmann::json;

// Joins the problem texts, one to a line, and drops the notes; an empty result therefore means no
// problems, though notes may exist. The newline after each text also lets a test match the end of
// a message.
std::string problems(const std::vector<Finding>& findings) {
  std::string text;
  for (const Finding& finding : findings) {
    if (finding.kind == Finding::Kind::problem) text += finding.text + "\n";
  }
  return text;
}

TEST(RuleLintTest, AWindowMustHoldAnEvaluationStrictlyInside) {
  struct Case {
    double window;
    double cycle;
    bool fires;
  };
  // The rows fit one reading: some multiple of the cycle must lie strictly between the window and
  // twice the window. With 33 and 60, 60 lies between 33 and 66; with 30 and 60 it only touches
  // the upper end, and with 60 and 60 the multiples 60 and 120 are both ends. A window of 0 leaves
  // no room at all.
  for (const Case& test : std::vector<Case>{{30, 60, false},
                                            {60, 60, false},
                                            {55, 60, true},
                                            {59, 60, true},
                                            {54, 60, true},
                                            {120, 40, true},
                                            {40, 40, false},
                                            {20, 40, false},
                                            {33, 60, true},
                                            {63, 60, true},
                                            {90, 60, true},
                                            {300, 60, true},
                                            {10, 2, true},
                                            {0, 60, false}}) {
    SCOPED_TRACE(::testing::Message() << test.window << " s every " << test.cycle << " s");
    EXPECT_EQ(window_can_fire(test.window, test.cycle), test.fires);
  }
  const std::string found = problems(lint_rule(testing::cpu_rule(60)));
  EXPECT_NE(found.find("'alert_duration_secs' 60.0 never alerts a lasting problem with a 60.0 s "
                       "cycle"),
            std::string::npos)
      << found;
  // 59 works because 60 lies between 59 and 118, and 61 because 120 lies between 61 and 122.
  EXPECT_NE(found.find("the nearest values that work are 59 or 61"), std::string::npos) << found;
  // With a 20 s cycle the same window is sound: an evaluation at 80 s falls between 60 and 120.
  // Without the option the cycle is 60 s, as the message above shows.
  EXPECT_EQ(problems(lint_rule(testing::cpu_rule(60), LintOptions{20})), "");
  EXPECT_EQ(problems(lint_rule(testing::cpu_rule(300))), "");
  // A window of 0 is a way of never alerting, and says so as a note.
  EXPECT_EQ(problems(lint_rule(testing::cpu_rule(0))), "");
}

TEST(RuleLintTest, NoDataAndClearLevelsThatCannotWork) {
  struct Case {
    json fields;
    std::string problem;  // empty: none
  };
  // Each row is laid over a rule with a 300 s window, warning 80 and critical 95.5. A clear level
  // may equal its threshold but not pass it, and for a rule that alerts below, the forbidden side
  // is the other one: 15 is too low for a warning at 20. The limits of 3600 s are exclusive. A
  // misspelt field is named together with the closest known one.
  const std::vector<Case> cases{
      {{{"no_data", {{"after_secs", 300}}}}, ""},
      {{{"no_data", {{"after_secs", 30}}}}, "below one cycle (60.0 s)"},
      {{{"no_data", {{"after_secs", 3600}}}}, "not below 3600.0 s"},
      {{{"no_data", {{"after_secs", 300}, {"state", "down"}}}}, "no_data.state"},
      {{{"no_data", {{"after_secs", 300}, {"empty_result", "objects"}}}}, ""},
      {{{"no_data", {{"after_secs", 300}, {"empty_result", "rule"}}}}, ""},
      {{{"no_data", {{"after_secs", 300}, {"empty_result", "all"}}}}, "no_data.empty_result"},
      {{{"clear_warning", 75}, {"clear_critical", 90}}, ""},
      {{{"clear_warning", 80}}, ""},
      {{{"clear_warning", 85}}, "'clear_warning' 85.0 lies above 'warning' 80.0"},
      {{{"clear_critical", 96}}, "'clear_critical' 96.0 lies above 'critical' 95.5"},
      {{{"alert_threshold", "below"}, {"warning", 20}, {"critical", 10}, {"clear_warning", 15}},
       "'clear_warning' 15.0 lies below 'warning' 20.0"},
      {{{"recoveries", "never"}}, "'recoveries'"},
      {{{"repeat_secs", 3600}, {"recovery_after_secs", 900}}, ""},
      {{{"repeat_secs", "3600"}}, "'repeat_secs' is not a number of seconds"},
      {{{"repeat_secs", -1}}, "'repeat_secs' is not a number of seconds"},
      {{{"recovery_after_secs", false}}, "'recovery_after_secs' is not a number of seconds"},
      {{{"recovery_after_secs", 3600}}, "'recovery_after_secs' 3600.0 is not below 3600.0 s"},
      {{{"repeat_secx", 3600}}, "unknown field 'repeat_secx' (did you mean repeat_secs?)"},
      {{{"recovery_afer_secs", 900}}, "(did you mean recovery_after_secs?)"},
      {{{"close_on_expiry", true}}, ""},
      {{{"close_on_expiry", false}}, ""},
      {{{"close_on_expiri", true}}, "(did you mean close_on_expiry?)"},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.fields.dump());
    json rule = testing::cpu_rule(300);
    // update replaces whole top-level fields and keeps the others, so a row tests its own fields
    // against an otherwise sound rule.
    rule.update(test.fields);
    const std::string found = problems(lint_rule(rule));
    // A row without a phrase demands no problem of any sort; the others demand their phrase and
    // allow further problems beside it.
    if (test.problem.empty()) {
      EXPECT_EQ(found, "");
    } else {
      EXPECT_NE(found.find(test.problem), std::string::npos) << found;
    }
  }
}

TEST(RuleLintTest, RemindersThatCannotWorkAsMeantAreNoted) {
  // The counterpart of problems(): keeps the notes and drops the rest.
  const auto notes = [](const json& rule) {
    std::string text;
    for (const Finding& finding : lint_rule(rule)) {
      if (finding.kind == Finding::Kind::note) text += finding.text + "\n";
    }
    return text;
  };
  json fast = testing::cpu_rule(300);
  // Half a cycle: a reminder cannot come more often than the rule is evaluated, so this deserves a
  // note but is no error.
  fast["repeat_secs"] = 30;
  EXPECT_NE(notes(fast).find("'repeat_secs' 30.0 is below one cycle (60.0 s)"), std::string::npos)
      << notes(fast);
  // A window of 0 never alerts, so there is nothing for the reminders to repeat.
  json never = testing::cpu_rule(0);
  never["repeat_secs"] = 600;
  EXPECT_NE(notes(never).find("announces none"), std::string::npos) << notes(never);
  json fine = testing::cpu_rule(300);
  fine["repeat_secs"] = 3600;
  // Other notes may be present; just those about this field are ruled out.
  EXPECT_EQ(notes(fine).find("repeat_secs"), std::string::npos) << notes(fine);
}

TEST(RuleLintTest, ThresholdOrderIsJudgedByTheDirection) {
  struct Case {
    std::string direction;
    double warning;
    double critical;
    bool swapped;
  };
  // Above, the critical value has to be the higher one; below, the lower one. The same pair of
  // numbers is thus right in one direction and wrong in the other.
  for (const Case& test : std::vector<Case>{{"above", 80, 95, false},
                                            {"above", 95, 80, true},
                                            {"below", 20, 10, false},
                                            {"below", 10, 20, true}}) {
    SCOPED_TRACE(test.direction + " " + std::to_string(test.warning) + "/" +
                 std::to_string(test.critical));
    json rule = testing::cpu_rule(300);
    rule["alert_threshold"] = test.direction;
    rule["warning"] = test.warning;
    rule["critical"] = test.critical;
    const std::string found = problems(lint_rule(rule));
    // Compares two truth values, so a missing complaint fails the test as much as a needless one.
    EXPECT_EQ(found.find("swap them") != std::string::npos, test.swapped) << found;
  }
}

TEST(RuleLintTest, UnknownFieldsAreProblemsWithTheNearestName) {
  struct Case {
    const char* name;
    json record;
    bool is_override;
    std::string problem;  // empty: none about fields
  };
  json typo = testing::cpu_rule(300);
  typo["recoverys"] = "after_alert";
  // Carries two typos at two depths and serves two cases, each of which looks for its own; nested
  // fields are reported with their path.
  json nested = testing::cpu_rule(300);
  nested["messages"]["criticl"] = "x";
  nested["no_data"] = {{"after_secs", 300}, {"sate", "warning"}};
  // No known field is close to this name, so the message makes no suggestion.
  json unrelated = testing::cpu_rule(300);
  unrelated["owner"] = "team-a";
  // Uses optional fields at the top level and in both nested objects; a known field missing from
  // the linter's list would show up here.
  json full = testing::cpu_rule(300);
  full.update({{"enabled", true},
               {"recoveries", "after_alert"},
               {"first_sighting", "problems"},
               {"no_data", {{"after_secs", 300}, {"state", "warning"}}},
               {"clear_warning", 75}});
  full["messages"]["no_data"] = "{host} quiet";
  const std::vector<Case> cases{
      {"a typo", typo, false, "unknown field 'recoverys' (did you mean recoveries?)"},
      {"in messages", nested, false, "unknown field 'messages.criticl' (did you mean critical?)"},
      {"in no_data", nested, false, "unknown field 'no_data.sate' (did you mean state?)"},
      {"far from every name", unrelated, false, "unknown field 'owner': the daemon ignores it"},
      {"every field known", full, false, ""},
      {"an override",
       {{"upper_warnng", 90}, {"upper_critical", 95}},
       true,
       "unknown field 'upper_warnng' (did you mean upper_warning?)"},
      {"a whole override",
       {{"upper_warning", 90},
        {"upper_critical", 95},
        {"lower_clear_warning", 3},
        {"lower_warning", 5},
        {"lower_critical", 1}},
       true,
       ""},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    // Rules and overrides have separate sets of known fields, so each record goes to its own
    // linter.
    const std::string found =
        problems(test.is_override ? lint_override(test.record) : lint_rule(test.record));
    // Looks for complaints about fields alone, since these records may draw other findings.
    if (test.problem.empty()) {
      EXPECT_EQ(found.find("unknown field"), std::string::npos) << found;
    } else {
      EXPECT_NE(found.find(test.problem), std::string::npos) << found;
    }
  }
}

TEST(RuleLintTest, TheShippedBelowRuleHasItsThresholdsInOrder) {
  // KELPWARDEN_SOURCE_DIR has to be defined by the build, as the file is read from the source tree
  // and not from the working directory.
  std::ifstream file(std::string(KELPWARDEN_SOURCE_DIR) + "/deploy/demo/rules/disk.json");
  ASSERT_TRUE(file) << "the demo's disk rule is missing";
  const json rule = json::parse(file).at("metricquery:disk");
  // Asserted first because the order of the thresholds is judged by the direction: in a rule that
  // alerts above, the check below would prove something else.
  ASSERT_EQ(rule.at("alert_threshold"), "below");
  const std::string found = problems(lint_rule(rule));
  EXPECT_EQ(found.find("swap them"), std::string::npos) << found;
}

TEST(RuleLintTest, OverrideClearLevelsOnTheWrongSide) {
  // An upper bound clears at or under its threshold, a lower bound at or over it: 85 is under 90
  // and 8 is over 5, so both are right.
  EXPECT_EQ(problems(lint_override(json{{"upper_warning", 90},
                                        {"upper_critical", 99},
                                        {"upper_clear_warning", 85},
                                        {"lower_warning", 10},
                                        {"lower_critical", 5},
                                        {"lower_clear_critical", 8}})),
            "");
  const std::string found = problems(lint_override(
      json{{"upper_warning", 90}, {"upper_critical", 99}, {"upper_clear_warning", 95}}));
  EXPECT_NE(found.find("'upper_clear_warning' 95.0 lies above 'upper_warning' 90.0"),
            std::string::npos)
      << found;
  // A clear level of the wrong type is reported as a problem and does not make the linter throw.
  EXPECT_NE(
      problems(lint_override(json{
                   {"upper_warning", 90}, {"upper_critical", 99}, {"upper_clear_critical", "x"}}))
          .find("'upper_clear_critical' is not a number"),
      std::string::npos);
}

// Thresholds in the wrong order for their direction would classify values between them as
// critical and none as warning: an error, as for rules; equal ones a note.
TEST(RuleLintTest, OverrideThresholdsInTheWrongOrder) {
  struct Case {
    json record;
    std::string problem;  // empty: none
    bool note;
  };
  for (const Case& c : {
           Case{json{{"upper_warning", 90}, {"upper_critical", 99}}, "", false},
           Case{json{{"lower_warning", 10}, {"lower_critical", 5}}, "", false},
           Case{json{{"upper_warning", 99}, {"upper_critical", 90}},
                "'upper_warning' 99.0 is above 'upper_critical' 90.0", false},
           Case{json{{"lower_warning", 5}, {"lower_critical", 10}},
                "'lower_warning' 5.0 is below 'lower_critical' 10.0", false},
           Case{json{{"upper_warning", 90}, {"upper_critical", 90}}, "", true},
       }) {
    // The findings are kept, because both the problems and the notes in them are checked.
    const std::vector<Finding> findings = lint_override(c.record);
    const std::string found = problems(findings);
    if (c.problem.empty()) {
      EXPECT_EQ(found, "") << c.record.dump();
    } else {
      EXPECT_NE(found.find(c.problem), std::string::npos) << found;
    }
    // Equal thresholds leave no value that is a warning and not yet critical; the rule still
    // works, so this is looked for among the notes.
    const bool noted = std::any_of(findings.begin(), findings.end(), [](const Finding& finding) {
      return finding.kind == Finding::Kind::note &&
             finding.text.find("are equal") != std::string::npos;
    });
    EXPECT_EQ(noted, c.note) << c.record.dump();
  }
}

// A message naming a field that no row has would go out as the raw template: an error.
TEST(RuleLintTest, AMessageThatCannotBeFilledIsAProblem) {
  json rule = testing::cpu_rule(300);
  // The host could be filled, but one unknown field is enough to have the whole message sent as
  // written.
  rule["messages"]["warning"] = "{host} at {mesure:.1f}";
  const std::string found = problems(lint_rule(rule));
  EXPECT_NE(found.find("the 'warning' message cannot be filled and would be sent as written"),
            std::string::npos)
      << found;
}

// Widths and precisions up to the cap on alert texts fill (and are cut there); beyond it the
// template is in error, and lint says which number is too large.
TEST(RuleLintTest, WidthsAndPrecisionsBeyondTheTextCapAreTemplateErrors) {
  // One row of data with each field that the templates below name, so that a failure comes from
  // the width or precision and not from a missing value.
  RowDatum datum;
  datum.name = "CPU";
  datum.host = "web01";
  datum.obj = "1";
  datum.measure = 97.5;
  datum.warning = 80.0;
  datum.critical = 95.5;
  struct Case {
    std::string message;
    bool fills;
  };
  // 4096 is the last number accepted and 4097 the first refused. In the accepted rows the padding
  // or digits, together with the rest, exceed the cap, so the filled text also has to be cut. The
  // 23 digits of the last row do not fit a 64-bit integer and must still be reported as too large.
  const std::vector<Case> cases{
      {"{host} {measure:4096}|\u00e9{obj}", true}, {"{host} {measure:.4096f}", true},
      {"{host:<4096} {obj:.4096}", true},          {"{host} {measure:4097}|\u00e9{obj}", false},
      {"{host} {measure:999999}", false},          {"{host} {measure:.4097f}", false},
      {"{host:.99999999999999999999999}", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    json rule = testing::cpu_rule(300);
    rule["messages"]["critical"] = c.message;
    // The same rule goes through the alert path and through the linter, so the two cannot come to
    // differ on which templates are valid.
    const std::string text = state_message(rule, RC_CRITICAL, datum);
    const std::string found = problems(lint_rule(rule));
    if (c.fills) {
      // Six bytes are enough to show that the fields were filled: the template itself begins with
      // a brace.
      EXPECT_EQ(text.substr(0, 6), "web01 ");
      EXPECT_LE(text.size(), kMaxMessageBytes);
      // The linter's complaint would name the message by its state, so the absence of that word
      // means it accepted the template.
      EXPECT_EQ(found.find("critical"), std::string::npos) << found;
    } else {
      EXPECT_EQ(text, c.message);  // sent as written, as any template that cannot be filled
      EXPECT_NE(found.find("the 'critical' message cannot be filled and would be sent as written: "
                           "the width or precision"),
                std::string::npos)
          << found;
      EXPECT_NE(found.find("is above 4096, the longest text a template may produce"),
                std::string::npos)
          << found;
    }
  }
  // Cut at a character's start, never inside one.
  json rule = testing::cpu_rule(300);
  // 4090 bytes and the bar make 4091, and each accented letter takes two more: two of them end at
  // 4095, the third would end at 4097. The cut therefore falls one byte short of 4096, after a
  // whole letter.
  rule["messages"]["critical"] = "{host:>4090}|\u00e9\u00e9\u00e9\u00e9";
  const std::string cut = state_message(rule, RC_CRITICAL, datum);
  EXPECT_EQ(cut.size(), kMaxMessageBytes - 1);
  EXPECT_EQ(cut.substr(cut.size() - 2), "\u00e9");
  // The same rule without a template: 4095 bytes and a two-byte letter are one too many, so the
  // letter goes entirely.
  EXPECT_EQ(capped_message(std::string(kMaxMessageBytes - 1, 'x') + "\u00e9").size(),
            kMaxMessageBytes - 1);
}

// Filling stops at the cap: the fields after it are never printed, so 40 fields of the largest
// width cost no more than one text.
TEST(RuleLintTest, FillingStopsAtTheCap) {
  std::string message;
  for (int i = 0; i < 40; ++i) message += "{host:>4096}";
  message += "{no such field}";  // past the cap: not read
  RowDatum datum;
  datum.host = "web01";
  int printed = 0;
  // The callback receives a field's name and format and appends the value to the output; the last
  // argument is the length at which filling stops.
  const std::string text = fill_template(
      message,
      [&](std::string_view, std::string_view spec, std::string& out) {
        ++printed;
        out += format_text_value(datum.host, spec);
      },
      kMaxMessageBytes + 1);
  // The limit here is 4097: after the first field the text has 4096 bytes, so a second is printed,
  // and at 8192 filling ends.
  EXPECT_EQ(printed, 2);
  // A field that has been begun is kept whole, so the result may exceed the limit and the caller
  // has to cut it.
  EXPECT_EQ(text.size(), 2 * 4096u);
  // A literal text is cut at the limit too.
  EXPECT_EQ(fill_template(
                std::string(100'000, 'x'), [](auto, auto, auto&) {}, 10)
                .size(),
            10u);
  // Without a limit the template fails as it always has.
  EXPECT_THROW(fill_template(message, datum.template_record()), TemplateError);
  // The same message sent as an alert: the unknown field at its end is never reached, so the text
  // is filled, not sent raw, and is then cut to exactly the cap.
  json rule = testing::cpu_rule(300);
  rule["messages"]["critical"] = message;
  datum.name = "CPU";
  datum.obj = "1";
  datum.warning = 80.0;
  datum.critical = 95.5;
  EXPECT_EQ(state_message(rule, RC_CRITICAL, datum).size(), kMaxMessageBytes);
}

// An override key stands for one host and one object: a ':' more than the one between them could
// be in either name, so lint says how to write each reading.
TEST(RuleLintTest, OverrideKeysMustNameOneHostAndObject) {
  struct Case {
    std::string key;
    std::string problem;  // empty: none
  };
  // Exactly one unescaped colon may follow the prefix, and what stands after it may be empty. Two
  // unescaped colons can be split in two ways, and the message spells out both; with five the list
  // is shortened and ends in dots. A stray backslash is given by its place in the whole key name,
  // counted from 1: in the last row five characters of prefix, the C and the colon come before it,
  // so it is the eighth.
  const std::vector<Case> cases{
      {"mhst:web01:/var", ""},
      {R"(mhst:10.0.0.1\:9100:cpu0)", ""},
      {R"(mhst:10.0.0.1:9100\:cpu0)", ""},
      {R"(mhst:C\:\\temp:disk)", ""},
      {"mhst:web01:", ""},
      {"mhst:10.0.0.1:9100:cpu0",
       R"(the key name is ambiguous: it has 2 ':' after mhst: and no row looks it up; write a ':' )"
       R"(inside a host or object as '\:' and a '\' as '\\': mhst:10.0.0.1:9100\:cpu0 for host )"
       R"(10.0.0.1 and object 9100:cpu0; mhst:10.0.0.1\:9100:cpu0 for host 10.0.0.1:9100 and )"
       R"(object cpu0)"},
      {"mhst:fe80::1:2:3:x", "it has 5 ':' after mhst:"},
      {"mhst:fe80::1:2:3:x", "; ...\n"},
      {"mhst:web01", "the key name has no ':' between host and object"},
      {R"(mhst:C:\temp:disk)",
       R"(the '\' at 8 of the key name escapes neither ':' nor '\': write a backslash inside a )"
       R"(host or object as '\\')"},
  };
  const json record{{"upper_warning", 90}, {"upper_critical", 99}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    // The key is judged by itself, apart from the record stored under it.
    const std::string found = problems(lint_override_key(c.key));
    if (c.problem.empty()) {
      EXPECT_EQ(found, "");
    } else {
      EXPECT_NE(found.find(c.problem), std::string::npos) << found;
    }
  }
  EXPECT_EQ(problems(lint_rule_key("metricquery:cpu")), "");
  // Rule names are not split into host and object, so a backslash inside one is plain text; at the
  // end of the name it is refused.
  EXPECT_EQ(problems(lint_rule_key(R"(metricquery:a\b)")), "");
  EXPECT_NE(problems(lint_rule_key(R"(metricquery:cpu\)")).find("ends in '\\'"), std::string::npos);
}

}  // namespace
}  // namespace kelpwarden

namespace kelpwarden {
namespace {

// A rule's source must be one the configuration has; without a configuration it is not judged.
TEST(RuleLintTest, ARuleNamingAnUnknownSourceIsAProblem) {
  nlohmann::json rule = testing::cpu_rule(300);
  // Two edits away from the configured name used below, near enough for a suggestion.
  rule["source"] = "influks";
  // The sources are left unset here, which is not the same as an empty list: unset means that no
  // name can be judged.
  LintOptions options;
  EXPECT_EQ(problems(lint_rule(rule, options)), "");
  options.sources = std::vector<std::string>{"influx"};
  // Compared in full, not searched for a phrase, so this also shows that it is the one problem
  // found.
  EXPECT_EQ(problems(lint_rule(rule, options)),
            "'source' is influks, which the configuration has no source of (did you mean "
            "influx?): the rule is not run\n");
  rule["source"] = "influx";
  EXPECT_EQ(problems(lint_rule(rule, options)), "");
  // A source that is not a string gets a message of its own, without a suggestion, and does not
  // make the linter throw.
  rule["source"] = 3;
  EXPECT_EQ(problems(lint_rule(rule, options)),
            "'source' is 3, not the name of a source: the rule is not run\n");
}

}  // namespace
}  // namespace kelpwarden
