/*
 * Runs one set of expectations on the state tracker twice, once with its state in memory and once
 * in Redis, so that both must behave alike. Time comes from a clock that the tests move by hand,
 * which makes durations exact without waiting. A last test, outside the parameterised ones, pins
 * down the JSON record and key that the tracker leaves in Redis.
 */
#include "state/state_tracker.h"

#include <gtest/gtest.h>

#include "store/redis_store.h"
#include "support/redis_server.h"

namespace kelpwarden {
namespace {

using nlohmann::json;

// The same behaviour over the in-memory store and over a real redis-server.
class StateTrackerTest : public ::testing::TestWithParam<bool> {
 protected:
  // The clock reads now_ through the fixture at each call, so a test moves time by changing that
  // field. The parameter picks the backend: true starts a server, false uses memory alone.
  StateTrackerTest() {
    auto clock = [this] { return now_; };
    if (GetParam()) {
      server_ = std::make_unique<testing::RedisServer>();
      RedisStoreOptions options;
      options.port = server_->port();
      options.prefix = "state";
      store_ = std::make_unique<RedisStore>(options);
      tracker_ = std::make_unique<StateTracker>(*store_, clock);
    } else {
      tracker_ = std::make_unique<StateTracker>(clock);
    }
  }

  StateTracker& tracker() { return *tracker_; }

  // Another exception type is not caught here and fails the test by itself, so the type is checked
  // as well as the text.
  void expect_not_tracked(const std::function<void()>& operation) {
    try {
      operation();
      ADD_FAILURE() << "no error";
    } catch (const InvalidValueError& error) {
      EXPECT_STREQ(error.what(), "That object id is not being tracked");
    }
  }

