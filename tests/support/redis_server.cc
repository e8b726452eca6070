/*
 * Runs redis-server processes, alone or as a cluster with three masters, and questions them
 * through hiredis. RedisServer::command() turns a reply into plain text, and the cluster code
 * reads roles and health from such text. RedisCluster starts its nodes one after another, lets
 * redis-cli join them, then waits until they agree. Its later lookups ask the nodes afresh rather
 * than remember roles, since a failover changes them.
 */
#include "support/redis_server.h"

#include <hiredis/hiredis.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace kelpwarden::testing {
namespace {

// Array elements, nested ones too, are joined by newlines. Error replies come back as text like
// the others, so callers recognise them by their words, such as NOAUTH or MOVED.
std::string reply_text(const redisReply* reply) {
  switch (reply->type) {
    case REDIS_REPLY_STRING:
    case REDIS_REPLY_STATUS:
    case REDIS_REPLY_ERROR:
      return std::string(reply->str, reply->len);
    case REDIS_REPLY_INTEGER:
      return std::to_string(reply->integer);
    case REDIS_REPLY_ARRAY: {
      std::string text;
      for (size_t i = 0; i < reply->elements; ++i) {
        text += (i ? "\n" : "") + reply_text(reply->element[i]);
      }
      return text;
    }
    default:
      return "(nil)";
  }
}

// Uses a connection of its own for each call, so state such as a SELECT or MULTI does not last to
// the next one. The two seconds limit the connecting, not the wait for a reply.
std::string send(int port, const std::vector<std::string>& args,
                 const std::optional<std::string>& password = std::nullopt) {
  timeval timeout{2, 0};
  redisContext* context = redisConnectWithTimeout("127.0.0.1", port, timeout);
  if (context == nullptr || context->err) {
    if (context) redisFree(context);
    throw std::runtime_error("cannot connect to the test redis-server");
  }
  if (password) {
    auto* auth = static_cast<redisReply*>(redisCommand(context, "AUTH %s", password->c_str()));
    if (auth) freeReplyObject(auth);
  }
  std::vector<const char*> argv;
  std::vector<size_t> lengths;
  for (const auto& arg : args) {
    // Passing lengths along with the pointers lets an argument contain spaces or zero bytes.
    argv.push_back(arg.data());
    lengths.push_back(arg.size());
  }
  auto* reply = static_cast<redisReply*>(
      redisCommandArgv(context, static_cast<int>(argv.size()), argv.data(), lengths.data()));
  if (reply == nullptr) {
    redisFree(context);
    throw std::runtime_error("no reply from the test redis-server");
  }
  std::string text = reply_text(reply);
  freeReplyObject(reply);
  redisFree(context);
  return text;
}

}  // namespace

RedisServer::RedisServer(int port, std::vector<std::string> extra_args,
                         std::optional<std::string> password)
    : port_(port != 0 ? port : free_loopback_port()),
      extra_args_(std::move(extra_args)),
      password_(std::move(password)) {
  if (password_) {
    // A replica logs in to its master with --masterauth. A failover can swap the roles, so each
    // server gets both settings.
    extra_args_.insert(extra_args_.end(),
                       {"--requirepass", *password_, "--masterauth", *password_});
  }
  start();
}

RedisServer::~RedisServer() {
  stop();
}

void RedisServer::start() {
  std::vector<std::string> argv{
      "redis-server", "--port", std::to_string(port_), "--bind",    "127.0.0.1",
      "--save",       "",       "--appendonly",        "no",        "--daemonize",
      "no",           "--dir",  dir_.path(),           "--logfile", dir_.file("log")};
  argv.insert(argv.end(), extra_args_.begin(), extra_args_.end());
  process_ = std::make_unique<ChildProcess>(argv);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    // While nothing listens on the port yet, send() throws, which here only means not ready.
    try {
      // A server that wants a login answers, too.
      const std::string pong = send(port_, {"PING"});
      if (pong == "PONG" || pong.find("NOAUTH") != std::string::npos) return;
    } catch (const std::exception&) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  throw std::runtime_error("redis-server did not start on port " + std::to_string(port_));
}

