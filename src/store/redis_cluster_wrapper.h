#pragma once

#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "store/redis_connection.h"

namespace kelpwarden {

class RedisReplyError;

// A command of a pipeline and the key that decides which cluster node runs it.
struct PipelinedCommand {
  std::string key;
  std::vector<std::string> args;
};

// Holds the current Redis client and sends commands through it, following a MOVED redirect once
// per operation: the command is sent again on a new client for the named host and port, and that
// client stays current for every later command. A second MOVED, ASK and every other reply error
// propagate unchanged; connection failures propagate at once.
// Pipelines and per-node work learn the server's topology once (CLUSTER SLOTS): a single server
// takes a whole pipeline in one round trip; in a cluster the commands are grouped per node from the
// slot map, which is loaded again on MOVED, and an ASK is followed for its command alone; the
// nodes of one pipeline are sent their shares at once, each node's client on a helper thread for
// the call's length while the caller waits.
// Failover: once the server is known to be a cluster, a node that does not answer (refused, reset,
// timed out) or answers CLUSTERDOWN or TRYAGAIN makes the wrapper learn the slot map again from any
// other node it knows (masters and replicas of the last map) and from the configured node; the
// commands whose slots now have another master are sent once more there. When no other node names
// a new master, the failure propagates and the next operation tries again. The nodes learnt are
// kept for the whole process by configured node, so that a wrapper whose configured node is down
// before it learnt anything itself starts from what another wrapper learnt.
// Owned and used by one thread.
class RedisClusterWrapper {
 public:
  explicit RedisClusterWrapper(RedisEndpoint endpoint, RedisConnectionFactory factory = {});

  RedisReply get(const std::string& key);
  RedisReply set(const std::string& key, const std::string& value);
  RedisReply del(const std::string& key);
  RedisReply hget(const std::string& key, const std::string& field);
  RedisReply hgetall(const std::string& key);
  RedisReply hset(const std::string& key, const std::string& field, const std::string& value);
  RedisReply keys(const std::string& pattern);
  // One SCAN step: the reply is [next cursor, [keys]].
  RedisReply scan(const std::string& cursor, const std::string& pattern, long long count);
  RedisReply incr(const std::string& key, long long amount = 1);
  RedisReply incrby(const std::string& key, long long amount = 1);
  RedisReply incrfloat(const std::string& key, double amount = 1.0);
  RedisReply decr(const std::string& key, long long amount = 1);
  RedisReply decrby(const std::string& key, long long amount = 1);
  RedisReply decrfloat(const std::string& key, double amount = 1.0);
  RedisReply exists(const std::string& key);
  RedisReply expire(const std::string& key, long long seconds);

  // Every command sent, the replies in the order of the commands; an error reply fails only its
  // command. Throws RedisConnectionError when a node does not answer.
  std::vector<PipelinedReply> pipeline(const std::vector<PipelinedCommand>& commands);
  // The indexes of `keys` grouped by the node that serves them: one group, in order, on a single
  // server. For commands over many keys, each group sent with its first key as the routing key.
  std::vector<std::vector<std::size_t>> group_by_node(const std::vector<std::string>& keys);
  // Calls `work` with the client of every master node of a cluster, or with the one client.
  void for_each_node(const std::function<void(RedisConnection&)>& work);
  // Whether the server is a node of a cluster (learnt at the first call).
  bool is_cluster();
  // Learns which node serves which slot again (a cluster only), for work that found a key no
  // longer on the node the map named.
  void reload_slot_map();
  // Runs the commands as one MULTI/EXEC on the node that serves `routing_key`; every key of them
  // must share its slot in a cluster. Redirects are not followed: a moved slot fails the whole
  // transaction. Returns EXEC's reply (an array, one reply per command) or its error.
  PipelinedReply transaction(const std::string& routing_key,
                             const std::vector<std::vector<std::string>>& commands);

  // Follows the error if it is a well-formed MOVED redirect and returns true; otherwise returns
  // false and changes nothing.
  bool redis_exception_handler(const RedisReplyError& error);

  // Where the current client connects (the last redirect's target once one was followed).
  const RedisEndpoint& current_endpoint() const { return endpoint_; }

 private:
  using Address = std::pair<std::string, int>;
  // A node that did not answer its share of a pipeline.
  struct NodeFailure {
    Address node;
    std::exception_ptr error;
    std::vector<std::size_t> indexes;
  };

  RedisReply execute(const std::vector<std::string>& args);
  // After a failure of the current client in a cluster: the map learnt again and, when the key's
  // slot has another master now, the command sent there once (that node becomes current).
  RedisReply execute_elsewhere(const std::vector<std::string>& args, const Address& failed);
  // A new current client for `node`, with the current one's login and TLS.
  void make_current(const Address& node);

  enum class Topology { unknown, single, cluster };
  void learn_topology();
  // Reads CLUSTER SLOTS from `connection` (the node `answering`); false when it has no map.
  bool load_slot_map_from(RedisConnection& connection, const Address& answering);
  // Learns the map from the first node that answers: the known masters and replicas, then the
  // configured node and the current client's, none of `avoid`. False when none answered.
  bool refresh_slot_map(const std::set<Address>& avoid);
  void load_slot_map();
  std::vector<Address> masters() const;
  const Address& owner_of(const std::string& key) const;
  RedisConnection& node(const std::string& host, int port);
  RedisConnection& node_of(const std::string& key);
  // Sends the commands at `indexes` to their nodes and stores the replies at the same places. On a
  // single server a failure propagates; in a cluster each node's failure is returned.
  std::vector<NodeFailure> send_grouped(const std::vector<PipelinedCommand>& commands,
                                        const std::vector<std::size_t>& indexes,
                                        std::vector<PipelinedReply>& replies);
  // The commands of nodes that did not answer, sent to their slots' new masters; throws the first
  // failure when a slot still has a master that failed or a node fails again.
  void resend_after_failure(const std::vector<PipelinedCommand>& commands,
                            const std::vector<NodeFailure>& failures,
                            std::vector<PipelinedReply>& replies);

  RedisConnectionFactory factory_;
  RedisEndpoint seed_;  // the configured node
  RedisEndpoint endpoint_;
  std::unique_ptr<RedisConnection> client_;
  Topology topology_ = Topology::unknown;
  std::vector<Address> slot_owner_;   // cluster: (host, port) per slot
  std::vector<Address> known_nodes_;  // cluster: masters, then replicas, of the last map
  std::map<Address, std::unique_ptr<RedisConnection>> nodes_;
};

}  // namespace kelpwarden
