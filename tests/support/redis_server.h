#pragma once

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
  // Sends one command with redis-cli-free plain hiredis and returns the reply as text.
  std::string command(const std::vector<std::string>& args) const;

 private:
  int port_;
  std::vector<std::string> extra_args_;
  std::optional<std::string> password_;
  TempDir dir_;
  std::unique_ptr<ChildProcess> process_;
};

// Three redis-server masters joined into one cluster that covers every slot.
class RedisCluster {
 public:
  explicit RedisCluster(std::optional<std::string> password = std::nullopt);

  const std::vector<std::unique_ptr<RedisServer>>& nodes() const { return nodes_; }
  // The port of the node that serves the slot of `key`.
  int owner_port(const std::string& key) const;

 private:
  std::vector<std::unique_ptr<RedisServer>> nodes_;
};

}  // namespace kelpwarden::testing
