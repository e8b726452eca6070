#include "daemon/scheduler.h"

#include <gtest/gtest.h>

#include <spdlog/sinks/ostream_sink.h>
#include "core/clock.h"

#include <sstream>

#include "silence/silence_store.h"
#include "support/redis_server.h"

namespace kelpwarden {
namespace {

using nlohmann::json;
using Names = std::vector<std::string>;

// Stops after a given number of waits, or when told to; records every wait.
class ScriptedStop final : public StopSignal {
 public:
  bool stop_requested() override {
    ++checks;
    return requested || (stop_after_checks > 0 && checks >= stop_after_checks);
  }
  bool wait_for(std::chrono::duration<double> duration) override {
    waits.push_back(duration.count());
    return waits.size() >= stop_after_waits;
  }

  bool requested = false;
  int checks = 0;
  int stop_after_checks = 0;  // 0: never
  std::size_t stop_after_waits = 1;
  std::vector<double> waits;
};

class SchedulerTest : public ::testing::Test {
 protected:
  SchedulerTest()
      : check_store_(options()),
        config_(ConfigOptions{
            .logger = make_logger(false, std::make_shared<spdlog::sinks::ostream_sink_mt>(log_)),
            .work_threads = std::nullopt,
            .check_store = std::nullopt,
            .state_store = std::nullopt,
            .daemon_config = std::nullopt,
            .alerts_enabled = std::nullopt}),
        scheduler_(config_, check_store_, stop_, [this] { return now_; }) {}

  RedisStoreOptions options() {
    RedisStoreOptions options;
    options.port = server_.port();
    return options;
  }

  void put_rule(const std::string& key, const std::string& value) {
    server_.command({"SET", "store:" + key, value});
  }

  // KEYS order is the server's and may change between calls, so listings compare sorted.
  Names listed_sorted() {
    Names names = check_store_.keys("metricquery");
    std::sort(names.begin(), names.end());
    return names;
  }

  static Names sorted(Names names) {
    std::sort(names.begin(), names.end());
    return names;
  }

  // True when `part` appears within `whole` in the same order.
  static bool in_same_order(const Names& part, const Names& whole) {
    auto next = whole.begin();
    for (const auto& name : part) {
      next = std::find(next, whole.end(), name);
      if (next == whole.end()) return false;
    }
    return true;
  }

  Names drain_work() {
    Names names;
    while (auto item = config_.work_queue.take(std::chrono::milliseconds(0))) {
      EXPECT_TRUE(item->config.is_object());
      names.push_back(item->name);
      config_.rules_in_flight.finish(item->name);  // as a worker does when it is done
    }
    return names;
  }

  // The rules' expiry items; a pass ends with one item for the states of removed rules, which is
  // checked here and kept in removed_rules_.
  std::vector<ExpiryItem> drain_expiry() {
    std::vector<ExpiryItem> items;
    while (auto item = config_.expire_queue.take(std::chrono::milliseconds(0))) {
      items.push_back(std::move(*item));
    }
    removed_rules_.reset();
    if (items.empty()) return items;
    EXPECT_TRUE(items.back().listed_rules != nullptr);
    EXPECT_EQ(items.back().name, "");
    removed_rules_ = items.back().listed_rules;
    items.pop_back();
    for (const auto& item : items) EXPECT_EQ(item.listed_rules, nullptr) << item.name;
    if (removed_rules_) {
      EXPECT_EQ(*removed_rules_, names_of(items));
    }
    return items;
  }

  static Names names_of(const std::vector<ExpiryItem>& items) {
    Names names;
    for (const auto& item : items) names.push_back(item.name);
    return names;
  }

  static Names without(Names names, const Names& removed) {
    std::erase_if(names, [&](const std::string& name) {
      return std::find(removed.begin(), removed.end(), name) != removed.end();
    });
    return names;
  }

