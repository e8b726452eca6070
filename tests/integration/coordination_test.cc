#include <gtest/gtest.h>

#include <spdlog/sinks/ostream_sink.h>
#include <regex>

#include <algorithm>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "coord/coord_keys.h"
#include "coord/coordinator.h"
#include "coord/membership.h"
#include "coord/rule_leases.h"
#include "core/clock.h"
#include "daemon/expirer.h"
#include "daemon/scheduler.h"
#include "daemon/worker.h"
#include "state/state_tracker.h"
#include "store/redis_store.h"
#include "store/store_errors.h"
#include "support/redis_server.h"
#include "support/worker_fixture.h"

namespace kelpwarden {
namespace {

using namespace std::chrono_literals;
using Names = std::set<std::string>;

RedisStoreOptions store_on(int port, const std::string& prefix = "store") {
  RedisStoreOptions options;
  options.port = port;
  options.prefix = prefix;
  options.timeouts.connect = 1000ms;
  options.timeouts.io = 2000ms;
  return options;
}

const std::string kLeaseKey = "store:kelpwarden-coord:lease:metricquery:cpu";
const std::string kRegistryKey = "store:kelpwarden-coord:instances";

class CoordinationStoreTest : public ::testing::Test {
 protected:
  long long server_ms() {
    const std::string seconds = server_.command({"TIME"});
    return std::stoll(seconds.substr(0, seconds.find_first_of(" \n,"))) * 1000;
  }

