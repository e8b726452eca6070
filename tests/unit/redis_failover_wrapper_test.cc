/*
 * Runs the cluster wrapper against an in-memory cluster whose nodes can fail, and checks that
 * commands find the new master without being sent more often than needed. Connections made by the
 * factory forward to one shared FakeCluster, which logs each command, answers CLUSTER with the
 * current slot map and runs SET and GET on the slot's owner. A test lets the wrapper learn the map
 * while the nodes are healthy, then breaks something and sends again. The log tells where commands
 * went and how often.
 */
#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <mutex>
#include <set>

#include "store/key_slot.h"
#include "store/redis_cluster_wrapper.h"
#include "store/store_errors.h"

namespace kelpwarden {
namespace {

using Args = std::vector<std::string>;

constexpr int kLowMaster = 7000;   // slots 0-8191
constexpr int kHighMaster = 7001;  // slots 8192-16383
constexpr int kLowReplica = 7100;
constexpr int kHighReplica = 7101;

// Two masters with one replica each, in memory: nodes can be refused, a master's replica
// promoted, and data commands answered CLUSTERDOWN or TRYAGAIN while the map changes.
struct FakeCluster {
  // Taken by command(), sent_to() and fail_over_low_master(). It is not recursive, so a test that
  // locks it to change a field must release it before calling the wrapper or one of these.
  std::mutex mutex;
  // Ports that refuse whatever they are sent, CLUSTER included.
  std::set<int> down;
  int low_master = kLowMaster;
  int high_master = kHighMaster;
  std::deque<std::string> unsettled;  // error replies for the next data commands
  std::map<std::string, std::string> data;
  std::vector<std::pair<int, Args>> sent;

  // Both changes happen under one lock, so no command can see the old master down while the map
  // still names it. Doing it again, or after the port was already put down, changes nothing more.
  void fail_over_low_master() {
    std::lock_guard lock(mutex);
    down.insert(kLowMaster);
    low_master = kLowReplica;
  }

  // A node as it stands in a CLUSTER SLOTS reply, cut to its first two elements: host, then port.
  static RedisReply node_reply(int port) {
    RedisReply host{RedisReply::Type::kString, 0, "127.0.0.1", {}};
    RedisReply number{RedisReply::Type::kInteger, port, "", {}};
    return RedisReply{RedisReply::Type::kArray, 0, "", {host, number}};
  }
  // One slot range of the reply: first and last slot, both inclusive, then the master, then its
  // replica. A replica of 0 leaves that element out.
  static RedisReply range(long long first, long long last, int master, int replica) {
    RedisReply reply{RedisReply::Type::kArray, 0, "", {}};
    reply.elements.push_back({RedisReply::Type::kInteger, first, "", {}});
    reply.elements.push_back({RedisReply::Type::kInteger, last, "", {}});
    reply.elements.push_back(node_reply(master));
    if (replica != 0) reply.elements.push_back(node_reply(replica));
    return reply;
  }

  // The order of the checks matters: a dead port refuses first, the map is answered next, and
  // queued errors come before the slot is looked at, so a command that meets one changes no data.
  RedisReply command(int port, const Args& args) {
    std::lock_guard lock(mutex);
    sent.emplace_back(port, args);
    if (down.count(port)) {
      throw RedisConnectionError("Error connecting to 127.0.0.1:" + std::to_string(port) +
                                 ": Connection refused");
    }
    if (args.at(0) == "CLUSTER") {
      // After a failover the replica is the master, so the range has no replica left: slots 0 to
      // 8191 then list port 7100 alone.
      const int low_replica = low_master == kLowMaster ? kLowReplica : 0;
      const int high_replica = high_master == kHighMaster ? kHighReplica : 0;
      return RedisReply{
          RedisReply::Type::kArray,
          0,
          "",
          {range(0, 8191, low_master, low_replica), range(8192, 16383, high_master, high_replica)}};
    }
    // CLUSTER has already returned above, so learning the map never uses up one of these errors.
    if (!unsettled.empty()) {
      const std::string error = unsettled.front();
      unsettled.pop_front();
      throw RedisReplyError(error);
    }
    const int slot = key_slot(args.at(1));
    const int owner = slot < 8192 ? low_master : high_master;
    // A replica is not the owner either: it answers MOVED, even for a slot of its own master.
    if (port != owner) {
      throw RedisReplyError("MOVED " + std::to_string(slot) +
                            " 127.0.0.1:" + std::to_string(owner));
    }
    if (args[0] == "SET") {
      // One map serves all nodes, so a promoted replica already holds what the old master was
      // given.
      data[args[1]] = args[2];
      return RedisReply{RedisReply::Type::kStatus, 0, "OK", {}};
    }
    const auto found = data.find(args[1]);
    if (found == data.end()) return RedisReply{};
    return RedisReply{RedisReply::Type::kString, 0, found->second, {}};
  }

