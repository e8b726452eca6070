#include "outputs/outbox_journal.h"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <sstream>
#include <thread>

#include "outputs/held_journal.h"
#include "support/redis_server.h"

namespace kelpwarden {
namespace {

using namespace std::chrono_literals;

RedisStoreOptions store_at(int port) {
  RedisStoreOptions options;
  options.port = port;
  options.prefix = "state";
  return options;
}

std::unique_ptr<OutboxJournal> journal(int port, const std::string& instance,
                                       const std::string& output = "packets",
                                       std::chrono::milliseconds ttl = 60s,
                                       std::function<bool(long long)> process_gone = {}) {
  OutboxJournalOptions options;
  options.instance_id = instance;
  options.output = output;
  options.host_name = "vm";
  options.owner_ttl = ttl;
  return std::make_unique<OutboxJournal>(store_at(port), options, std::move(process_gone));
}

std::vector<std::string> entries_of(const std::vector<OutboxJournal::Taken>& taken) {
  std::vector<std::string> all;
  for (const auto& one : taken) all.insert(all.end(), one.entries.begin(), one.entries.end());
  return all;
}

TEST(OutboxJournalTest, WhatAGoneOwnerHeldIsTakenOverOnceInOrder) {
  testing::RedisServer redis;
  const int never = 0;
  auto first =
      journal(redis.port(), "other:11:1", "packets", 300ms, [&](long long) { return never != 0; });
  first->append({"a", "b", "c", "d"});
  first->remove({"b"});
  auto other_output = journal(redis.port(), "other:11:1", "webhook http://h:1", 300ms);
  other_output->append({"w"});

  auto taker = journal(redis.port(), "vm:22:2");
  // Its owner renews its mark: nothing to take.
  EXPECT_TRUE(taker->take_over().empty());
  std::this_thread::sleep_for(500ms);  // the marks expire
  const auto taken = taker->take_over();
  ASSERT_EQ(taken.size(), 1u);
  EXPECT_EQ(taken[0].instance, "other:11:1");
  EXPECT_EQ(taken[0].entries, (std::vector<std::string>{"a", "c", "d"}));
  // Moved into the taker's own list, the old one gone; another instance finds nothing more.
  EXPECT_EQ(redis.command({"LRANGE", taker->list_key("vm:22:2"), "0", "-1"}), "a\nc\nd");
  EXPECT_EQ(redis.command({"EXISTS", taker->list_key("other:11:1")}), "0");
  EXPECT_TRUE(journal(redis.port(), "vm:33:3")->take_over().empty());
  // The webhook's list is left for an instance with that output.
  EXPECT_EQ(entries_of(journal(redis.port(), "vm:44:4", "webhook http://h:1")->take_over()),
            (std::vector<std::string>{"w"}));
}

// A process of this machine that no longer runs needs no waiting for its mark to expire; one
// that runs, or one of another machine, does.
TEST(OutboxJournalTest, ADeadProcessOfThisHostIsTakenOverAtOnce) {
  testing::RedisServer redis;
  journal(redis.port(), "vm:11:1")->append({"here"});
  journal(redis.port(), "elsewhere:12:1")->append({"there"});
  journal(redis.port(), "vm:13:1")->append({"running"});
  auto taker = journal(redis.port(), "vm:22:2", "packets", 60s,
                       [](long long pid) { return pid == 11 || pid == 12; });
  EXPECT_EQ(entries_of(taker->take_over()), (std::vector<std::string>{"here"}));
}

// An orderly end leaves what is held for the next instance at once, and no list when empty.
TEST(OutboxJournalTest, ReleaseLeavesWhatIsHeldAndRemovesAnEmptyList) {
  testing::RedisServer redis;
  auto held = journal(redis.port(), "vm:11:1", "packets", 60s, [](long long) { return false; });
  held->append({"left"});
  held->release();
  auto emptied = journal(redis.port(), "vm:12:1", "packets", 60s, [](long long) { return false; });
  emptied->append({"sent"});
  emptied->remove({"sent"});
  emptied->release();
  EXPECT_EQ(redis.command({"EXISTS", emptied->list_key("vm:12:1")}), "0");
  auto taker = journal(redis.port(), "vm:22:2", "packets", 60s, [](long long) { return false; });
  EXPECT_EQ(entries_of(taker->take_over()), (std::vector<std::string>{"left"}));
}

// A state store that restarted empty forgot the index; the owner's renewals write it again, so
// that what it holds from then on can still be found.
TEST(OutboxJournalTest, TheIndexComesBackAfterTheStoreLostIt) {
  testing::RedisServer redis;
  auto owner = journal(redis.port(), "vm:11:1", "packets", 300ms, [](long long) { return false; });
  owner->append({"lost"});
  redis.command({"FLUSHALL"});
  owner->keep_alive(true);
  owner->append({"kept"});
  std::this_thread::sleep_for(500ms);  // the owner is gone now
  auto taker = journal(redis.port(), "vm:22:2", "packets", 60s, [](long long) { return false; });
  EXPECT_EQ(entries_of(taker->take_over()), (std::vector<std::string>{"kept"}));
}

// In a cluster a list and its marks live on one node, so that taking over works there too.
TEST(OutboxJournalTest, TakingOverWorksOnARedisCluster) {
  testing::RedisCluster cluster;
  const int port = cluster.nodes().front()->port();
  auto gone = journal(port, "other:11:1", "packets", 200ms);
  gone->append({"x", "y"});
  std::this_thread::sleep_for(400ms);
  auto taker = journal(port, "vm:22:2");
  EXPECT_EQ(entries_of(taker->take_over()), (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(entries_of(journal(port, "vm:33:3")->take_over()), std::vector<std::string>{});
}

// A state store that does not answer: the entries are held in memory only, said once, and
// written once it answers again.
TEST(HeldJournalTest, EntriesWaitInMemoryWhileTheStoreIsDown) {
  testing::RedisServer redis;
  std::ostringstream log;
  HeldJournal held(make_logger(true, std::make_shared<spdlog::sinks::ostream_sink_mt>(log)),
                   "The alert outbox", journal(redis.port(), "vm:11:1"));
  redis.stop();
  EXPECT_FALSE(held.write({"one", "two"}));
  EXPECT_FALSE(held.write({"three"}));
  held.forget("two");  // delivered meanwhile: never needs writing
  EXPECT_FALSE(held.keeps_all());
  const std::string said = "The alert outbox: the state store cannot keep the held alerts (";
  EXPECT_NE(log.str().find(said), std::string::npos) << log.str();
  EXPECT_EQ(log.str().find(said), log.str().rfind(said)) << "said more than once";
  redis.start();
  for (int i = 0; i < 100 && !held.keeps_all(); ++i) {
    held.tick();
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(held.keeps_all());
  EXPECT_NE(log.str().find("The alert outbox: the state store keeps the held alerts again"),
            std::string::npos);
  auto reader = journal(redis.port(), "vm:11:1");
  std::string listed = redis.command({"LRANGE", reader->list_key("vm:11:1"), "0", "-1"});
  EXPECT_TRUE(listed == "one\nthree" || listed == "three\none") << listed;
}

// A reload that moves the state store: what is held goes to the new one, and the old one keeps no
// copy that an instance there would send again.
TEST(HeldJournalTest, HeldEntriesMoveWithTheStateStore) {
  testing::RedisServer old_store;
  testing::RedisServer new_store;
  std::ostringstream log;
  HeldJournal held(make_logger(true, std::make_shared<spdlog::sinks::ostream_sink_mt>(log)),
                   "The alert outbox", journal(old_store.port(), "vm:11:1"));
  ASSERT_TRUE(held.write({"a", "b"}));
  held.forget("a");
  held.replace(journal(new_store.port(), "vm:11:1"), {"b", "c"});
  EXPECT_TRUE(held.keeps_all());
  auto reader = journal(new_store.port(), "vm:11:1");
  EXPECT_EQ(new_store.command({"LRANGE", reader->list_key("vm:11:1"), "0", "-1"}), "b\nc");
  EXPECT_EQ(old_store.command({"EXISTS", reader->list_key("vm:11:1")}), "0");
  EXPECT_EQ(old_store.command({"HLEN", "state.outbox:index"}), "0");
}

}  // namespace
}  // namespace kelpwarden
