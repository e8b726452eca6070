#include "support/redis_server.h"

#include <hiredis/hiredis.h>
#include <signal.h>

#include <chrono>
#include <stdexcept>
#include <thread>

namespace kelpwarden::testing {
namespace {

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
  if (!process_->wait_for(std::chrono::seconds(5))) process_->kill_and_wait();
  process_.reset();
}

std::string RedisServer::command(const std::vector<std::string>& args) const {
  return send(port_, args, password_);
}

RedisCluster::RedisCluster(std::optional<std::string> password) {
  // The cluster bus listens on port + 10000, which must be free as well.
  std::vector<int> ports;
  while (ports.size() < 3) {
    const int port = free_loopback_port(10000);
    bool taken = false;
    for (int other : ports) taken = taken || other == port || other + 10000 == port;
    if (!taken) ports.push_back(port);
  }
  for (int port : ports) {
    nodes_.push_back(std::make_unique<RedisServer>(
        port,
        std::vector<std::string>{"--cluster-enabled", "yes", "--cluster-config-file", "nodes.conf",
                                 "--cluster-node-timeout", "5000"},
        password));
  }
  std::vector<std::string> create{"redis-cli", "--cluster", "create"};
  for (int port : ports) create.push_back("127.0.0.1:" + std::to_string(port));
  create.insert(create.end(), {"--cluster-replicas", "0", "--cluster-yes"});
  if (password) create.insert(create.end(), {"-a", *password, "--no-auth-warning"});
  if (run_command(create) != 0) throw std::runtime_error("redis-cli --cluster create failed");

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (const auto& node : nodes_) {
    while (node->command({"CLUSTER", "INFO"}).find("cluster_state:ok") == std::string::npos) {
      if (std::chrono::steady_clock::now() > deadline) {
        throw std::runtime_error("the test cluster did not become ready");
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
}

int RedisCluster::owner_port(const std::string& key) const {
  // A node answers GET of a key in its own slots without MOVED.
  for (const auto& node : nodes_) {
    if (node->command({"GET", key}).rfind("MOVED", 0) != 0) return node->port();
  }
  throw std::runtime_error("no node owns the slot of " + key);
}

}  // namespace kelpwarden::testing