  // Counts attempts, refused ones included, and matches the whole argument list.
  std::size_t sent_to(int port, const Args& args) {
    std::lock_guard lock(mutex);
    std::size_t count = 0;
    for (const auto& [to, command] : sent) count += to == port && command == args ? 1 : 0;
    return count;
  }
};

class FakeNode final : public RedisConnection {
 public:
  FakeNode(FakeCluster& cluster, int port) : cluster_(cluster), port_(port) {}
  RedisReply command(const Args& args) override { return cluster_.command(port_, args); }

 private:
  FakeCluster& cluster_;
  int port_;
};

RedisConnectionFactory fake(FakeCluster& cluster) {
  return [&cluster](RedisEndpoint endpoint) -> std::unique_ptr<RedisConnection> {
    // The port alone picks the node; reconnecting to it yields the same state.
    return std::make_unique<FakeNode>(cluster, endpoint.port);
  };
}

RedisEndpoint seed() {
  RedisEndpoint endpoint;
  endpoint.port = kLowMaster;
  return endpoint;
}

// A key whose slot lies in the low half, and one in the high half.
std::string key_in(bool low) {
  // Tries k0, k1 and so on until one falls in the wanted half, so equal calls give the same key.
  for (int i = 0;; ++i) {
    const std::string key = "k" + std::to_string(i);
    if ((key_slot(key) < 8192) == low) return key;
  }
}

TEST(RedisFailoverWrapperTest, ASingleCommandGoesToThePromotedReplica) {
  FakeCluster cluster;
  RedisClusterWrapper wrapper(seed(), fake(cluster));
  // Asking this makes the wrapper learn the map from the seed, which is still up; later the other
  // nodes are known from it.
  ASSERT_TRUE(wrapper.is_cluster());
  const std::string low = key_in(true);
  ASSERT_EQ(wrapper.set(low, "before").str, "OK");

  // Down, and no other node names a new master yet: the failure propagates.
  {
    std::lock_guard lock(cluster.mutex);
    cluster.down.insert(kLowMaster);
  }
  // The map the high master gives still names port 7000 for the slot, so there is nowhere else to
  // send the command.
  EXPECT_THROW(wrapper.get(low), RedisConnectionError);
  EXPECT_EQ(cluster.sent_to(kHighMaster, {"CLUSTER", "SLOTS"}), 1u);

  cluster.fail_over_low_master();
  EXPECT_EQ(wrapper.set(low, "after").str, "OK");
  EXPECT_EQ(wrapper.current_endpoint().port, kLowReplica);
  EXPECT_EQ(cluster.data[low], "after");
  EXPECT_EQ(wrapper.get(low).str, "after");
  // The GET that failed earlier never reached the replica; this one was sent to it once.
  EXPECT_EQ(cluster.sent_to(kLowReplica, {"GET", low}), 1u);
}

TEST(RedisFailoverWrapperTest, APipelineKeepsTheHealthyNodesRepliesAndResendsOnlyTheRest) {
  FakeCluster cluster;
  RedisClusterWrapper wrapper(seed(), fake(cluster));
  const std::string low = key_in(true);
  const std::string high = key_in(false);
  const std::vector<PipelinedCommand> writes{{low, {"SET", low, "1"}}, {high, {"SET", high, "2"}}};
  // The first run has both nodes up, which accounts for one of the two writes to the high master
  // counted below.
  ASSERT_EQ(wrapper.pipeline(writes).size(), 2u);

  cluster.fail_over_low_master();
  const std::vector<PipelinedReply> replies = wrapper.pipeline(writes);
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_EQ(replies[0].error, "");
  // Replies keep the order of the commands, although the first was answered later, by another
  // node.
  EXPECT_EQ(replies[0].reply.str, "OK");
  EXPECT_EQ(replies[1].reply.str, "OK");
  EXPECT_EQ(cluster.sent_to(kLowReplica, {"SET", low, "1"}), 1u);
  EXPECT_EQ(cluster.sent_to(kHighMaster, {"SET", high, "2"}), 2u);  // once per pipeline

  // Every node's work visits the new master and leaves the dead one out.
  std::vector<RedisConnection*> visited;
  wrapper.for_each_node([&visited](RedisConnection& node) { visited.push_back(&node); });
  EXPECT_EQ(visited.size(), 2u);
}

TEST(RedisFailoverWrapperTest, WhenNoNodeAnswersTheFirstFailurePropagates) {
  FakeCluster cluster;
  RedisClusterWrapper wrapper(seed(), fake(cluster));
  const std::string low = key_in(true);
  ASSERT_TRUE(wrapper.is_cluster());
  {
    std::lock_guard lock(cluster.mutex);
    cluster.down = {kLowMaster, kHighMaster, kLowReplica, kHighReplica};
  }
  try {
    // The single command belongs to port 7000, so its refusal is the first failure; the refusals
    // met while asking for the map must not replace it.
    wrapper.pipeline({{low, {"GET", low}}});
    FAIL() << "no error";
  } catch (const RedisConnectionError& error) {
    EXPECT_EQ(std::string(error.what()), "Error connecting to 127.0.0.1:7000: Connection refused");
  }
  // Each other known node was asked for the map once.
  for (const int port : {kHighMaster, kLowReplica, kHighReplica}) {
    EXPECT_EQ(cluster.sent_to(port, {"CLUSTER", "SLOTS"}), 1u) << port;
  }
}

// A cluster between two maps answers CLUSTERDOWN or TRYAGAIN and runs nothing: the map is learnt
// again and the command sent once more; a second such reply is the caller's.
TEST(RedisFailoverWrapperTest, ClusterDownAndTryAgainAreSentOnceMoreAfterTheMap) {
  struct Case {
    const char* name;
    std::deque<std::string> replies;
    std::string error;  // of the second attempt; empty: it succeeds
  };
  const Case cases[] = {
      {"CLUSTERDOWN", {"CLUSTERDOWN The cluster is down"}, ""},
      {"TRYAGAIN", {"TRYAGAIN Multiple keys request during rehashing of slot"}, ""},
      {"twice",
       {"CLUSTERDOWN The cluster is down", "CLUSTERDOWN The cluster is down"},
       "CLUSTERDOWN The cluster is down"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string low = key_in(true);
    // A single command throws its final error, while a pipeline stores it in the reply, so both
    // paths are brought to one string before comparing.
    for (const bool piped : {false, true}) {
      SCOPED_TRACE(piped ? "pipeline" : "single command");
      // A fresh cluster for each run, since the counts below start from an empty log.
      FakeCluster cluster;
      RedisClusterWrapper wrapper(seed(), fake(cluster));
      ASSERT_TRUE(wrapper.is_cluster());
      cluster.unsettled = c.replies;
      std::string error;
      if (piped) {
        error = wrapper.pipeline({{low, {"SET", low, "v"}}}).at(0).error;
      } else {
        try {
          wrapper.set(low, "v");
        } catch (const RedisReplyError& failure) {
          error = failure.what();
        }
      }
      EXPECT_EQ(error, c.error);
      // Two attempts in every case. With one queued error the second is carried out; with two it
      // is refused as well, and there is no third.
      EXPECT_EQ(cluster.sent_to(kLowMaster, {"SET", low, "v"}), 2u);
      EXPECT_EQ(cluster.sent_to(kLowMaster, {"CLUSTER", "SLOTS"}), 2u);  // learnt, then again
    }
  }
}

}  // namespace
}  // namespace kelpwarden