  // The quarter second is exact in binary, so adding 2.5 or 60 brings no rounding into the
  // expected durations.
  double now_ = 1'700'000'000.25;
  std::unique_ptr<testing::RedisServer> server_;
  // Members are destroyed in reverse order, so the tracker goes before the store it was given, and
  // the store before its server. Keep this order.
  std::unique_ptr<RedisStore> store_;
  std::unique_ptr<StateTracker> tracker_;
};

TEST_P(StateTrackerTest, UntrackedIdsFailEveryOperationButExistsAndAdd) {
  EXPECT_FALSE(tracker().exists("web01:3"));
  expect_not_tracked([&] { tracker().current_state("web01:3"); });
  expect_not_tracked([&] { tracker().current_duration("web01:3"); });
  expect_not_tracked([&] { tracker().last_touched_duration("web01:3"); });
  expect_not_tracked([&] { tracker().get_data("web01:3"); });
  expect_not_tracked([&] { tracker().set_data("web01:3", 1); });
  expect_not_tracked([&] { tracker().update("web01:3", "normal"); });
  expect_not_tracked([&] { tracker().remove("web01:3"); });
  EXPECT_FALSE(tracker().exists("web01:3"));  // nothing was written by the failures
}

TEST_P(StateTrackerTest, AddStartsTrackingAndRefusesASecondAdd) {
  const json result{{"alert_hostname", "web01"}, {"rc", 0}};
  tracker().add("web01:3", "normal", result);
  EXPECT_TRUE(tracker().exists("web01:3"));
  EXPECT_EQ(tracker().current_state("web01:3"), "normal");
  EXPECT_EQ(tracker().get_data("web01:3"), result);
  now_ += 2.5;
  EXPECT_DOUBLE_EQ(tracker().current_duration("web01:3"), 2.5);
  EXPECT_DOUBLE_EQ(tracker().last_touched_duration("web01:3"), 2.5);

  try {
    tracker().add("web01:3", "critical", json{{"other", 1}});
    ADD_FAILURE() << "no error";
  } catch (const InvalidValueError& error) {
    EXPECT_STREQ(error.what(), "That object id is already being tracked");
  }
  // The refused add carried another state and other data; neither may have replaced the first.
  EXPECT_EQ(tracker().current_state("web01:3"), "normal");
  EXPECT_EQ(tracker().get_data("web01:3"), result);
}

TEST_P(StateTrackerTest, DataLeftOutIsNullAndAPassedNullIsStored) {
  tracker().add("a", "normal");
  EXPECT_TRUE(tracker().get_data("a").is_null());
  tracker().add("b", "normal", json{{"x", 1}});
  // A null passed here is a present value, unlike data left out, which would keep the old object.
  // The state changes too, because an update with an unchanged state ignores its data.
  tracker().update("b", "warning", json(nullptr));
  EXPECT_TRUE(tracker().get_data("b").is_null());
}

TEST_P(StateTrackerTest, UpdateKeepsOrReplacesStateTimesAndData) {
  struct Step {
    const char* state;
    std::optional<json> data;
    double at;
    bool changed;
    const char* state_after;
    json data_after;
    double age_after;  // seconds since last_change, read at `at`
  };
  const double t0 = now_;
  tracker().add("web01:3", "normal", json("first"));
  // The steps share one record, so each starts from what the one before left. Data is taken only
  // when the state changes: the first step's is ignored. In the third step the last change was at
  // t0 + 120 and the reading is at t0 + 180, giving an age of 60.
  const Step steps[] = {
      {"normal", json("ignored"), t0 + 60, false, "normal", "first", 60},
      {"critical", json("second"), t0 + 120, true, "critical", "second", 0},
      {"critical", std::nullopt, t0 + 180, false, "critical", "second", 60},
      {"Critical", std::nullopt, t0 + 240, true, "Critical", "second", 0},  // case matters
      {"warning", json("third"), t0 + 300, true, "warning", "third", 0},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.state);
    now_ = step.at;
    EXPECT_EQ(tracker().update("web01:3", step.state, step.data), step.changed);
    EXPECT_EQ(tracker().current_state("web01:3"), step.state_after);
    EXPECT_EQ(tracker().get_data("web01:3"), step.data_after);
    EXPECT_DOUBLE_EQ(tracker().current_duration("web01:3"), step.age_after);
    // Even an update that changes nothing counts as a touch, so this is zero after each step.
    EXPECT_DOUBLE_EQ(tracker().last_touched_duration("web01:3"), 0);
  }
}

TEST_P(StateTrackerTest, SetDataChangesNoTime) {
  tracker().add("web01:3", "critical", json("old"));
  now_ += 30;
  tracker().set_data("web01:3", json{{"new", true}});
  now_ += 30;
  EXPECT_EQ(tracker().get_data("web01:3"), (json{{"new", true}}));
  // Both durations span the two waits, 30 + 30 = 60; had set_data reset a time, that one would
  // read 30.
  EXPECT_DOUBLE_EQ(tracker().current_duration("web01:3"), 60);
  EXPECT_DOUBLE_EQ(tracker().last_touched_duration("web01:3"), 60);
}

TEST_P(StateTrackerTest, RemoveEndsTrackingAndAnAddStartsAfresh) {
  tracker().add("web01:3", "warning");
  tracker().remove("web01:3");
  EXPECT_FALSE(tracker().exists("web01:3"));
  expect_not_tracked([&] { tracker().remove("web01:3"); });
  now_ += 100;
  tracker().add("web01:3", "normal");
  // A change time left over from before the removal would give 100 here.
  EXPECT_DOUBLE_EQ(tracker().current_duration("web01:3"), 0);
}

TEST_P(StateTrackerTest, DurationsArePlainDifferencesEvenWhenTheClockGoesBack) {
  tracker().add("web01:3", "normal");
  now_ -= 10;
  // The negative result is passed on, not clamped to zero, so callers must cope with it.
  EXPECT_DOUBLE_EQ(tracker().current_duration("web01:3"), -10);
}

TEST_P(StateTrackerTest, TimesKeepFullPrecision) {
  now_ = 1'700'000'000.123456789;
  tracker().add("web01:3", "normal");
  now_ += 3600.9;
  // Compared exactly, not within a tolerance: a time that lost digits on its way through the store
  // would show up here.
  EXPECT_EQ(tracker().last_touched_duration("web01:3"), now_ - 1'700'000'000.123456789);
}

INSTANTIATE_TEST_SUITE_P(Stores, StateTrackerTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Redis" : "Memory"; });

TEST(StateTrackerRedisLayoutTest, RecordsLiveUnderThePrefixAndTheObjectId) {
  testing::RedisServer server;
  RedisStoreOptions options;
  options.port = server.port();
  options.prefix = "state";
  RedisStore store(options);
  StateTracker tracker(store, [] { return 1000.5; });
  tracker.add("metricquery:cpu:web01:3", "critical", json{{"rc", 2}});
  // Comparing parsed JSON leaves the order of the fields free. The colons inside the object id go
  // into the key unchanged, after the prefix and one more colon.
  const json stored = json::parse(server.command({"GET", "state:metricquery:cpu:web01:3"}));
  EXPECT_EQ(stored, (json{{"id", "metricquery:cpu:web01:3"},
                          {"track_start", 1000.5},
                          {"last_change", 1000.5},
                          {"last_touched", 1000.5},
                          {"state", "critical"},
                          {"data", {{"rc", 2}}}}));
}

}  // namespace
}  // namespace kelpwarden
