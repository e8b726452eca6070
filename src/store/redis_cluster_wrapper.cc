/*
 * Sends Redis commands to one server or to a cluster, and recovers when slots move or a node stops
 * answering. client_ carries single commands, and everything on a lone server; nodes_ keeps one
 * connection per cluster node for pipelines, transactions and per-node work. That work calls
 * learn_topology first, because owner_of can index slot_owner_ only once a map has been loaded. A
 * load replaces the slot map and the node list together and publishes the list in a mutex-guarded
 * table, where other wrappers with the same seed find it.
 */
#include "store/redis_cluster_wrapper.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <exception>
#include <future>
#include <mutex>
#include <optional>

#include "store/key_slot.h"
#include "store/store_errors.h"

namespace kelpwarden {
namespace {

// Two blanks in a row yield an empty word, so redirect_of's demand for exactly three words also
// rejects stray blanks. For the last word blank is npos, and substr cuts the oversized length at
// the end of the text.
std::vector<std::string> split_on_blank(const std::string& text) {
  std::vector<std::string> words;
  std::size_t start = 0;
  while (true) {
    const std::size_t blank = text.find(' ', start);
    words.push_back(text.substr(start, blank - start));
    if (blank == std::string::npos) return words;
    start = blank + 1;
  }
}

std::string decimal(long long value) {
  return fmt::format("{}", value);
}

// INCRBYFLOAT takes the amount as text; the shortest text that reads back as the same double.
std::string float_text(double value) {
  return fmt::format("{}", value);
}

// "host:port"; an address with a second ':' (IPv6) is not taken.
std::optional<std::pair<std::string, int>> parse_address(const std::string& address) {
  const std::size_t colon = address.find(':');
  if (colon == std::string::npos || address.find(':', colon + 1) != std::string::npos) {
    return std::nullopt;
  }
  const std::string port_text = address.substr(colon + 1);
  int port = 0;
  const auto [end, ec] =
      std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  // from_chars stops at the first character that is not a digit, so the end check is what rejects
  // "6381x". It also accepts a minus sign, hence the lower bound.
  if (port_text.empty() || ec != std::errc() || end != port_text.data() + port_text.size() ||
      port < 0 || port > 65535) {
    return std::nullopt;
  }
  return std::pair{address.substr(0, colon), port};
}

// "MOVED 3999 127.0.0.1:6381" or "ASK 3999 127.0.0.1:6381": the kind and the node.
std::optional<std::pair<std::string, std::pair<std::string, int>>> redirect_of(
    const std::string& error) {
  const std::vector<std::string> words = split_on_blank(error);
  if (words.size() != 3 || (words[0] != "MOVED" && words[0] != "ASK")) return std::nullopt;
  const auto address = parse_address(words[2]);
  if (!address) return std::nullopt;
  return std::pair{words[0], *address};
}

// Replies of a cluster that is changing its map: nothing ran, and the map may differ soon.
bool is_cluster_unsettled(const std::string& error) {
  return error.rfind("CLUSTERDOWN", 0) == 0 || error.rfind("TRYAGAIN", 0) == 0;
}

using Address = std::pair<std::string, int>;

// The nodes of each cluster as the stores of this process last learnt them, by the node they were
// configured with: a store whose own client never reached the cluster before that node failed (a
// thread idle until then, a store made afterwards) starts from these. Addresses only; no
// connection is shared.
class SharedNodes {
 public:
  void put(const Address& seed, const std::vector<Address>& nodes) {
    std::lock_guard lock(mutex_);
    by_seed_[seed] = nodes;
  }
  // Returns a copy, so the caller can walk the list without holding the lock while another thread
  // replaces it. An unknown seed gives an empty list.
  std::vector<Address> get(const Address& seed) const {
    std::lock_guard lock(mutex_);
    const auto found = by_seed_.find(seed);
    return found == by_seed_.end() ? std::vector<Address>() : found->second;
  }