void RedisServer::stop() {
  if (!process_) return;
  process_->send_signal(SIGTERM);
  // SIGTERM lets the server shut down in order; one that has not ended after five seconds is
  // killed.
  if (!process_->wait_for(std::chrono::seconds(5))) process_->kill_and_wait();
  // An empty process_ marks the server as stopped, so a second stop() does nothing, and start()
  // can run it again on the same port.
  process_.reset();
}

void RedisServer::kill() {
  if (!process_) return;
  process_->kill_and_wait();
  process_.reset();
}

std::string RedisServer::command(const std::vector<std::string>& args) const {
  return send(port_, args, password_);
}

namespace {

// The lines of CLUSTER NODES: id, address (ip:port@bus), flags, master id, ...
std::vector<std::vector<std::string>> cluster_nodes(const RedisServer& node) {
  std::vector<std::vector<std::string>> lines;
  std::istringstream text(node.command({"CLUSTER", "NODES"}));
  std::string line;
  while (std::getline(text, line)) {
    std::istringstream fields(line);
    std::vector<std::string> words;
    std::string word;
    while (fields >> word) words.push_back(word);
    // A node's line has eight fields before its slots. Shorter lines are dropped, so callers may
    // index up to field 7.
    if (words.size() >= 8) lines.push_back(std::move(words));
  }
  return lines;
}

int port_of_address(const std::string& address) {
  const std::size_t colon = address.rfind(':');
  return std::stoi(address.substr(colon + 1, address.find('@') - colon - 1));
}

}  // namespace

