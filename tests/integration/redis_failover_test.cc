#include <gtest/gtest.h>
#include <spdlog/sinks/null_sink.h>

#include <map>
#include <set>

#include "core/config.h"
#include "core/logging.h"
#include "rules/page_evaluation.h"
#include "state/state_batch.h"
#include "state/state_tracker.h"
#include "store/redis_store.h"
#include "store/store_errors.h"
#include "support/redis_server.h"
#include "support/worker_fixture.h"

namespace kelpwarden {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Three masters with a replica each; a silent node counts as failed after a second.
testing::RedisCluster replicated_cluster() {
  return testing::RedisCluster(std::nullopt, testing::RedisClusterShape{1, 1000});
}

// A name under `prefix` whose key lives on each master, by master port.
std::map<int, std::string> names_per_master(const testing::RedisCluster& cluster,
                                            const std::string& prefix, const std::string& stem) {
  std::map<int, std::string> names;
  for (int i = 0; names.size() < 3 && i < 1000; ++i) {
    const std::string name = stem + std::to_string(i);
    names.emplace(cluster.owner_port(prefix + ":" + name), name);
  }
  return names;
}

RedisStoreOptions options_on(int port, const char* prefix) {
  RedisStoreOptions options;
  options.port = port;
  options.prefix = prefix;
  return options;
}

struct KilledMaster {
  const char* name;
  bool the_configured_node;  // else another master
};

// A master killed for good, its replica promoted: single commands, pipelines and listings of a
// store that knew the old map reach the new master at once, whether the dead node was the one
// the store was configured with or another; the dead node never comes back.
TEST(RedisFailoverTest, AStoreFollowsAReplicaPromotedAfterItsMasterWasKilled) {
  for (const KilledMaster& c :
       {KilledMaster{"the configured node", true}, KilledMaster{"another master", false}}) {
    SCOPED_TRACE(c.name);
    testing::RedisCluster cluster = replicated_cluster();
    const int seed = cluster.nodes()[0]->port();
    const std::map<int, std::string> names = names_per_master(cluster, "state", "web");
    ASSERT_EQ(names.size(), 3u);
    RedisStore store(options_on(seed, "state"));
    for (const auto& [port, name] : names) ASSERT_TRUE(store.set(name, json{{"at", port}}));
    ASSERT_TRUE(store.conn().is_cluster());

    const int victim = c.the_configured_node ? seed : cluster.nodes()[1]->port();
    const int heir = cluster.replica_of(victim);
    // The current client of single commands points at the node about to die.
    ASSERT_TRUE(store.set(names.at(victim), json{{"at", victim}}));
    ASSERT_EQ(store.conn().current_endpoint().port, victim);
    cluster.node_on(victim)->kill();
    cluster.wait_for_failover(victim, 30s);
    ASSERT_EQ(cluster.owner_port("state:" + names.at(victim)), heir);

    // Single commands: the map is learnt from another node and the command goes to the heir.
    ASSERT_TRUE(store.set(names.at(victim), json{{"after", true}}));
    EXPECT_EQ(store.conn().current_endpoint().port, heir);
    EXPECT_EQ(store.get(names.at(victim)), (json{{"after", true}}));
    EXPECT_EQ(cluster.node_on(heir)->command({"GET", "state:" + names.at(victim)}),
              R"({"after":true})");

    // A pipeline over every master, the dead one's slots included: every reply in its place.
    std::vector<PipelinedCommand> writes;
    for (const auto& [port, name] : names) {
      const std::string key = "state:" + name;
      writes.push_back({key, {"SET", key, std::to_string(port)}});
    }
    RedisStore fresh_map_store(options_on(cluster.nodes()[2]->port(), "state"));
    for (RedisStore* each : {&store, &fresh_map_store}) {
      const std::vector<PipelinedReply> replies = each->conn().pipeline(writes);
      ASSERT_EQ(replies.size(), 3u);
      for (const PipelinedReply& reply : replies) EXPECT_EQ(reply.error, "");
    }

    // A store made now, configured with the dead node when that was the one killed, starts from
    // the nodes the other stores learnt.
    RedisStore late(options_on(seed, "state"));
    EXPECT_EQ(late.get(names.at(victim)), json(victim));  // as the pipeline above wrote
    RedisStore late_listing(options_on(seed, "state"));
    EXPECT_EQ(late_listing.all_keys().size(), 3u);

    // Listings walk the new master instead of the dead one.
    const std::vector<std::string> listed = store.all_keys();
    EXPECT_EQ(std::set<std::string>(listed.begin(), listed.end()),
              (std::set<std::string>{names.begin()->second, std::next(names.begin())->second,
                                     names.rbegin()->second}));
  }
}

// A store that learnt the map before the kill: while the failover is under way its operations
// may fail, but once the replica took over the first operation succeeds.
TEST(RedisFailoverTest, APipelineDuringTheFailoverFailsAndTheNextAfterItSucceeds) {
  testing::RedisCluster cluster = replicated_cluster();
  const std::map<int, std::string> names = names_per_master(cluster, "state", "db");
  ASSERT_EQ(names.size(), 3u);
  RedisStore store(options_on(cluster.nodes()[0]->port(), "state"));
  std::vector<PipelinedCommand> reads;
  for (const auto& [port, name] : names) {
    reads.push_back({"state:" + name, {"GET", "state:" + name}});
  }
  ASSERT_EQ(store.conn().pipeline(reads).size(), 3u);

  const int victim = cluster.nodes()[1]->port();
  cluster.node_on(victim)->kill();
  // Before any node noticed: the dead master's slots have no other master yet.
  EXPECT_THROW(store.conn().pipeline(reads), RedisConnectionError);
  cluster.wait_for_failover(victim, 30s);
  const std::vector<PipelinedReply> replies = store.conn().pipeline(reads);
  ASSERT_EQ(replies.size(), 3u);
  for (const PipelinedReply& reply : replies) EXPECT_EQ(reply.error, "");
}

// The worker's path: state updates (the state script, loaded again on the new master) and a page
// evaluated with the overrides of every node go on after a failover.
TEST(RedisFailoverTest, StateUpdatesAndPagesGoOnAfterAFailover) {
  testing::RedisCluster cluster = replicated_cluster();
  ConfigOptions quiet;
  quiet.logger = make_logger(false, std::make_shared<spdlog::sinks::null_sink_mt>());
  Config config{quiet};
  RedisStore checks(options_on(cluster.nodes()[0]->port(), "checks"));
  RedisStore states(options_on(cluster.nodes()[0]->port(), "state"));
  StateTracker tracker{states};
  StateBatch batch{states};
  PageContext context{config, checks, batch, tracker};

  std::vector<StateUpdate> updates;
  std::set<int> ports;
  for (int object = 0; object < 30; ++object) {
    updates.push_back(StateUpdate{"metricquery:cpu:web:" + std::to_string(object), "critical",
                                  json{{"rc", 2}}, 1'700'000'000});
    ports.insert(cluster.owner_port(states.layout().full_key(updates.back().objid)));
  }
  ASSERT_EQ(ports.size(), 3u);
  for (const StateUpdateResult& result : batch.update(updates)) ASSERT_EQ(result.error, "");
  const json rule = testing::cpu_rule(60);
  std::vector<std::vector<std::optional<std::string>>> rows;
  for (int object = 0; object < 30; ++object) rows.push_back({"web", std::to_string(object), "97"});
  const json result = testing::query_result({"hostname", "cpu", "usage"}, rows);
  const auto evaluate = [&] {
    return evaluate_page(WorkItem{"metricquery:cpu", rule}, rule, "CPU",
                         result["Rows"].get_ref<const json::array_t&>(),
                         find_result_columns(result, rule), context);
  };
  ASSERT_TRUE(evaluate());  // both stores learn the map, as a running worker has

  const int victim = cluster.nodes()[0]->port();
  cluster.node_on(victim)->kill();
  cluster.wait_for_failover(victim, 30s);

  for (StateUpdate& update : updates) update.now += 60;
  const std::vector<StateUpdateResult> results = batch.update(updates);
  for (std::size_t i = 0; i < results.size(); ++i) {
    SCOPED_TRACE(updates[i].objid);
    EXPECT_EQ(results[i].error, "");
  }
  ASSERT_TRUE(evaluate());

  for (int object = 0; object < 30; ++object) {
    const std::string objid = "metricquery:cpu:web:" + std::to_string(object);
    SCOPED_TRACE(objid);
    const auto record = states.get(objid);
    ASSERT_TRUE(record.has_value());
    EXPECT_EQ((*record)["state"], "critical");
  }
}

}  // namespace
}  // namespace kelpwarden