 private:
  mutable std::mutex mutex_;
  std::map<Address, std::vector<Address>> by_seed_;  // guarded by mutex_
};

// A function-local static is initialised once even when several threads make the first call
// together.
SharedNodes& shared_nodes() {
  static SharedNodes nodes;
  return nodes;
}

}  // namespace

// The initialisers depend on the order of the members in the class: seed_ copies endpoint before
// endpoint_ moves from it, and client_ needs both factory_ and endpoint_. An empty factory selects
// the hiredis one.
RedisClusterWrapper::RedisClusterWrapper(RedisEndpoint endpoint, RedisConnectionFactory factory)
    : factory_(factory ? std::move(factory) : hiredis_connection_factory()),
      seed_(endpoint),
      endpoint_(std::move(endpoint)),
      client_(factory_(endpoint_)) {}

RedisReply RedisClusterWrapper::execute(const std::vector<std::string>& args) {
  // A copy, because following a redirect rewrites endpoint_, while the failure path has to name
  // the node that was current at the start.
  const Address current{endpoint_.host, endpoint_.port};
  try {
    return client_->command(args);
  } catch (const RedisReplyError& error) {
    // An exception from this second send leaves execute directly, since handlers of the same try
    // block do not catch each other's exceptions. That is what limits redirects to one per
    // operation.
    if (redis_exception_handler(error)) return client_->command(args);
    if (topology_ != Topology::cluster || !is_cluster_unsettled(error.what())) throw;
  } catch (const RedisConnectionError&) {
    // A wrapper that has not learnt its topology may still recover here if another wrapper with
    // the same seed has published its nodes. On a server known to be single the error goes
    // straight to the caller.
    const bool known_elsewhere =
        topology_ == Topology::unknown && !shared_nodes().get({seed_.host, seed_.port}).empty();
    if (topology_ != Topology::cluster && !known_elsewhere) throw;
    return execute_elsewhere(args, current);
  }
  // CLUSTERDOWN or TRYAGAIN: nothing ran; the map may have moved on since.
  refresh_slot_map({});
  // The refresh may have failed, but topology_ is cluster here, so slot_owner_ still holds the
  // previous complete map and the lookup is valid.
  const Address& owner = owner_of(args.size() > 1 ? args[1] : std::string());
  // When the owner is unchanged the existing client is used again and no new connection is made.
  if (owner != current) make_current(owner);
  return client_->command(args);
}

// Has to be called from inside a catch block: std::current_exception gives the caller's connection
// error, which is rethrown when no other node can take the command. A successful refresh also sets
// topology_ to cluster, so owner_of is usable even if it was unknown before.
RedisReply RedisClusterWrapper::execute_elsewhere(const std::vector<std::string>& args,
                                                  const Address& failed) {
  std::exception_ptr failure = std::current_exception();
  if (!refresh_slot_map({failed})) std::rethrow_exception(failure);
  const Address& owner = owner_of(args.size() > 1 ? args[1] : std::string());
  if (owner == failed) std::rethrow_exception(failure);
  make_current(owner);
  return client_->command(args);
}

void RedisClusterWrapper::make_current(const Address& node) {
  // Every node wants the same login and TLS as the first one.
  RedisEndpoint target = endpoint_;
  target.host = node.first;
  target.port = node.second;
  // The factory runs before anything is assigned, so if it throws, client_ and endpoint_ still
  // describe the same node.
  client_ = factory_(target);
  endpoint_ = std::move(target);
}

bool RedisClusterWrapper::redis_exception_handler(const RedisReplyError& error) {
  const auto redirect = redirect_of(error.what());
  // ASK is refused here because it concerns one command during a migration and must not replace
  // the current client.
  if (!redirect || redirect->first != "MOVED") return false;
  make_current(redirect->second);
  return true;
}

// Settles topology_ once. A reply without a slot map, or an error reply, means a single server. If
// the connection fails and no other node helps, topology_ stays unknown and the next call asks
// again.
void RedisClusterWrapper::learn_topology() {
  if (topology_ != Topology::unknown) return;
  try {
    if (!load_slot_map_from(*client_, {endpoint_.host, endpoint_.port})) {
      topology_ = Topology::single;
    }
  } catch (const RedisReplyError&) {
    topology_ = Topology::single;  // "cluster support disabled"
  } catch (const RedisConnectionError&) {
    // The first node is down: another store of this process may have met its cluster.
    if (shared_nodes().get({seed_.host, seed_.port}).empty() ||
        !refresh_slot_map({{endpoint_.host, endpoint_.port}})) {
      throw;
    }
  }
}

bool RedisClusterWrapper::load_slot_map_from(RedisConnection& connection,
                                             const Address& answering) {
  const RedisReply reply = connection.command({"CLUSTER", "SLOTS"});
  if (reply.type != RedisReply::Type::kArray || reply.elements.empty()) return false;
  const std::string& host = answering.first;
  // Slots that no range covers keep the answering node as owner, so each of the 16384 entries
  // holds an address and owner_of needs no check for gaps.
  std::vector<Address> owners(kClusterSlots, answering);
  std::vector<Address> masters;
  std::vector<Address> replicas;
  const auto address_of = [&host](const RedisReply& node) {
    // An empty host means the node that answered.
    return Address{node.elements[0].str.empty() ? host : node.elements[0].str,
                   static_cast<int>(node.elements[1].integer)};
  };
  for (const RedisReply& range : reply.elements) {
    // A usable range has a first slot, a last slot and a master with host and port; anything
    // shorter is skipped.
    if (range.elements.size() < 3 || range.elements[2].elements.size() < 2) continue;
    const long long first = range.elements[0].integer;
    const long long last = range.elements[1].integer;
    const Address master = address_of(range.elements[2]);
    // The range is inclusive, so 0 to 5460 fills 5461 entries. The clamping keeps a reply with
    // numbers outside the table from writing past owners.
    for (long long slot = std::max(0LL, first); slot <= last && slot < kClusterSlots; ++slot) {
      owners[static_cast<std::size_t>(slot)] = master;
    }
    // A master can hold several ranges and would otherwise be listed once for each.
    if (std::find(masters.begin(), masters.end(), master) == masters.end()) {
      masters.push_back(master);
    }
    for (std::size_t i = 3; i < range.elements.size(); ++i) {
      if (range.elements[i].elements.size() < 2) continue;
      const Address replica = address_of(range.elements[i]);
      if (std::find(replicas.begin(), replicas.end(), replica) == replicas.end()) {
        replicas.push_back(replica);
      }
    }
  }
  // Members change only after the whole reply has been read, so a command that throws leaves the
  // former map in place. References obtained from owner_of end here.
  slot_owner_ = std::move(owners);
  known_nodes_ = std::move(masters);
  known_nodes_.insert(known_nodes_.end(), replicas.begin(), replicas.end());
  shared_nodes().put({seed_.host, seed_.port}, known_nodes_);
  topology_ = Topology::cluster;
  return true;
}

// The candidates are gathered into a copy because load_slot_map_from replaces known_nodes_ when it
// succeeds. The order prefers this wrapper's own knowledge, then what others published, then the
// seed and the current endpoint.
bool RedisClusterWrapper::refresh_slot_map(const std::set<Address>& avoid) {
  std::vector<Address> candidates = known_nodes_;
  const std::vector<Address> elsewhere = shared_nodes().get({seed_.host, seed_.port});
  candidates.insert(candidates.end(), elsewhere.begin(), elsewhere.end());
  candidates.emplace_back(seed_.host, seed_.port);
  candidates.emplace_back(endpoint_.host, endpoint_.port);
  std::set<Address> tried = avoid;
  for (const Address& candidate : candidates) {
    // tried starts with the avoided nodes, so this one insert skips both those and addresses that
    // occur twice among the candidates.
    if (!tried.insert(candidate).second) continue;
    try {
      if (load_slot_map_from(node(candidate.first, candidate.second), candidate)) return true;
    } catch (const StoreError&) {
      // That node is down too, or not ready: the next one may answer.
    }
  }
  return false;
}

// For callers that cannot go on without a fresh map: it turns the false of refresh_slot_map into
// an exception.
void RedisClusterWrapper::load_slot_map() {
  if (!refresh_slot_map({})) {
    throw RedisConnectionError(
        fmt::format("no node of the cluster at {}:{} answered", seed_.host, seed_.port));
  }
}

// Owners come out in the order of their lowest slot, taken from the slot table and not from
// known_nodes_, which also lists replicas.
std::vector<RedisClusterWrapper::Address> RedisClusterWrapper::masters() const {
  std::vector<Address> found;
  for (const Address& owner : slot_owner_) {
    if (std::find(found.begin(), found.end(), owner) == found.end()) found.push_back(owner);
  }
  return found;
}

// Requires a loaded map: before that slot_owner_ is empty and the index would be out of range. The
// reference is valid until the next load, so a caller that refreshes in between has to copy the
// address.
const RedisClusterWrapper::Address& RedisClusterWrapper::owner_of(const std::string& key) const {
  return slot_owner_[static_cast<std::size_t>(key_slot(key))];
}

// Connects on first use and keeps the connection for the wrapper's lifetime. If the factory
// throws, the entry stays null and the next call tries again. Later insertions do not move the
// connection, so send_grouped can collect pointers from several calls.
RedisConnection& RedisClusterWrapper::node(const std::string& host, int port) {
  auto& connection = nodes_[{host, port}];
  if (!connection) {
    // Every node wants the same login and TLS as the first one.
    RedisEndpoint target = endpoint_;
    target.host = host;
    target.port = port;
    connection = factory_(std::move(target));
  }
  return *connection;
}

RedisConnection& RedisClusterWrapper::node_of(const std::string& key) {
  const auto& [host, port] = owner_of(key);
  return node(host, port);
}

std::vector<RedisClusterWrapper::NodeFailure> RedisClusterWrapper::send_grouped(
    const std::vector<PipelinedCommand>& commands, const std::vector<std::size_t>& indexes,
    std::vector<PipelinedReply>& replies) {
  const bool cluster = topology_ == Topology::cluster;
  std::map<Address, std::vector<std::size_t>> groups;
  for (const std::size_t index : indexes) {
    // Without a cluster all commands fall under one empty address, which gives a single group in
    // the original order.
    groups[cluster ? owner_of(commands[index].key) : Address{}].push_back(index);
  }
  // The batch holds pointers to the argument lists, so commands must outlive the call. For members
  // {0, 3}, answers[1] is stored in replies[3]; groups share no index, so concurrent sends write
  // to different elements.
  const auto send = [&commands, &replies](RedisConnection* target,
                                          const std::vector<std::size_t>& members) {
    std::vector<const std::vector<std::string>*> batch;
    batch.reserve(members.size());
    for (const std::size_t index : members) batch.push_back(&commands[index].args);
    std::vector<PipelinedReply> answers = target->pipeline_of(batch);
    for (std::size_t i = 0; i < members.size(); ++i) replies[members[i]] = std::move(answers[i]);
  };
  std::vector<NodeFailure> failures;
  if (!cluster) {
    // An empty pipeline makes no group, and nothing is sent.
    if (!groups.empty()) send(client_.get(), groups.begin()->second);
    return failures;
  }
  // The clients are made here, on this thread, before any helper thread starts.
  std::vector<
      std::pair<RedisConnection*, const std::pair<const Address, std::vector<std::size_t>>*>>
      targets;
  for (const auto& group : groups)
    targets.emplace_back(&node(group.first.first, group.first.second), &group);
  // With one node involved there is nothing to run in parallel, so the call stays on this thread.
  if (targets.size() == 1) {
    try {
      send(targets.front().first, targets.front().second->second);
    } catch (const RedisConnectionError&) {
      failures.push_back({targets.front().second->first, std::current_exception(),
                          targets.front().second->second});
    }
    return failures;
  }
  // Every node works on its share at once: each node's client on a thread of its own (and only
  // there) while this one waits; each writes only its own commands' replies.
  std::vector<std::future<void>> pending;
  pending.reserve(targets.size());
  for (const auto& [target, group] : targets) {
    // std::async copies its arguments, so the group is wrapped in std::cref. It refers into
    // groups, which lives until each future has been collected below.
    pending.push_back(std::async(std::launch::async, send, target, std::cref(group->second)));
  }
  // Holds the first exception that is not a lost connection until all helpers have finished,
  // because they write to replies and read locals of this function.
  std::exception_ptr other;
  for (std::size_t i = 0; i < pending.size(); ++i) {
    try {
      pending[i].get();
    } catch (const RedisConnectionError&) {
      failures.push_back(
          {targets[i].second->first, std::current_exception(), targets[i].second->second});
    } catch (...) {
      if (!other) other = std::current_exception();
    }
  }
  if (other) std::rethrow_exception(other);
  return failures;
}

// Called with at least one failure, since the first one supplies the error when no other node
// answers. The failed nodes are left out of the refresh, as they would just cost another wait.
void RedisClusterWrapper::resend_after_failure(const std::vector<PipelinedCommand>& commands,
                                               const std::vector<NodeFailure>& failures,
                                               std::vector<PipelinedReply>& replies) {
  std::set<Address> failed;
  for (const NodeFailure& failure : failures) failed.insert(failure.node);
  if (!refresh_slot_map(failed)) std::rethrow_exception(failures.front().error);
  // All owners are checked before anything is sent, so one slot still mapped to a failed node
  // stops the whole resend.
  std::vector<std::size_t> again;
  for (const NodeFailure& failure : failures) {
    for (const std::size_t index : failure.indexes) {
      // The node may have been down only for a moment, but a slot with the same master is left
      // to the next operation rather than sent twice to a node that did not answer.
      if (failed.count(owner_of(commands[index].key)) != 0) {
        std::rethrow_exception(failure.error);
      }
      again.push_back(index);
    }
  }
  const std::vector<NodeFailure> still = send_grouped(commands, again, replies);
  if (!still.empty()) std::rethrow_exception(still.front().error);
}

// Works in passes that overwrite replies at the commands' original indexes: first send, resend
// after lost nodes, resend after a map change, then ASK. Results already obtained stay untouched,
// and each resend happens at most once.
std::vector<PipelinedReply> RedisClusterWrapper::pipeline(
    const std::vector<PipelinedCommand>& commands) {
  learn_topology();
  std::vector<PipelinedReply> replies(commands.size());
  std::vector<std::size_t> all(commands.size());
  for (std::size_t i = 0; i < all.size(); ++i) all[i] = i;
  const std::vector<NodeFailure> failures = send_grouped(commands, all, replies);
  if (!failures.empty()) resend_after_failure(commands, failures, replies);

  // Slots that moved, or a cluster between two maps (CLUSTERDOWN, TRYAGAIN), which ran nothing:
  // learn the map again and send those commands once more.
  std::vector<std::size_t> moved;
  for (std::size_t i = 0; i < replies.size(); ++i) {
    if (!replies[i].failed()) continue;
    const auto redirect = redirect_of(replies[i].error);
    // MOVED counts even if the server was taken for a single one, because it proves there is a
    // cluster; the load that follows then sets topology_ accordingly.
    if ((redirect && redirect->first == "MOVED") ||
        (topology_ == Topology::cluster && is_cluster_unsettled(replies[i].error))) {
      moved.push_back(i);
    }
  }
  if (!moved.empty()) {
    load_slot_map();
    const std::vector<NodeFailure> again = send_grouped(commands, moved, replies);
    if (!again.empty()) std::rethrow_exception(again.front().error);
  }
  // A slot being migrated: that command alone goes to the node named, after ASKING.
  for (std::size_t i = 0; i < replies.size(); ++i) {
    // This pass comes last so that an ASK answered during one of the resends is followed too.
    const auto redirect = replies[i].failed() ? redirect_of(replies[i].error) : std::nullopt;
    if (!redirect || redirect->first != "ASK") continue;
    // ASKING applies only to the next command on the same connection, so both travel in one batch.
    // answers[0] belongs to ASKING and answers[1] to the command.
    std::vector<PipelinedReply> answers = node(redirect->second.first, redirect->second.second)
                                              .pipeline({{"ASKING"}, commands[i].args});
    replies[i] = std::move(answers[1]);
  }
  return replies;
}

std::vector<std::vector<std::size_t>> RedisClusterWrapper::group_by_node(
    const std::vector<std::string>& keys) {
  learn_topology();
  std::vector<std::vector<std::size_t>> groups;
  if (keys.empty()) return groups;
  if (topology_ != Topology::cluster) {
    groups.emplace_back(keys.size());
    for (std::size_t i = 0; i < keys.size(); ++i) groups.front()[i] = i;
    return groups;
  }
  std::map<std::pair<std::string, int>, std::size_t> group_of;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    const Address& owner = owner_of(keys[i]);
    // groups.size() is the index the new group will get, and it is used only when the owner was
    // not seen before. Keys owned by nodes A, B, A give {0, 2} and {1}.
    const auto [entry, added] = group_of.try_emplace(owner, groups.size());
    if (added) groups.emplace_back();
    groups[entry->second].push_back(i);
  }
  return groups;
}