RedisCluster::RedisCluster(std::optional<std::string> password, RedisClusterShape shape) {
  // Three masters and their replicas: one replica per master makes 3 * (1 + 1) = 6 nodes.
  const std::size_t count = 3 * static_cast<std::size_t>(1 + shape.replicas_per_master);
  // The cluster bus listens on port + 10000, which must be free as well.
  std::vector<int> ports;
  while (ports.size() < count) {
    const int port = free_loopback_port(10000);
    bool taken = false;
    for (int other : ports) {
      // A port must also stay clear of the other nodes' bus ports, in both directions: once 12000
      // is chosen its bus needs 22000, so 22000 is refused, and with 22000 chosen first, 12000 is.
      taken = taken || other == port || other + 10000 == port || port + 10000 == other;
    }
    if (!taken) ports.push_back(port);
  }
  for (int port : ports) {
    nodes_.push_back(std::make_unique<RedisServer>(
        port,
        std::vector<std::string>{"--cluster-enabled", "yes", "--cluster-config-file", "nodes.conf",
                                 "--cluster-node-timeout", std::to_string(shape.node_timeout_ms),
                                 // A replica takes over however long ago it last heard its master.
                                 "--cluster-replica-validity-factor", "0",
                                 // A replica's first copy starts at once.
                                 "--repl-diskless-sync-delay", "0"},
        password));
  }
  std::vector<std::string> create{"redis-cli", "--cluster", "create"};
  for (int port : ports) create.push_back("127.0.0.1:" + std::to_string(port));
  create.insert(create.end(),
                {"--cluster-replicas", std::to_string(shape.replicas_per_master), "--cluster-yes"});
  if (password) create.insert(create.end(), {"-a", *password, "--no-auth-warning"});
  if (run_command(create) != 0) throw std::runtime_error("redis-cli --cluster create failed");

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // The deadline is captured once and shared by the waits below, so the 30 seconds cover them
  // together, not each one.
  const auto wait_until = [&deadline](const RedisServer& node, const std::vector<std::string>& args,
                                      const std::string& wanted) {
    while (node.command(args).find(wanted) == std::string::npos) {
      if (std::chrono::steady_clock::now() > deadline) {
        throw std::runtime_error("the test cluster did not become ready");
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  };
  for (const auto& node : nodes_) wait_until(*node, {"CLUSTER", "INFO"}, "cluster_state:ok");
  if (shape.replicas_per_master == 0) return;

  // Masters first: redis-cli makes masters of the first three addresses, but put the list in
  // that order from what the cluster says rather than trust it.
  const std::vector<int> masters = master_ports();
  // Afterwards nodes 0 to 2 are the masters and those from 3 on the replicas, which the loop below
  // relies on.
  std::stable_partition(nodes_.begin(), nodes_.end(), [&masters](const auto& node) {
    return std::find(masters.begin(), masters.end(), node->port()) != masters.end();
  });
  for (std::size_t i = 3; i < nodes_.size(); ++i) {
    wait_until(*nodes_[i], {"INFO", "replication"}, "master_link_status:up");
  }
  // Every node must know every replica as one, or a failover could be refused.
  for (const auto& node : nodes_) {
    while (true) {
      std::size_t replicas = 0;
      for (const auto& line : cluster_nodes(*node)) {
        // CLUSTER NODES flags a replica as "slave"; with six nodes, each must list three of them.
        if (line[2].find("slave") != std::string::npos) ++replicas;
      }
      if (replicas == nodes_.size() - 3) break;
      if (std::chrono::steady_clock::now() > deadline) {
        throw std::runtime_error("the test cluster's replicas did not join");
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
}

int RedisCluster::owner_port(const std::string& key) const {
  // A node answers GET of a key in its own slots without MOVED.
  for (const int port : master_ports()) {
    // rfind from position 0 tests only the start of the reply, so a stored value with MOVED
    // further in does not mislead. A missing key answers "(nil)" and still counts as owned.
    if (node_on(port)->command({"GET", key}).rfind("MOVED", 0) != 0) return port;
  }
  throw std::runtime_error("no node owns the slot of " + key);
}

// The pointer stays owned by nodes_; a port that belongs to no node gives nullptr.
RedisServer* RedisCluster::node_on(int port) const {
  for (const auto& node : nodes_) {
    if (node->port() == port) return node.get();
  }
  return nullptr;
}

std::vector<int> RedisCluster::master_ports() const {
  // Only the first running node is asked, so the answer is that node's view, which can lag behind
  // the others during a failover.
  for (const auto& node : nodes_) {
    if (!node->running()) continue;
    std::vector<int> ports;
    for (const auto& line : cluster_nodes(*node)) {
      // A master that serves slots has a slot range after its eight fields.
      if (line[2].find("master") != std::string::npos &&
          line[2].find("fail") == std::string::npos && line.size() > 8) {
        ports.push_back(port_of_address(line[1]));
      }
    }
    return ports;
  }
  throw std::runtime_error("no node of the test cluster runs");
}

int RedisCluster::replica_of(int master_port) const {
  for (const auto& node : nodes_) {
    if (!node->running()) continue;
    const auto lines = cluster_nodes(*node);
    for (const auto& master : lines) {
      if (port_of_address(master[1]) != master_port) continue;
      for (const auto& line : lines) {
        // Field 3 is the id of a replica's master and "-" for a master, so a match is a replica.
        // The first match is returned, whether or not it is running.
        if (line[3] == master[0]) return port_of_address(line[1]);
      }
    }
    break;
  }
  throw std::runtime_error("no replica of " + std::to_string(master_port));
}

// The failover counts as settled when each running node reports the cluster as ok and none lists
// dead_port as a master with slots. The dead node may stay in the list without slots, so its mere
// presence does not matter. Asking one node would not do, because the news reaches them at
// different times.
void RedisCluster::wait_for_failover(int dead_port, std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    bool settled = true;
    for (const auto& node : nodes_) {
      if (!node->running()) continue;
      if (node->command({"CLUSTER", "INFO"}).find("cluster_state:ok") == std::string::npos) {
        settled = false;
        break;
      }
      for (const auto& line : cluster_nodes(*node)) {
        if (port_of_address(line[1]) == dead_port && line[2].find("master") != std::string::npos &&
            line.size() > 8) {
          settled = false;
        }
      }
      if (!settled) break;
    }
    if (settled) return;
    if (std::chrono::steady_clock::now() > deadline) {
      throw std::runtime_error("the test cluster did not fail over from " +
                               std::to_string(dead_port));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

}  // namespace kelpwarden::testing