  testing::RedisServer server_;
  std::ostringstream log_;
  RedisStore check_store_;
  Config config_;
  ScriptedStop stop_;
  double now_ = 1000.0;
  Scheduler scheduler_;
  std::shared_ptr<const Names> removed_rules_;  // of the last expiry pass drained
};

TEST_F(SchedulerTest, QueuesDueRulesAndGivesEveryRuleAnExpiryItemOnTheFirstCycle) {
  put_rule("metricquery:plain", R"({"name": "plain"})");
  put_rule("metricquery:true", R"({"enabled": true})");
  put_rule("metricquery:one", R"({"enabled": 1})");
  put_rule("metricquery:onepointzero", R"({"enabled": 1.0})");
  put_rule("metricquery:team1:cpu", R"({"name": "colons"})");
  put_rule("metricquery:false", R"({"enabled": false})");
  put_rule("metricquery:zero", R"({"enabled": 0})");
  put_rule("metricquery:null", R"({"enabled": null})");
  put_rule("metricquery:text", R"({"enabled": "1"})");
  put_rule("mhst:web01:3", R"({"upper_warning": 90})");  // an override, not a rule

  scheduler_.run_cycle();

  const Names listed = listed_sorted();
  ASSERT_EQ(listed.size(), 9u);
  const Names work = drain_work();
  EXPECT_EQ(sorted(work), without(listed, {"metricquery:false", "metricquery:zero",
                                           "metricquery:null", "metricquery:text"}));
  const auto expiry = drain_expiry();
  EXPECT_EQ(sorted(names_of(expiry)), listed);
  EXPECT_TRUE(in_same_order(work, names_of(expiry)));  // both follow the one listing
  for (const auto& item : expiry) {
    SCOPED_TRACE(item.name);
    EXPECT_TRUE(item.config.is_object());
  }
}

TEST_F(SchedulerTest, ExpiryPassesComeWhenMoreThan300SecondsHavePassed) {
  put_rule("metricquery:cpu", "{}");
  const std::pair<double, bool> cycles[] = {
      {1000.0, true}, {1060.0, false}, {1300.0, false}, {1300.5, true}, {1360.0, false}};
  for (const auto& [at, pass] : cycles) {
    SCOPED_TRACE(at);
    now_ = at;
    scheduler_.run_cycle();
    EXPECT_EQ(drain_work(), Names{"metricquery:cpu"});  // every cycle, whatever was queued before
    EXPECT_EQ(drain_expiry().size(), pass ? 1u : 0u);
  }
}

TEST_F(SchedulerTest, RulesThatCannotBeReadAreSkippedWithAWarning) {
  put_rule("metricquery:good", "{}");
  put_rule("metricquery:notjson", "{oops");
  put_rule("metricquery:array", "[1, 2]");
  put_rule("metricquery:empty", "");
  put_rule("metricquery:bad\xff", "{}");
  // Printing or copying a value this deep would recurse past the end of the stack.
  put_rule("metricquery:deep", R"({"name": "deep", "warning": )" + std::string(100'000, '[') +
                                   std::string(100'000, ']') + "}");

  scheduler_.run_cycle();

  EXPECT_EQ(drain_work(), Names{"metricquery:good"});
  const auto expiry = drain_expiry();
  // Broken rules keep ageing out their states; a name that is not text cannot be handed on.
  EXPECT_EQ(sorted(names_of(expiry)), without(listed_sorted(), {"metricquery:bad\xff"}));
  for (const auto& item : expiry) {
    SCOPED_TRACE(item.name);
    EXPECT_EQ(item.config.is_null(), item.name != "metricquery:good");
  }
  const std::string log = log_.str();
  for (const char* expected :
       {"[WARNING] kelpwarden - Skipping rule metricquery:notjson: the value stored under "
        "store:metricquery:notjson is not JSON",
        "[WARNING] kelpwarden - Skipping rule metricquery:array: its value is not a JSON object",
        "[WARNING] kelpwarden - Skipping rule metricquery:empty: it has no value",
        "[WARNING] kelpwarden - Skipping rule metricquery:bad\\xff: its name is not valid UTF-8",
        "[WARNING] kelpwarden - Skipping rule metricquery:deep: the value stored under "
        "store:metricquery:deep: the value is nested deeper than 64 levels"}) {
    EXPECT_NE(log.find(expected), std::string::npos) << expected << "\n" << log;
  }
}

TEST_F(SchedulerTest, AKeyOfAnotherTypeIsABadRuleAndTheCycleGoesOn) {
  put_rule("metricquery:a", "{}");
  server_.command({"HSET", "store:metricquery:notes", "text", "not a rule"});
  put_rule("metricquery:z", "{}");
  scheduler_.run_cycle();
  EXPECT_EQ(sorted(drain_work()), (Names{"metricquery:a", "metricquery:z"}));
  const auto expiry = drain_expiry();
  EXPECT_EQ(sorted(names_of(expiry)),
            (Names{"metricquery:a", "metricquery:notes", "metricquery:z"}));
  EXPECT_NE(log_.str().find("[WARNING] kelpwarden - Skipping rule metricquery:notes: WRONGTYPE"),
            std::string::npos)
      << log_.str();
  EXPECT_EQ(log_.str().find("[ERROR]"), std::string::npos) << log_.str();
}

TEST_F(SchedulerTest, ARuleStillRunningIsNotQueuedAgain) {
  put_rule("metricquery:slow", "{}");
  put_rule("metricquery:quick", "{}");
  scheduler_.run_cycle();
  // A worker has taken and finished the quick rule; the slow one is still running.
  config_.work_queue.take(std::chrono::milliseconds(0));
  config_.work_queue.take(std::chrono::milliseconds(0));
  config_.rules_in_flight.finish("metricquery:quick");
  now_ += 60;
  scheduler_.run_cycle();
  EXPECT_EQ(drain_work(), Names{"metricquery:quick"});
  EXPECT_NE(log_.str().find("[WARNING] kelpwarden - Skipping rule metricquery:slow: its previous "
                            "run has not finished after "),
            std::string::npos)
      << log_.str();
  config_.rules_in_flight.finish("metricquery:slow");
  now_ += 60;
  scheduler_.run_cycle();
  EXPECT_EQ(sorted(drain_work()), (Names{"metricquery:quick", "metricquery:slow"}));
}

TEST_F(SchedulerTest, DownServerSkipsTheCycleAndTheNextCycleRecovers) {
  put_rule("metricquery:cpu", "{}");
  server_.stop();
  scheduler_.run_cycle();
  EXPECT_EQ(drain_work(), Names{});
  EXPECT_EQ(drain_expiry().size(), 0u);
  EXPECT_NE(log_.str().find("[ERROR] kelpwarden - The check store failed, skipping the rest of "
                            "this cycle: Error connecting to 127.0.0.1:"),
            std::string::npos)
      << log_.str();

  server_.start();
  put_rule("metricquery:cpu", "{}");
  now_ += 60;
  scheduler_.run_cycle();
  EXPECT_EQ(drain_work(), Names{"metricquery:cpu"});
  EXPECT_EQ(drain_expiry().size(), 1u);  // the failed cycle ran no expiry pass
}

TEST_F(SchedulerTest, StopInTheMiddleOfACycleQueuesNothingMore) {
  for (int i = 0; i < 5; ++i) put_rule("metricquery:r" + std::to_string(i), "{}");
  stop_.stop_after_checks = 3;
  scheduler_.run_cycle();
  EXPECT_EQ(drain_work().size(), 2u);
  EXPECT_EQ(drain_expiry().size(), 0u);
}

TEST_F(SchedulerTest, RunSleepsTheRestOfTheMinuteAndWarnsAfterSlowCycles) {
  // The fake clock moves 30.75 seconds at every reading: a cycle reads it at its start, for the
  // expiry check and at its end, so each cycle's work time is 61.5 seconds.
  double clock = 0;
  Scheduler slow(config_, check_store_, stop_, [&] { return clock += 30.75; });
  stop_.stop_after_waits = 2;
  slow.run();
  EXPECT_EQ(stop_.waits, (std::vector<double>{1.0, 1.0}));
  EXPECT_NE(log_.str().find("[WARNING] kelpwarden - Main loop work took 61.500 seconds"),
            std::string::npos)
      << log_.str();

  stop_.waits.clear();
  SchedulerOptions on_a_slot;
  on_a_slot.wall_clock = [] { return 1'800'000'000.0; };  // a whole minute since the epoch
  Scheduler quick(
      config_, check_store_, stop_, [] { return 5.0; }, on_a_slot);
  quick.run();
  EXPECT_EQ(stop_.waits, (std::vector<double>{60.0, 60.0}));
}

TEST_F(SchedulerTest, EachCycleEndsWithALineOfWhatItDid) {
  put_rule("metricquery:due", "{}");
  put_rule("metricquery:off", R"({"enabled": false})");
  put_rule("metricquery:broken", "{oops");
  config_.rows_evaluated += 12;
  config_.alert_counters.queued += 3;
  config_.alert_counters.sent += 2;
  config_.alert_counters.retried += 4;
  config_.alert_counters.held += 1;
  config_.query_times.add(0.5, true);
  config_.query_times.add(1.25, false);
  stop_.stop_after_waits = 1;
  scheduler_.run();
  EXPECT_NE(log_.str().find("[INFO] kelpwarden - Cycle: 1 rules queued, 0 still running, 1 not "
                            "enabled, 1 unreadable in "),
            std::string::npos)
      << log_.str();
  EXPECT_NE(log_.str().find("s; since the last cycle 2 queries (1 failed, longest 1.250 s), 12 "
                            "rows evaluated, 0 skipped, 3 alerts queued, 2 sent, 4 failed sends, 0 "
                            "dropped; 1 alert held"),
            std::string::npos)
      << log_.str();
  // The same figures, for the metrics thread.
  const auto figures = config_.figures_queue.take(std::chrono::milliseconds(0));
  ASSERT_TRUE(figures);
  EXPECT_EQ(figures->rules_queued, 1);
  EXPECT_EQ(figures->rules_not_enabled, 1);
  EXPECT_EQ(figures->rules_unreadable, 1);
  EXPECT_EQ(figures->rows, 12);
  EXPECT_EQ(figures->alert_send_failures, 4);
  EXPECT_EQ(figures->work_queue, 1);  // the rule just queued
  EXPECT_EQ(figures->queries, 2);
  EXPECT_EQ(figures->queries_failed, 1);
  EXPECT_DOUBLE_EQ(figures->query_secs_avg, 0.875);
  EXPECT_DOUBLE_EQ(figures->query_secs_max, 1.25);
  EXPECT_NEAR(figures->at, wall_clock_seconds(), 5);
}

// Sleeps on a fake clock: each wait moves it by what was asked plus `oversleep`; stops once
// `cycles` cycle lines were seen.
class ClockedStop final : public StopSignal {
 public:
  ClockedStop(double& now, double oversleep) : now_(now), oversleep_(oversleep) {}
  bool stop_requested() override { return stopping; }
  bool wait_for(std::chrono::duration<double> duration) override {
    now_ += duration.count() + oversleep_;
    return stopping;
  }
  bool stopping = false;

 private:
  double& now_;
  double oversleep_;
};

// A cycle that starts more than a tenth of a cycle after it was due says how late it is.
TEST_F(SchedulerTest, ALateCycleSaysSoInItsLine) {
  struct Case {
    double oversleep;
    const char* told;  // nullptr: the line says nothing of it
  };
  for (const Case& c : {Case{0, nullptr}, Case{5.5, nullptr}, Case{6.5, "; started 6.500 s late"},
                        Case{30, "; started 30.000 s late"}}) {
    SCOPED_TRACE(c.oversleep);
    ClockedStop stop(now_, c.oversleep);
    std::vector<std::string> lines;
    SchedulerOptions options;
    options.cycle_status = [&](const std::string& line) {
      lines.push_back(line);
      stop.stopping = lines.size() == 2;
    };
    Scheduler scheduler(
        config_, check_store_, stop, [this] { return now_; }, options);
    scheduler.run();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].find("late"), std::string::npos) << lines[0];
    if (c.told) {
      EXPECT_NE(lines[1].find(c.told), std::string::npos) << lines[1];
    } else {
      EXPECT_EQ(lines[1].find("late"), std::string::npos) << lines[1];
    }
  }
}

// What the loop does while it waits (the watchdog's word) takes from the pause instead of adding
// to it: cycles still start a cycle apart.
TEST_F(SchedulerTest, WorkDuringThePauseDoesNotDelayTheNextCycle) {
  put_rule("metricquery:cpu", "{}");
  now_ = 1020;  // a slot of the minute grid
  ClockedStop stop(now_, 0);
  std::vector<double> starts;  // the clock stands still within a cycle: its line comes at its start
  SchedulerOptions options;
  options.wall_clock = [this] { return now_; };
  options.alive = [this] { now_ += 4; };  // a slow watchdog
  options.alive_every_secs = 5;
  options.cycle_status = [&](const std::string&) {
    starts.push_back(now_);
    stop.stopping = starts.size() == 3;
  };
  Scheduler scheduler(
      config_, check_store_, stop, [this] { return now_; }, options);
  scheduler.run();
  EXPECT_EQ(starts, (std::vector<double>{1020, 1080, 1140}));
  EXPECT_EQ(log_.str().find("late"), std::string::npos) << log_.str();
  EXPECT_EQ(log_.str().find("Main loop work took"), std::string::npos) << log_.str();
}

// Cycles are due on a grid of whole cycles since the epoch, and every rule of a cycle is judged at
// its slot however late within a tenth of a cycle the cycle began; a cycle later than that, or
// off the grid, is judged at its real start.
TEST_F(SchedulerTest, RulesAreJudgedAtTheSlotOfTheirCycle) {
  put_rule("metricquery:cpu", "{}");
  struct Case {
    double first_start;  // wall clock of the first cycle
    double oversleep;    // how much each pause runs over
    std::vector<double> judged;
    bool late;
  };
  const Case cases[] = {
      // Started on a slot: every cycle is judged at its slot, even 5 s (of 60) behind it.
      {1200.0, 0, {1200, 1260, 1320}, false},
      {1200.0, 5, {1200, 1260, 1320}, false},
      // The first cycle is judged at the slot it follows within a tenth of a cycle, else (between
      // two slots) at its start; the next is on the grid.
      {1203.0, 0, {1200, 1260, 1320}, false},
      {1206.5, 0, {1206.5, 1260, 1320}, false},
      {1230.0, 0, {1230, 1260, 1320}, false},
      // More than a tenth of a cycle late: judged at the real start, and the line says so.
      {1200.0, 6.5, {1200, 1266.5, 1326.5}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.first_start << " +" << c.oversleep);
    now_ = c.first_start;
    ClockedStop stop(now_, c.oversleep);
    std::vector<double> judged;
    std::vector<std::string> lines;
    SchedulerOptions options;
    options.wall_clock = [this] { return now_; };
    options.cycle_status = [&](const std::string& line) {
      lines.push_back(line);
      while (auto item = config_.work_queue.take(std::chrono::milliseconds(0))) {
        judged.push_back(item->judged_at);
        config_.rules_in_flight.finish(item->name);
      }
      stop.stopping = lines.size() == 3;
    };
    Scheduler scheduler(
        config_, check_store_, stop, [this] { return now_; }, options);
    scheduler.run();
    EXPECT_EQ(judged, c.judged);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[2].find("started ") != std::string::npos, c.late) << lines[2];
  }
}

// Instances that start apart share the slots, so a rule that moves between them keeps its pace.
TEST_F(SchedulerTest, SchedulersStartedApartShareTheGrid) {
  put_rule("metricquery:cpu", "{}");
  std::vector<std::vector<double>> judged;
  for (double start : {1000.0, 1041.25}) {
    now_ = start;
    ClockedStop stop(now_, 0.25);
    judged.emplace_back();
    SchedulerOptions options;
    options.wall_clock = [this] { return now_; };
    options.cycle_status = [&](const std::string&) {
      while (auto item = config_.work_queue.take(std::chrono::milliseconds(0))) {
        judged.back().push_back(item->judged_at);
        config_.rules_in_flight.finish(item->name);
      }
      stop.stopping = judged.back().size() == 3;
    };
    Scheduler scheduler(
        config_, check_store_, stop, [this] { return now_; }, options);
    scheduler.run();
  }
  EXPECT_EQ(judged[0], (std::vector<double>{1000, 1020, 1080}));
  EXPECT_EQ(judged[1], (std::vector<double>{1041.25, 1080, 1140}));
}

// A cycle whose work overran the next slot is followed, a second later, by one judged at its
// real start; the one after it is back on the grid.
TEST_F(SchedulerTest, ACycleAfterASlowOneIsJudgedAtItsStartAndTheGridResumes) {
  put_rule("metricquery:cpu", "{}");
  now_ = 1200;
  ClockedStop stop(now_, 0);
  std::vector<double> judged;
  std::vector<std::string> lines;
  SchedulerOptions options;
  options.wall_clock = [this] { return now_; };
  options.cycle_status = [&](const std::string& line) {
    lines.push_back(line);
    while (auto item = config_.work_queue.take(std::chrono::milliseconds(0))) {
      judged.push_back(item->judged_at);
      config_.rules_in_flight.finish(item->name);
    }
    stop.stopping = lines.size() == 3;
  };
  // The first cycle reads the clock at its start, for the expiry check and at its end: its work
  // takes 75 s.
  int readings = 0;
  Scheduler scheduler(
      config_, check_store_, stop,
      [&] {
        if (++readings == 2) now_ += 75;
        return now_;
      },
      options);
  scheduler.run();
  EXPECT_EQ(judged, (std::vector<double>{1200, 1276, 1320}));
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[1].find("; started 16.000 s late"), std::string::npos) << lines[1];
  EXPECT_EQ(lines[2].find("late"), std::string::npos) << lines[2];
}

TEST_F(SchedulerTest, RunEndsAtOnceWhenStopWasRequestedBeforeTheFirstCycle) {
  put_rule("metricquery:cpu", "{}");
  stop_.requested = true;
  scheduler_.run();
  EXPECT_EQ(drain_work(), Names{});
  EXPECT_TRUE(stop_.waits.empty());
}

TEST_F(SchedulerTest, OnlySilencesWhoseTimeHasComeHoldPackets) {
  const double now = wall_clock_seconds();
  SilenceStore silences(check_store_);
  const auto silence = [&](const std::string& id, double starts, double ends) {
    Silence made;
    made.id = id;
    made.host = "web01";
    made.starts_at = now + starts;
    made.ends_at = now + ends;
    made.created_at = now;
    made.author = "test";
    silences.add(made);
  };
  silence("running", -60, 3600);
  silence("later", 600, 3600);
  silence("over", -3600, -60);

  scheduler_.run_cycle();

  Names active;
  for (const Silence& held : config_.silences.current()->silences()) active.push_back(held.id);
  EXPECT_EQ(active, Names{"running"});
  EXPECT_TRUE(config_.silences.current()->match("metricquery:cpu", "web01", "1") != nullptr);
  EXPECT_EQ(log_.str().find("Silence later started"), std::string::npos) << log_.str();
}

}  // namespace
}  // namespace kelpwarden
