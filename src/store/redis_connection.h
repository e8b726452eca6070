#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

struct redisContext;

namespace kelpwarden {

// Where a Redis client connects and how it logs in.
struct RedisEndpoint {
  std::string host = "127.0.0.1";
  int port = 6379;
  std::optional<std::string> username;  // sent only together with a password
  std::optional<std::string> password;
};

struct RedisTimeouts {
  std::chrono::milliseconds connect{5000};
  std::chrono::milliseconds io{30000};
};

// A reply of the server other than an error reply (those are thrown as RedisReplyError).
struct RedisReply {
  enum class Type { kNil, kStatus, kInteger, kString, kArray };
  Type type = Type::kNil;
  long long integer = 0;
  std::string str;  // status text or bulk string
  std::vector<RedisReply> elements;

  bool is_nil() const { return type == Type::kNil; }
};

// One client of one Redis server: sends a command and returns the reply. Implementations connect
// at the first command and again at the next command after a connection failure.
// Owned and used by one thread.
class RedisConnection {
 public:
  virtual ~RedisConnection() = default;
  // Throws RedisConnectionError when no reply comes, RedisReplyError on an error reply.
  virtual RedisReply command(const std::vector<std::string>& args) = 0;
};

using RedisConnectionFactory = std::function<std::unique_ptr<RedisConnection>(RedisEndpoint)>;

// The hiredis-backed client. Creating it sends nothing; it owns its hiredis context. A command that
// finds its open connection closed by the server is sent once more on a new connection.
class HiredisConnection final : public RedisConnection {
 public:
  HiredisConnection(RedisEndpoint endpoint, RedisTimeouts timeouts);
  ~HiredisConnection() override;

  RedisReply command(const std::vector<std::string>& args) override;

 private:
  struct ContextDeleter {
    void operator()(redisContext* context) const;
  };

  void connect();
  RedisReply send(const std::vector<std::string>& args);

  RedisEndpoint endpoint_;
  RedisTimeouts timeouts_;
  std::unique_ptr<redisContext, ContextDeleter> context_;  // absent while unconnected
  bool connection_lost_ = false;  // the last failure: the server closed or reset the connection
};

RedisConnectionFactory hiredis_connection_factory(RedisTimeouts timeouts = {});

}  // namespace kelpwarden
