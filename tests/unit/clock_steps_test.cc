#include "core/clock_steps.h"

#include <gtest/gtest.h>

#include <vector>

namespace kelpwarden {
namespace {

TEST(ClockStepsTest, OnlyAWallClockSetBackAgainstTheMonotonicOneIsAStep) {
  struct Reading {
    double wall;
    double steady;
    double back;  // the step this reading reports
  };
  const std::vector<Reading> readings{
      {1000, 10, 0},    // the first reading only sets the pace
      {1060, 70, 0},    // both clocks ran 60 s
      {1121, 130, 0},   // a second of correction is no step
      {580, 190, 601},  // set back: 1181 expected, 580 read
      {640, 250, 0},    // the new pace holds
      {2640, 310, 0},   // set forward: not counted as set back
      {2599, 311, 42},  // set back again
  };
  ClockSteps steps;
  for (const Reading& reading : readings) {
    SCOPED_TRACE(reading.wall);
    EXPECT_DOUBLE_EQ(steps.observe(reading.wall, reading.steady), reading.back);
  }
  EXPECT_DOUBLE_EQ(steps.set_back(), 643);
}

TEST(ClockStepsTest, AStampAheadOfTheClockIsJudgedByTheClockThatWroteIt) {
  struct Case {
    double now, stamp, set_back, age;
  };
  for (const Case& c : std::vector<Case>{{100, 40, 0, 60},
                                         {100, 40, 600, 60},    // behind now: as it reads
                                         {100, 130, 600, 570},  // ahead: written before the step
                                         {100, 130, 0, 0},      // ahead without a step seen
                                         {100, 800, 600, 0}}) {
    EXPECT_DOUBLE_EQ(judged_age(c.now, c.stamp, c.set_back), c.age) << c.stamp << " " << c.set_back;
  }
}

}  // namespace
}  // namespace kelpwarden
