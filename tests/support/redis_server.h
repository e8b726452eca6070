#pragma once

#include <memory>
#include <string>
#include <vector>

#include "support/process.h"

namespace kelpwarden::testing {

// A real redis-server on 127.0.0.1, without persistence, in a directory of its own. Stopped by
// PID in the destructor. stop() and start() restart it on the same port.
class RedisServer {
 public:
  explicit RedisServer(int port = 0, std::vector<std::string> extra_args = {});
  ~RedisServer();

  int port() const { return port_; }
  void start();
  void stop();
  // Sends one command with redis-cli-free plain hiredis and returns the reply as text.
  std::string command(const std::vector<std::string>& args) const;

 private:
  int port_;
  std::vector<std::string> extra_args_;
  TempDir dir_;
  std::unique_ptr<ChildProcess> process_;
};

// Three redis-server masters joined into one cluster that covers every slot.
class RedisCluster {
 public:
  RedisCluster();

  const std::vector<std::unique_ptr<RedisServer>>& nodes() const { return nodes_; }
  // The port of the node that serves the slot of `key`.
  int owner_port(const std::string& key) const;

 private:
  std::vector<std::unique_ptr<RedisServer>> nodes_;
};

}  // namespace kelpwarden::testing