void RedisClusterWrapper::reload_slot_map() {
  if (topology_ == Topology::cluster) load_slot_map();
}

bool RedisClusterWrapper::is_cluster() {
  learn_topology();
  return topology_ == Topology::cluster;
}

PipelinedReply RedisClusterWrapper::transaction(
    const std::string& routing_key, const std::vector<std::vector<std::string>>& commands) {
  learn_topology();
  std::vector<std::vector<std::string>> batch;
  batch.reserve(commands.size() + 2);
  batch.push_back({"MULTI"});
  batch.insert(batch.end(), commands.begin(), commands.end());
  batch.push_back({"EXEC"});
  std::vector<PipelinedReply> replies;
  if (topology_ != Topology::cluster) {
    replies = client_->pipeline(batch);
  } else {
    // A copy, because the refresh below replaces slot_owner_ and the new owner is compared with
    // this one.
    const Address first = owner_of(routing_key);
    try {
      replies = node(first.first, first.second).pipeline(batch);
    } catch (const RedisConnectionError&) {
      // A master that does not answer: its replica may have taken the slot over.
      if (!refresh_slot_map({first}) || owner_of(routing_key) == first) throw;
      replies = node_of(routing_key).pipeline(batch);
    }
  }
  // A command refused while queued aborts EXEC; its own error says more than EXECABORT.
  if (replies.back().failed()) {
    // Skips MULTI at the front and EXEC at the back: with two commands there are four replies, and
    // 1 and 2 are examined.
    for (std::size_t i = 1; i + 1 < replies.size(); ++i) {
      if (replies[i].failed()) return replies[i];
    }
  }
  return std::move(replies.back());
}

