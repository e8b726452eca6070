#include <gtest/gtest.h>

#include <set>

#include "store/redis_store.h"
#include "store/store_errors.h"
#include "support/redis_server.h"

namespace kelpwarden {
namespace {

using nlohmann::json;

// Keys whose slots lie on three different nodes of the cluster.
struct SpreadKeys {
  std::map<int, std::string> by_port;
};

SpreadKeys spread_keys(const testing::RedisCluster& cluster) {
  SpreadKeys keys;
  for (int i = 0; keys.by_port.size() < 3 && i < 1000; ++i) {
    const std::string name = "web" + std::to_string(i) + ":cpu";
    keys.by_port.emplace(cluster.owner_port("state:" + name), name);
  }
  return keys;
}

TEST(RedisClusterTest, StoreFollowsMovedForGoodOncePerOperation) {
  testing::RedisCluster cluster;
  const SpreadKeys keys = spread_keys(cluster);
  ASSERT_EQ(keys.by_port.size(), 3u);

  const int first = cluster.nodes()[0]->port();
  const int second = cluster.nodes()[1]->port();
  const int third = cluster.nodes()[2]->port();

  RedisStoreOptions options;
  options.port = first;
  options.prefix = "state";
  RedisStore store(options);

  // A key of the second node: one redirect, and the value lands there.
  ASSERT_TRUE(store.set(keys.by_port.at(second), json{{"state", "warning"}}));
  EXPECT_EQ(store.conn().current_endpoint().port, second);
  EXPECT_EQ(cluster.nodes()[1]->command({"GET", "state:" + keys.by_port.at(second)}),
            R"({"state":"warning"})");

  // The redirect holds for later commands: the second node's key needs none now.
  EXPECT_EQ(store.get(keys.by_port.at(second)), (json{{"state", "warning"}}));
  EXPECT_EQ(store.conn().current_endpoint().port, second);

  // A key of the third node is one more redirect, in its own operation.
  EXPECT_EQ(store.exists(keys.by_port.at(third)), 0);
  EXPECT_EQ(store.conn().current_endpoint().port, third);

  // And back to the first node's key, which is now a redirect too.
  ASSERT_TRUE(store.set(keys.by_port.at(first), 1));
  EXPECT_EQ(store.conn().current_endpoint().port, first);
  EXPECT_EQ(store.get(keys.by_port.at(first)), json(1));
}

// Each node holds only its own slots' keys: a listing walks every node, or the rules and states of
// the other nodes would silently not exist for the scheduler, lint and the operator's tool.
TEST(RedisClusterTest, KeysAreListedFromEveryNode) {
  testing::RedisCluster cluster;
  RedisStoreOptions options;
  options.port = cluster.nodes()[0]->port();
  options.prefix = "state";
  RedisStore store(options);
  std::set<std::string> written;
  std::set<int> ports;
  for (int i = 0; ports.size() < 3 && i < 1000; ++i) {
    const std::string name = "metricquery:r" + std::to_string(i);
    ports.insert(cluster.owner_port("state:" + name));
    ASSERT_TRUE(store.set(name, 1));
    written.insert(name);
  }
  ASSERT_EQ(ports.size(), 3u);
  const std::vector<std::string> listed = store.keys("metricquery");
  EXPECT_EQ(std::set<std::string>(listed.begin(), listed.end()), written);
  EXPECT_EQ(listed.size(), written.size());
  const std::vector<std::string> all = store.all_keys();
  EXPECT_EQ(std::set<std::string>(all.begin(), all.end()), written);
}

// A cluster has database 0 only: another one is refused at the first command, and the error says
// so.
TEST(RedisClusterTest, ADatabaseOtherThanZeroIsRefusedWithTheServersReason) {
  testing::RedisCluster cluster;
  RedisStoreOptions options;
  options.port = cluster.nodes()[0]->port();
  options.database = 1;
  options.label = "check_store";
  RedisStore store(options);
  try {
    store.get("x");
    FAIL() << "no error";
  } catch (const RedisConnectionError& error) {
    EXPECT_NE(std::string(error.what()).find("cannot use database 1: "), std::string::npos)
        << error.what();
    EXPECT_NE(std::string(error.what()).find("cluster"), std::string::npos) << error.what();
  }
}

TEST(RedisClusterTest, RedirectedConnectionsLogInToo) {
  testing::RedisCluster cluster("cluster-pass");
  const SpreadKeys keys = spread_keys(cluster);
  ASSERT_EQ(keys.by_port.size(), 3u);
  RedisStoreOptions options;
  options.port = cluster.nodes()[0]->port();
  options.prefix = "state";
  options.password = "cluster-pass";
  RedisStore store(options);
  for (const auto& [port, name] : keys.by_port) {
    SCOPED_TRACE(port);
    ASSERT_TRUE(store.set(name, json{{"port", port}}));
    EXPECT_EQ(store.conn().current_endpoint().port, port);
    EXPECT_EQ(store.get(name), (json{{"port", port}}));
  }
}

// While a slot moves from one node to another, a key already moved is answered with ASK: the
// pipeline sends that command alone to the node named, after ASKING, and keeps every reply in
// its place.
TEST(RedisClusterTest, APipelineFollowsAskWhileASlotMigrates) {
  testing::RedisCluster cluster;
  const SpreadKeys keys = spread_keys(cluster);
  ASSERT_EQ(keys.by_port.size(), 3u);
  const std::string moving = "state:" + keys.by_port.begin()->second;
  const int source_port = keys.by_port.begin()->first;
  const std::string staying = "state:" + std::next(keys.by_port.begin())->second;
  testing::RedisServer* source = nullptr;
  testing::RedisServer* target = nullptr;
  for (const auto& node : cluster.nodes()) {
    if (node->port() == source_port) {
      source = node.get();
    } else if (!target) {
      target = node.get();
    }
  }
  ASSERT_TRUE(source && target);
  const std::string slot = source->command({"CLUSTER", "KEYSLOT", moving});
  ASSERT_EQ(target->command(
                {"CLUSTER", "SETSLOT", slot, "IMPORTING", source->command({"CLUSTER", "MYID"})}),
            "OK");
  ASSERT_EQ(source->command(
                {"CLUSTER", "SETSLOT", slot, "MIGRATING", target->command({"CLUSTER", "MYID"})}),
            "OK");

  RedisStoreOptions options;
  options.port = source_port;
  options.prefix = "state";
  RedisStore store(options);
  // The key is on neither node yet: the source sends it to the target.
  const std::vector<PipelinedReply> written = store.conn().pipeline(
      {{moving, {"SET", moving, "moved"}}, {staying, {"SET", staying, "stays"}}});
  ASSERT_EQ(written.size(), 2u);
  EXPECT_EQ(written[0].error, "");
  EXPECT_EQ(written[1].error, "");
  EXPECT_EQ(target->command({"CLUSTER", "COUNTKEYSINSLOT", slot}), "1");
  EXPECT_EQ(source->command({"CLUSTER", "COUNTKEYSINSLOT", slot}), "0");

  const std::vector<PipelinedReply> read = store.conn().pipeline(
      {{staying, {"GET", staying}}, {moving, {"GET", moving}}, {staying, {"GET", staying}}});
  ASSERT_EQ(read.size(), 3u);
  EXPECT_EQ(read[0].reply.str, "stays");
  EXPECT_EQ(read[1].error, "");
  EXPECT_EQ(read[1].reply.str, "moved");
  EXPECT_EQ(read[2].reply.str, "stays");
}

}  // namespace
}  // namespace kelpwarden
