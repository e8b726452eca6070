#include "rules/decision_log.h"

#include <gtest/gtest.h>

namespace kelpwarden {
namespace {

// A packet held back by a silence is as much a decision as one sent: the history keeps it, with
// the reason it would have gone and the silence that held it.
TEST(DecisionLogTest, EveryPacketDecisionIsKeptWithItsReasonAndSilence) {
  struct Case {
    const char* name;
    RowOutcome outcome;
    bool kept;
    std::string decision;
    std::string reason;
    std::string silence;
  };
  const AlertPolicy policy;
  const std::vector<Case> cases{
      {"held back inside the window",
       {.rc = 2, .held_back = true, .reason = DecisionReason::window},
       true,
       "held back",
       "inside the window",
       "s1"},
      {"held back first sighting",
       {.rc = 2, .is_new = true, .held_back = true, .reason = DecisionReason::first_sighting},
       true,
       "held back",
       "first sighting",
       "s1"},
      {"sent inside the window",
       {.rc = 2, .send = true, .reason = DecisionReason::window},
       true,
       "sent",
       "inside the window",
       ""},
      {"a change that sends nothing",
       {.rc = 2, .changed = true},
       true,
       "none",
       "pending: no packet before the state has held alert_duration_secs",
       ""},
      {"nothing changed", {.rc = 2}, false, "", "", ""},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    EXPECT_EQ(worth_keeping(test.outcome), test.kept);
    if (!test.kept) continue;
    const AlertResult result{"web01", "1", test.outcome.rc, "text", 1'700'000'000.0, 97.0, 80, 95};
    const HistoryEntry entry =
        row_history_entry("metricquery:cpu:web01:1", result, "rule", "critical", "critical",
                          test.outcome, policy, "s1");
    EXPECT_EQ(entry.decision, test.decision);
    EXPECT_EQ(entry.reason, test.reason);
    EXPECT_EQ(entry.silence, test.silence);
  }
}

}  // namespace
}  // namespace kelpwarden