void RedisClusterWrapper::for_each_node(const std::function<void(RedisConnection&)>& work) {
  learn_topology();
  if (topology_ != Topology::cluster) {
    work(*client_);
    return;
  }
  // A master that fails is left out when the map learnt again names another node for its slots;
  // the new master is then visited too.
  std::set<Address> done;
  std::set<Address> failed;
  while (true) {
    // The masters are read anew in each round, because a refresh may have changed them. Nodes in
    // done are skipped, so a master that succeeded is not visited twice.
    const std::vector<Address> current = masters();
    const auto next = std::find_if(current.begin(), current.end(),
                                   [&done](const Address& master) { return !done.count(master); });
    if (next == current.end()) return;
    const Address master = *next;
    try {
      work(node(master.first, master.second));
      done.insert(master);
    } catch (const RedisConnectionError&) {
      failed.insert(master);
      // failed grows over the rounds, so a node that dropped out earlier is not asked for the map
      // again.
      if (!refresh_slot_map(failed)) throw;
      const std::vector<Address> after = masters();
      // If the new map still names the failed master, the error is passed on; continuing would
      // pick the same node again and again.
      if (std::find(after.begin(), after.end(), master) != after.end()) throw;
    }
  }
}

// In this and the other keyed commands the key directly follows the command name, because execute
// takes args[1] to find the owner after a failure.
RedisReply RedisClusterWrapper::get(const std::string& key) {
  return execute({"GET", key});
}
RedisReply RedisClusterWrapper::set(const std::string& key, const std::string& value) {
  return execute({"SET", key, value});
}
RedisReply RedisClusterWrapper::del(const std::string& key) {
  return execute({"DEL", key});
}
RedisReply RedisClusterWrapper::hget(const std::string& key, const std::string& field) {
  return execute({"HGET", key, field});
}
RedisReply RedisClusterWrapper::hgetall(const std::string& key) {
  return execute({"HGETALL", key});
}
RedisReply RedisClusterWrapper::hset(const std::string& key, const std::string& field,
                                     const std::string& value) {
  return execute({"HSET", key, field, value});
}
RedisReply RedisClusterWrapper::keys(const std::string& pattern) {
  return execute({"KEYS", pattern});
}
// Redis applies the pattern after fetching a step, so a reply can hold no keys although the scan
// is unfinished; it ends when the returned cursor is "0".
RedisReply RedisClusterWrapper::scan(const std::string& cursor, const std::string& pattern,
                                     long long count) {
  return execute({"SCAN", cursor, "MATCH", pattern, "COUNT", decimal(count)});
}
RedisReply RedisClusterWrapper::incr(const std::string& key, long long amount) {
  return incrby(key, amount);
}
RedisReply RedisClusterWrapper::incrby(const std::string& key, long long amount) {
  return execute({"INCRBY", key, decimal(amount)});
}
RedisReply RedisClusterWrapper::incrfloat(const std::string& key, double amount) {
  return execute({"INCRBYFLOAT", key, float_text(amount)});
}
RedisReply RedisClusterWrapper::decr(const std::string& key, long long amount) {
  return decrby(key, amount);
}
RedisReply RedisClusterWrapper::decrby(const std::string& key, long long amount) {
  return execute({"DECRBY", key, decimal(amount)});
}
// Redis has no float counterpart of DECRBY, so the amount is negated: 1.5 is sent as INCRBYFLOAT
// with "-1.5".
RedisReply RedisClusterWrapper::decrfloat(const std::string& key, double amount) {
  return execute({"INCRBYFLOAT", key, float_text(-amount)});
}
RedisReply RedisClusterWrapper::exists(const std::string& key) {
  return execute({"EXISTS", key});
}
// Redis deletes the key at once when seconds is zero or negative.
RedisReply RedisClusterWrapper::expire(const std::string& key, long long seconds) {
  return execute({"EXPIRE", key, decimal(seconds)});
}

}  // namespace kelpwarden
