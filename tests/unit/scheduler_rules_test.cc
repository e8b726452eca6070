#include <gtest/gtest.h>

#include "daemon/scheduler.h"

namespace kelpwarden {
namespace {

TEST(RuleIsDueTest, OnlyAbsentTrueAndOneQueueTheRule) {
  const std::pair<const char*, bool> cases[] = {
      {R"({})", true},
      {R"({"enabled": true})", true},
      {R"({"enabled": 1})", true},
      {R"({"enabled": 1.0})", true},
      {R"({"enabled": 1e0})", true},
      {R"({"enabled": false})", false},
      {R"({"enabled": 0})", false},
      {R"({"enabled": 2})", false},
      {R"({"enabled": -1})", false},
      {R"({"enabled": 1.5})", false},
      {R"({"enabled": null})", false},
      {R"({"enabled": "1"})", false},
      {R"({"enabled": "true"})", false},
      {R"({"enabled": [1]})", false},
      {R"({"enabled": {}})", false},
  };
  for (const auto& [text, due] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(rule_is_due(nlohmann::json::parse(text)), due);
  }
}

TEST(CyclePauseTest, RestOfTheMinuteWithAOneSecondFloor) {
  struct Case {
    double work;
    double sleep;
    bool slow;
  };
  const Case cases[] = {
      {0.0, 60.0, false}, {12.5, 47.5, false}, {59.0, 1.0, false},
      {59.5, 1.0, true},  {61.5, 1.0, true},   {75.0, 1.0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.work);
    const CyclePause pause = pause_after(c.work);
    EXPECT_DOUBLE_EQ(pause.seconds, c.sleep);
    EXPECT_EQ(pause.slow, c.slow);
  }
  // Short cycles: the floor is a tenth of the cycle.
  const Case short_cycles[] = {{0.25, 0.75, false}, {0.85, 0.15, false}, {0.95, 0.1, true}};
  for (const Case& c : short_cycles) {
    SCOPED_TRACE(c.work);
    const CyclePause pause = pause_after(c.work, 1.0);
    EXPECT_NEAR(pause.seconds, c.sleep, 1e-9);
    EXPECT_EQ(pause.slow, c.slow);
  }
}

}  // namespace
}  // namespace kelpwarden
