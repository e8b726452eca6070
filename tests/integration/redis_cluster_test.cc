#include <gtest/gtest.h>

#include "store/redis_store.h"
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

}  // namespace
}  // namespace kelpwarden