  testing::RedisServer server_;
  RedisStore store_{store_on(server_.port())};
};

TEST_F(CoordinationStoreTest, OneInstanceHoldsALeaseRenewsItAndGivesItUp) {
  const RuleLeases a("a:1:1", 60s), b("b:1:1", 60s);
  EXPECT_TRUE(a.hold(store_, "metricquery:cpu").held);
  const LeaseOutcome refused = b.hold(store_, "metricquery:cpu");
  EXPECT_FALSE(refused.held);
  EXPECT_EQ(refused.holder, "a:1:1");

  server_.command({"PEXPIRE", kLeaseKey, "5000"});
  const LeaseOutcome renewed = a.hold(store_, "metricquery:cpu");
  EXPECT_TRUE(renewed.held);
  EXPECT_EQ(renewed.holder, "a:1:1");
  EXPECT_GT(std::stoll(server_.command({"PTTL", kLeaseKey})), 50'000);

  EXPECT_FALSE(b.release(store_, "metricquery:cpu"));
  EXPECT_EQ(server_.command({"GET", kLeaseKey}), "a:1:1");
  EXPECT_TRUE(a.release(store_, "metricquery:cpu"));
  EXPECT_EQ(server_.command({"EXISTS", kLeaseKey}), "0");
  EXPECT_TRUE(b.hold(store_, "metricquery:cpu").held);
}

TEST_F(CoordinationStoreTest, ALeaseRunsOutOnTheServersClock) {
  const RuleLeases a("a:1:1", 200ms), b("b:1:1", 60s);
  ASSERT_TRUE(a.hold(store_, "metricquery:cpu").held);
  EXPECT_FALSE(b.hold(store_, "metricquery:cpu").held);
  std::this_thread::sleep_for(400ms);
  EXPECT_TRUE(b.hold(store_, "metricquery:cpu").held);
}

// The registry and the leases sit in the state store beside the tracked states: no listing of
// states (a rule's, the daemon's own) takes them in, and the expiry can tell them apart.
TEST_F(CoordinationStoreTest, LeasesAndTheRegistryLieOutsideEveryListingOfStates) {
  server_.command({"SET", "store:metricquery:cpu:web01:0", "{}"});
  server_.command({"SET", "store:kelpwarden:web01:rule metricquery:cpu", "{}"});
  RuleLeases("a:1:1", 60s).hold(store_, "metricquery:cpu");
  Membership("a:1:1", 60s).heartbeat(store_, {{"host", "h"}});
  EXPECT_EQ(server_.command({"EXISTS", kLeaseKey, kRegistryKey}), "2");
  EXPECT_EQ(store_.keys("metricquery"), std::vector<std::string>{"metricquery:cpu:web01:0"});
  EXPECT_EQ(store_.keys("kelpwarden"),
            std::vector<std::string>{"kelpwarden:web01:rule metricquery:cpu"});
  for (const std::string& key : {kLeaseKey, kRegistryKey}) {
    const std::string name = store_.layout().listed_name(key);
    EXPECT_TRUE(is_coordination_name(name)) << name;
  }
  EXPECT_FALSE(is_coordination_name("metricquery:cpu:web01:0"));
  EXPECT_FALSE(is_coordination_name("kelpwarden:web01:rule metricquery:cpu"));
}

TEST_F(CoordinationStoreTest, InstancesSeeEachOtherWithTheServersTimes) {
  Membership a("a:1:1", 60s), b("b:1:1", 60s);
  a.heartbeat(store_, {{"host", "ha"}});
  const long long before_ms = server_ms();
  const MemberView view = b.heartbeat(store_, {{"host", "hb"}, {"cycle", {{"rules_run", 4}}}});
  EXPECT_EQ(view.ids(), (std::vector<std::string>{"a:1:1", "b:1:1"}));
  EXPECT_GE(view.server_ms, before_ms);
  EXPECT_LT(view.server_ms, before_ms + 5000);
  const nlohmann::json& mine = view.live[1].record;
  EXPECT_EQ(mine["host"], "hb");
  EXPECT_EQ(mine["cycle"]["rules_run"], 4);
  EXPECT_EQ(mine["heartbeat_ms"], view.server_ms);
  EXPECT_EQ(mine["expires_ms"], view.server_ms + 60'000);
  EXPECT_EQ(mine["started_ms"], view.server_ms);

  std::this_thread::sleep_for(20ms);
  const MemberView later = b.heartbeat(store_, {{"host", "hb"}});
  EXPECT_GT(later.live[1].record["heartbeat_ms"], view.server_ms);
  EXPECT_EQ(later.live[1].record["started_ms"], view.server_ms);

  EXPECT_EQ(Membership::read(store_).ids(), later.ids());
  a.leave(store_);
  EXPECT_EQ(Membership::read(store_).ids(), std::vector<std::string>{"b:1:1"});
}

TEST_F(CoordinationStoreTest, AnEntryNotRenewedInTimeIsGone) {
  Membership short_lived("a:1:1", 200ms), b("b:1:1", 60s);
  short_lived.heartbeat(store_, nlohmann::json::object());
  EXPECT_EQ(b.heartbeat(store_, nlohmann::json::object()).ids().size(), 2u);
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(Membership::read(store_).ids(), std::vector<std::string>{"b:1:1"});
  EXPECT_EQ(b.heartbeat(store_, nlohmann::json::object()).ids(), std::vector<std::string>{"b:1:1"});
  EXPECT_EQ(server_.command({"HEXISTS", kRegistryKey, "a:1:1"}), "0");
}

TEST_F(CoordinationStoreTest, EntriesThatCannotBeReadAreRemoved) {
  server_.command({"HSET", kRegistryKey, "junk", "not json"});
  server_.command({"HSET", kRegistryKey, "old", R"({"expires_ms": 5})"});
  server_.command({"HSET", kRegistryKey, "odd", R"({"expires_ms": "soon"})"});
  EXPECT_TRUE(Membership::read(store_).live.empty());
  Membership a("a:1:1", 60s);
  EXPECT_EQ(a.heartbeat(store_, nlohmann::json::object()).ids(), std::vector<std::string>{"a:1:1"});
  EXPECT_EQ(server_.command({"HLEN", kRegistryKey}), "1");
}

// Between cycles the entry is renewed on a thread of its own, with the last cycle's report and the
// first heartbeat's start; leaving stops the renewals, so the entry stays gone.
TEST_F(CoordinationStoreTest, TheEntryIsRenewedBetweenCyclesUntilTheInstanceLeaves) {
  std::ostringstream log;
  const CoordinationTimes times = coordination_times(0.6);  // the entry lives 300 ms
  const RuleLeases leases("a:1:1", times.lease);
  Coordinator coordinator(store_, leases, times,
                          make_logger(true, std::make_shared<spdlog::sinks::ostream_sink_mt>(log)),
                          {{"host", "h"}});
  coordinator.begin_cycle();
  const nlohmann::json first = Membership::read(store_).live.at(0).record;
  coordinator.set_report({{"rules_run", 3}});
  coordinator.keep_renewing(store_on(server_.port()));
  std::this_thread::sleep_for(700ms);  // no cycle meanwhile

  const MemberView view = Membership::read(store_);
  ASSERT_EQ(view.ids(), std::vector<std::string>{"a:1:1"}) << log.str();
  const nlohmann::json& renewed = view.live[0].record;
  EXPECT_EQ(renewed["started_ms"], first["started_ms"]);
  EXPECT_GT(renewed["heartbeat_ms"], first["heartbeat_ms"]);
  EXPECT_EQ(renewed["cycle"]["rules_run"], 3);
  EXPECT_EQ(renewed["host"], "h");

  coordinator.leave();
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(Membership::read(store_).live.empty());
  EXPECT_EQ(server_.command({"HEXISTS", kRegistryKey, "a:1:1"}), "0");
}

class NeverStop final : public StopSignal {
 public:
  bool stop_requested() override { return false; }
  bool wait_for(std::chrono::duration<double>) override { return true; }
};

// One daemon's main thread as far as sharing goes: its own queues, check store (logged in as
// `check_login` when given), state store, leases, coordinator and scheduler, on a shared clock.
class Instance {
 public:
  Instance(int check_port, int state_port, const std::string& id, const double& now,
           std::optional<std::pair<std::string, std::string>> check_login = std::nullopt)
      : check_store_(check_store_on(check_port, check_login)),
        state_store_(store_on(state_port, "state")),
        config_(ConfigOptions{
            .logger = make_logger(true, std::make_shared<spdlog::sinks::ostream_sink_mt>(log_)),
            .work_threads = std::nullopt,
            .check_store = std::nullopt,
            .state_store = std::nullopt,
            .daemon_config = std::nullopt,
            .alerts_enabled = std::nullopt,
            .leases = RuleLeases(id, 60s)}),
        coordinator_(state_store_, *config_.leases, coordination_times(60), config_.logger,
                     {{"host", "h"}}),
        scheduler_(
            config_, check_store_, stop_, [&now] { return now; }, options()) {}

  // Runs a cycle and returns the rules it queued; they count as finished at once.
  Names cycle() {
    scheduler_.run_cycle();
    Names queued;
    while (auto item = config_.work_queue.take(0ms)) {
      config_.rules_in_flight.finish(item->name);
      queued.insert(item->name);
    }
    return queued;
  }
  // The rules of the expiry items put since the last call; "" stands for the unlisted rules.
  Names expiry_items() {
    Names names;
    while (auto item = config_.expire_queue.take(0ms)) {
      names.insert(item->listed_rules ? "" : item->name);
    }
    return names;
  }
  std::string log() const { return log_.str(); }
  Coordinator& coordinator() { return coordinator_; }
  RedisStore& check_store() { return check_store_; }

 private:
  static RedisStoreOptions check_store_on(
      int port, const std::optional<std::pair<std::string, std::string>>& login) {
    RedisStoreOptions options = store_on(port);
    if (login) {
      options.username = login->first;
      options.password = login->second;
    }
    return options;
  }
  SchedulerOptions options() {
    SchedulerOptions options;
    options.coordinator = &coordinator_;
    return options;
  }

  std::ostringstream log_;
  RedisStore check_store_;
  RedisStore state_store_;
  Config config_;
  NeverStop stop_;
  Coordinator coordinator_;
  Scheduler scheduler_;
};

// The rules in a check store of their own; the instances share a state store.
class SharedSchedulingTest : public ::testing::Test {
 protected:
  SharedSchedulingTest() {
    for (int i = 0; i < 20; ++i) {
      const std::string name = "metricquery:rule" + std::to_string(i);
      all_.insert(name);
      checks_.command({"SET", "store:" + name, "{}"});
    }
    checks_.command({"SET", "store:metricquery:off", R"({"enabled": false})"});
  }

  std::unique_ptr<Instance> instance(const std::string& id) {
    return std::make_unique<Instance>(checks_.port(), states_.port(), id, now_);
  }
  static Names joined(const Names& a, const Names& b) {
    Names both = a;
    both.insert(b.begin(), b.end());
    return both;
  }
  static bool disjoint(const Names& a, const Names& b) {
    return std::none_of(a.begin(), a.end(), [&](const std::string& n) { return b.count(n); });
  }
  // Two instances that have just met run their rules between them from the next round on: each
  // rule once per round, by one of them, and both run some.
  void expect_shared_rounds(Instance& a, Instance& b) {
    for (int round = 0; round < 3; ++round) {
      now_ += 60;
      const Names by_a = a.cycle();
      const Names by_b = b.cycle();
      if (round == 0) {
        EXPECT_LT(by_a.size(), all_.size());
        continue;  // b takes its share from its next cycle on
      }
      EXPECT_EQ(joined(by_a, by_b), all_) << "round " << round;
      EXPECT_TRUE(disjoint(by_a, by_b)) << "round " << round;
      EXPECT_GE(by_a.size(), 4u);
      EXPECT_GE(by_b.size(), 4u);
    }
  }

  testing::RedisServer checks_;
  testing::RedisServer states_;
  double now_ = 1000;
  Names all_;
};

TEST_F(SharedSchedulingTest, TwoInstancesRunEveryRuleOncePerCycleBetweenThem) {
  auto a = instance("a:1:1");
  EXPECT_EQ(a->cycle(), all_);  // alone: every rule, and every lease
  auto b = instance("b:1:1");
  // b owns half of the rules now, but a holds their leases until it lets them go.
  EXPECT_EQ(b->cycle(), Names{});
  EXPECT_NE(b->log().find("Instance a:1:1 joined: 2 instances share the rules"), std::string::npos);
  expect_shared_rounds(*a, *b);
  EXPECT_NE(a->log().find("Instance b:1:1 joined: 2 instances share the rules"), std::string::npos);
  EXPECT_NE(a->log().find("Skipping rule metricquery:rule"), std::string::npos);
  // The registry and the leases are in the state store; the check store holds the rules alone.
  EXPECT_EQ(states_.command({"EXISTS", "state:kelpwarden-coord:instances"}), "1");
  EXPECT_EQ(checks_.command({"DBSIZE"}), "21");
}

// Operators may give the daemons a check-store user that can only read (scripts included, as long
// as they write nothing): sharing the rules needs no write there.
TEST_F(SharedSchedulingTest, InstancesWhoseCheckStoreUserMayOnlyReadShareTheRules) {
  checks_.command({"ACL", "SETUSER", "reader", "on", ">reader-secret", "~*", "&*", "-@all",
                   "+@read", "+@connection", "+@scripting", "+time", "+info", "-@write"});
  const auto login = std::make_pair(std::string("reader"), std::string("reader-secret"));
  Instance a(checks_.port(), states_.port(), "a:1:1", now_, login);
  Instance b(checks_.port(), states_.port(), "b:1:1", now_, login);
  EXPECT_THROW(a.check_store().set("metricquery:new", nlohmann::json::object()), RedisReplyError)
      << "the user can write";
  EXPECT_EQ(a.cycle(), all_);  // alone so far
  b.cycle();
  expect_shared_rounds(a, b);
  for (const Instance* instance : {&a, &b}) {
    const std::string log = instance->log();
    EXPECT_EQ(log.find("[ERROR]"), std::string::npos) << log;
    EXPECT_EQ(log.find("[WARNING]"), std::string::npos) << log;
  }
  EXPECT_EQ(checks_.command({"DBSIZE"}), "21");
}

// A Redis Cluster as state store: the registry and each lease are single keys, found on whichever
// node serves their slot.
TEST_F(SharedSchedulingTest, InstancesShareTheRulesThroughAStateStoreCluster) {
  testing::RedisCluster cluster;
  const int entry_node = cluster.nodes()[0]->port();
  Instance a(checks_.port(), entry_node, "a:1:1", now_);
  Instance b(checks_.port(), entry_node, "b:1:1", now_);
  a.cycle();
  b.cycle();
  expect_shared_rounds(a, b);
  RedisStore state(store_on(entry_node, "state"));
  EXPECT_EQ(Membership::read(state).ids(), (std::vector<std::string>{"a:1:1", "b:1:1"}));
  for (const Instance* instance : {&a, &b}) {
    EXPECT_EQ(instance->log().find("[ERROR]"), std::string::npos) << instance->log();
  }
}

TEST_F(SharedSchedulingTest, TheExpiryIsSharedTheSameWay) {
  Instance a(checks_.port(), states_.port(), "a:1:1", now_);
  Instance b(checks_.port(), states_.port(), "b:1:1", now_);
  a.cycle();
  b.cycle();
  a.expiry_items();
  b.expiry_items();
  now_ += 301;
  a.cycle();
  b.cycle();
  const Names by_a = a.expiry_items();
  const Names by_b = b.expiry_items();
  Names expected = all_;
  expected.insert({"metricquery:off", ""});
  EXPECT_EQ(joined(by_a, by_b), expected);
  EXPECT_TRUE(disjoint(by_a, by_b));
  EXPECT_FALSE(by_a.empty());
  EXPECT_FALSE(by_b.empty());
}

TEST_F(SharedSchedulingTest, AnInstanceThatLeavesHandsItsRulesOverAtOnce) {
  Instance a(checks_.port(), states_.port(), "a:1:1", now_);
  auto b = instance("b:1:1");
  for (int round = 0; round < 3; ++round) {
    a.cycle();
    b->cycle();
    now_ += 60;
  }
  b->coordinator().leave();
  b.reset();
  EXPECT_EQ(a.cycle(), all_);
  EXPECT_NE(a.log().find("Instance b:1:1 is gone: 1 instances share the rules"), std::string::npos);
}

TEST_F(SharedSchedulingTest, AnInstanceAloneRunsAndLogsWhatItWouldWithoutSharing) {
  Instance a(checks_.port(), states_.port(), "a:1:1", now_);
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(a.cycle(), all_);
    now_ += 60;
  }
  EXPECT_EQ(a.log().find("other instances"), std::string::npos);
  EXPECT_EQ(a.log().find("Instance "), std::string::npos);
  EXPECT_EQ(a.log().find("[WARNING]"), std::string::npos);
}

TEST_F(SharedSchedulingTest, AServerThatRefusesTheRegistryLeavesEveryRuleHere) {
  // A state-store user that may read and write keys but not run scripts.
  states_.command({"ACL", "SETUSER", "default", "-eval", "-evalsha"});
  Instance a(checks_.port(), states_.port(), "a:1:1", now_);
  EXPECT_EQ(a.cycle(), all_);
  now_ += 60;
  EXPECT_EQ(a.cycle(), all_);
  const std::string log = a.log();
  const std::string refusal = "Cannot share the rules with other instances through the state store";
  ASSERT_NE(log.find(refusal), std::string::npos) << log;
  EXPECT_EQ(log.find(refusal), log.rfind(refusal));  // said once
}

// Without the state store an instance cannot tell which rules are its own: it runs none this
// cycle, says which store failed, and shares again once the store is back.
TEST_F(SharedSchedulingTest, AnInstanceThatLosesTheStateStoreSkipsTheCycle) {
  auto a = instance("a:1:1");
  EXPECT_EQ(a->cycle(), all_);
  states_.stop();
  now_ += 60;
  EXPECT_EQ(a->cycle(), Names{});
  const std::string log = a->log();
  EXPECT_NE(
      log.find("[ERROR] kelpwarden - The state store failed, skipping the rest of this cycle: "),
      std::string::npos)
      << log;
  EXPECT_EQ(log.find("The check store failed"), std::string::npos) << log;
  states_.start();
  now_ += 60;
  EXPECT_EQ(a->cycle(), all_);
}

// Hands out its pages one at a time, doing `between` before every page but the first.
class PagedClient final : public QueryClient {
 public:
  PagedClient(std::vector<nlohmann::json> pages, std::function<void()> between, int& queries)
      : pages_(std::move(pages)), between_(std::move(between)), queries_(queries) {}

  nlohmann::json query(const std::string&) override { throw std::runtime_error("not used"); }
  bool query_pages(const std::string&, const PageHandler& on_page) override {
    ++queries_;
    for (std::size_t i = 0; i < pages_.size(); ++i) {
      if (i > 0 && between_) between_();
      ResultPage page = ResultPage::of_json(pages_[i]);
      if (!on_page(page)) return false;
    }
    return true;
  }

 private:
  std::vector<nlohmann::json> pages_;
  std::function<void()> between_;
  int& queries_;
};

// A worker whose instance shares its rules: the check store, on a server where the daemon may only
// read, and the state store (with the leases) on servers of their own.
class LeasedWorkerTest : public ::testing::Test {
 protected:
  LeasedWorkerTest()
      : config_(ConfigOptions{
            .logger = make_logger(true, std::make_shared<spdlog::sinks::ostream_sink_mt>(log_)),
            .work_threads = std::nullopt,
            .check_store = StoreSettings{"127.0.0.1", "store", check_server_.port()},
            .state_store = StoreSettings{"127.0.0.1", "state", state_server_.port()},
            .daemon_config = nlohmann::json{{"timestream", {{"region", "eu-west-1"}}}},
            .alerts_enabled = std::nullopt,
            .leases = RuleLeases("me:1:1", 60s)}) {
    check_server_.command({"ACL", "SETUSER", "default", "-@all", "+@read", "+@connection",
                           "+@scripting", "+time", "+info", "-@write"});
  }

  // Runs the CPU rule over two pages of two rows each; `between` comes before the second page.
  void run(std::function<void()> between, double queued_at = 0) {
    const std::vector<std::string> columns{"hostname", "cpu", "usage"};
    std::vector<nlohmann::json> pages{
        testing::query_result(columns, {{"web01", "0", "10"}, {"web01", "1", "20"}}),
        testing::query_result(columns, {{"web02", "0", "30"}, {"web02", "1", "40"}})};
    Worker worker(config_, [&](const nlohmann::json&) -> std::unique_ptr<QueryClient> {
      return std::make_unique<PagedClient>(pages, between, queries_);
    });
    worker.handle(WorkItem{"metricquery:cpu", testing::cpu_rule(), queued_at});
  }
  bool tracked(const std::string& host, const std::string& cpu) {
    return state_server_.command({"EXISTS", "state:metricquery:cpu:" + host + ":" + cpu}) == "1";
  }
  void lease_to(const std::string& instance) {
    state_server_.command({"SET", kStateLeaseKey, instance, "PX", "60000"});
  }

  static inline const std::string kStateLeaseKey = "state:kelpwarden-coord:lease:metricquery:cpu";
  testing::RedisServer check_server_;
  testing::RedisServer state_server_;
  std::ostringstream log_;
  Config config_;
  int queries_ = 0;
};

TEST_F(LeasedWorkerTest, ARunWithItsLeaseEvaluatesEveryPageAndKeepsTheLease) {
  lease_to("me:1:1");
  run(nullptr);
  EXPECT_EQ(queries_, 1);
  for (const char* host : {"web01", "web02"}) {
    EXPECT_TRUE(tracked(host, "0")) << host;
    EXPECT_TRUE(tracked(host, "1")) << host;
  }
  EXPECT_EQ(state_server_.command({"GET", kStateLeaseKey}), "me:1:1");
  EXPECT_EQ(log_.str().find("[WARNING]"), std::string::npos) << log_.str();
}

TEST_F(LeasedWorkerTest, ARuleWhoseLeaseAnotherInstanceTookIsNotRun) {
  lease_to("other:2:2");
  run(nullptr);
  EXPECT_EQ(queries_, 0);
  EXPECT_FALSE(tracked("web01", "0"));
  EXPECT_NE(log_.str().find("Rule CPU usage: instance other:2:2 has taken over its lease; it is "
                            "not run"),
            std::string::npos)
      << log_.str();
}

// The expiry of removed rules walks the whole state store: it passes over the registry (a hash)
// and the leases, and still expires the idle states beside them.
class CoordinationKeysExpiryTest : public testing::StoresFixture {};

TEST_F(CoordinationKeysExpiryTest, TheExpiryOfRemovedRulesLeavesTheRegistryAndLeasesAlone) {
  RedisStore state(store_options(*config_.state_store));
  Membership("a:1:1", 60s).heartbeat(state, {{"host", "h"}});
  ASSERT_TRUE(RuleLeases("a:1:1", 60s).hold(state, "metricquery:gone").held);
  const double now = wall_clock_seconds();
  StateTracker tracker(state, [now] { return now - 7200; });
  tracker.add("metricquery:gone:web01:3", "critical");
  Expirer expirer(config_, [now] { return now; });
  expirer.handle(ExpiryItem{"", nullptr, std::make_shared<const std::vector<std::string>>()});
  EXPECT_EQ(server_.command({"EXISTS", "state:metricquery:gone:web01:3"}), "0");
  EXPECT_EQ(server_.command({"HEXISTS", "state:kelpwarden-coord:instances", "a:1:1"}), "1");
  EXPECT_EQ(server_.command({"GET", "state:kelpwarden-coord:lease:metricquery:gone"}), "a:1:1");
  EXPECT_EQ(log().find("[WARNING]"), std::string::npos) << log();
  EXPECT_EQ(log().find("kelpwarden-coord"), std::string::npos) << log();
}

// An entry is renewed well within its life, so that a live instance never lapses between two
// renewals (a slow renewal takes some of the margin); a dead one is gone within half a cycle.
TEST(CoordinationTimesTest, EntriesAreRenewedSeveralTimesWithinTheirLife) {
  for (const double cycle : {1.0, 2.0, 60.0, 300.0}) {
    SCOPED_TRACE(cycle);
    const CoordinationTimes times = coordination_times(cycle);
    const double member_secs = std::chrono::duration<double>(times.member).count();
    EXPECT_LE(times.heartbeat_every_secs * 2, member_secs);
    EXPECT_LE(member_secs, cycle / 2);
    EXPECT_GE(std::chrono::duration<double>(times.lease).count(), member_secs);
  }
}

// A run queued longer ago than a lease lasts (the daemon was frozen, or its workers busy): the
// lease has rightly gone to another instance, and the line says so instead of suggesting that a
// rule was queued while another instance held it.
TEST_F(LeasedWorkerTest, ARunThatWaitedPastItsLeaseSaysSo) {
  lease_to("other:2:2");
  run(nullptr, steady_seconds() - 75);
  EXPECT_EQ(queries_, 0);
  const std::string log = log_.str();
  EXPECT_TRUE(std::regex_search(
      log,
      std::regex(R"(Rule CPU usage: 75\.\d s passed since its lease was last confirmed, longer )"
                 R"(than a lease lasts \(this daemon was stalled or busy\), and instance )"
                 R"(other:2:2 has it now; it is not run)")))
      << log;
  EXPECT_EQ(log.find("has taken over its lease"), std::string::npos) << log;
}

TEST_F(LeasedWorkerTest, ALeaseTakenDuringTheRunStopsItBeforeTheNextPage) {
  lease_to("me:1:1");
  run([this] { lease_to("other:2:2"); });
  EXPECT_TRUE(tracked("web01", "0"));
  EXPECT_TRUE(tracked("web01", "1"));
  EXPECT_FALSE(tracked("web02", "0"));
  EXPECT_FALSE(tracked("web02", "1"));
  const std::string log = log_.str();
  EXPECT_NE(log.find("Rule CPU usage: instance other:2:2 has taken over its lease; the rest of its "
                     "result is not evaluated"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("more pages than are read"), std::string::npos) << log;
  EXPECT_EQ(state_server_.command({"GET", kStateLeaseKey}), "other:2:2");
}

TEST_F(LeasedWorkerTest, AnInstanceThatLosesTheStateStoreStopsTheRun) {
  lease_to("me:1:1");
  bool first_page_tracked = false;
  run([this, &first_page_tracked] {
    first_page_tracked = tracked("web01", "0") && tracked("web01", "1");
    state_server_.stop();
  });
  EXPECT_TRUE(first_page_tracked);
  const std::string log = log_.str();
  EXPECT_NE(log.find("Rule CPU usage: its lease cannot be confirmed"), std::string::npos) << log;
  EXPECT_EQ(log.find("web02"), std::string::npos) << log;  // the second page is not evaluated
}

}  // namespace
}  // namespace kelpwarden
