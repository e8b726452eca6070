#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/store_settings.h"

#include <openssl/types.h>

struct redisReader;
struct redisReply;

namespace kelpwarden {

// Where a Redis client connects, how it logs in and whether over TLS. `label` names the store in
// errors (the password never appears in one).
struct RedisEndpoint {
  std::string host = "127.0.0.1";
  int port = 6379;
  std::optional<std::string> username;  // sent only together with a password
  std::optional<std::string> password;
  std::optional<RedisTlsSettings> tls;
  std::string label;
  int database = 0;  // selected after the login when not 0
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

// The reply to one command of a pipeline: the reply, or the server's error text.
struct PipelinedReply {
  RedisReply reply;
  std::string error;  // empty unless the server answered with an error
  bool failed() const { return !error.empty(); }
};

// One client of one Redis server: sends a command and returns the reply. Implementations connect
// at the first command and again at the next command after a connection failure.
// Owned and used by one thread.
class RedisConnection {
 public:
  virtual ~RedisConnection() = default;
  // Throws RedisConnectionError when no reply comes, RedisReplyError on an error reply.
  virtual RedisReply command(const std::vector<std::string>& args) = 0;
  // Sends every command and then reads every reply, in order: one round trip. An error reply
  // fails only its own command. Throws RedisConnectionError when the replies do not all come.
  std::vector<PipelinedReply> pipeline(const std::vector<std::vector<std::string>>& commands);
  // The same for commands held elsewhere, which are not copied.
  virtual std::vector<PipelinedReply> pipeline_of(
      const std::vector<const std::vector<std::string>*>& commands);
};

using RedisConnectionFactory = std::function<std::unique_ptr<RedisConnection>(RedisEndpoint)>;

// The client of one Redis server over our own socket, plain or TLS (verification always on, host
// name checked), with hiredis for the protocol: commands formatted and replies parsed by it.
// Creating it sends nothing; it connects at the first command, logs in (AUTH, the ACL form with a
// user name) before anything else, and again at the next command after a failure. Connect and I/O
// are bounded by the time-outs. A command that finds its open connection closed by the server is
// sent once more on a new connection. Owns its socket, TLS state and reply reader.
class HiredisConnection final : public RedisConnection {
 public:
  HiredisConnection(RedisEndpoint endpoint, RedisTimeouts timeouts);
  ~HiredisConnection() override;
  HiredisConnection(const HiredisConnection&) = delete;
  HiredisConnection& operator=(const HiredisConnection&) = delete;

  RedisReply command(const std::vector<std::string>& args) override;
  std::vector<PipelinedReply> pipeline_of(
      const std::vector<const std::vector<std::string>*>& commands) override;

 private:
  using Clock = std::chrono::steady_clock;
  struct ReaderDeleter {
    void operator()(redisReader* reader) const;
  };
  struct SslDeleter {
    void operator()(SSL* ssl) const;
  };
  struct ContextDeleter {
    void operator()(SSL_CTX* ctx) const;
  };

  void connect();
  void start_tls(Clock::time_point deadline, const std::function<void(const std::string&)>& fail);
  void disconnect();
  RedisReply send(const std::vector<std::string>& args);
  std::vector<PipelinedReply> send_pipeline(
      const std::vector<const std::vector<std::string>*>& commands, std::size_t& replies_read);
  static void append_formatted(const std::vector<std::string>& args, std::string& out);
  void write_all(const char* data, std::size_t size);
  redisReply* read_reply();
  [[noreturn]] void io_failed(const std::string& reason, bool lost);
  bool wait(short events, Clock::time_point deadline);
  std::string where() const;

  RedisEndpoint endpoint_;
  RedisTimeouts timeouts_;
  std::unique_ptr<SSL_CTX, ContextDeleter> ctx_;        // made at the first TLS connection, kept
  int socket_ = -1;                                     // owned; -1 while unconnected
  std::unique_ptr<SSL, SslDeleter> ssl_;                // present while connected over TLS
  std::unique_ptr<redisReader, ReaderDeleter> reader_;  // present while connected
  bool connection_lost_ = false;  // the last failure: the server closed or reset the connection
};

RedisConnectionFactory hiredis_connection_factory(RedisTimeouts timeouts = {});

}  // namespace kelpwarden
