#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/process.h"

namespace kelpwarden::testing {

// A real redis-server on 127.0.0.1, without persistence, in a directory of its own. Stopped by
// PID in the destructor. stop() and start() restart it on the same port.
class RedisServer {
 public:
  // With a password the server requires it, and command() logs in with it.
  explicit RedisServer(int port = 0, std::vector<std::string> extra_args = {},
                       std::optional<std::string> password = std::nullopt);
  ~RedisServer();

  int port() const { return port_; }
  void start();
  void stop();
  // SIGKILL by PID, as a crash or an OOM kill would end it.
  void kill();
  bool running() const { return process_ != nullptr; }
  // Sends one command with redis-cli-free plain hiredis and returns the reply as text.
  std::string command(const std::vector<std::string>& args) const;

 private:
  int port_;
  std::vector<std::string> extra_args_;
  std::optional<std::string> password_;
  TempDir dir_;
  std::unique_ptr<ChildProcess> process_;
};

struct RedisClusterShape {
  int replicas_per_master = 0;
  // How long a node may be silent before the others take it as failed (and promote its replica).
  int node_timeout_ms = 5000;
};

// Three redis-server masters joined into one cluster that covers every slot, each master with
// `replicas_per_master` replicas whose copies are in sync when the constructor returns. nodes()
// lists the three masters first, then the replicas.
class RedisCluster {
 public:
  explicit RedisCluster(std::optional<std::string> password = std::nullopt,
                        RedisClusterShape shape = {});

  const std::vector<std::unique_ptr<RedisServer>>& nodes() const { return nodes_; }
  // The port of the node that serves the slot of `key`.
  int owner_port(const std::string& key) const;
  // The node on `port`, or nullptr.
  RedisServer* node_on(int port) const;
  // The ports of the masters that serve slots, as a running node sees them.
  std::vector<int> master_ports() const;
  // The port of the replica of the master on `master_port`.
  int replica_of(int master_port) const;
  // Waits until every running node reports cluster_state:ok and no slot is served by
  // `dead_port` (its replica promoted); throws after `timeout`.
  void wait_for_failover(int dead_port, std::chrono::milliseconds timeout) const;

 private:
  std::vector<std::unique_ptr<RedisServer>> nodes_;
};

}  // namespace kelpwarden::testing
