#pragma once

#include <memory>
#include <string>
#include <vector>

#include "store/redis_connection.h"

namespace kelpwarden {

class RedisReplyError;

// Holds the current Redis client and sends commands through it, following a MOVED redirect once
// per operation: the command is sent again on a new client for the named host and port, and that
// client stays current for every later command. A second MOVED, ASK and every other reply error
// propagate unchanged; connection failures propagate at once. Owned and used by one thread.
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

  // Follows the error if it is a well-formed MOVED redirect and returns true; otherwise returns
  // false and changes nothing.
  bool redis_exception_handler(const RedisReplyError& error);

  // Where the current client connects (the last redirect's target once one was followed).
  const RedisEndpoint& current_endpoint() const { return endpoint_; }

 private:
  RedisReply execute(const std::vector<std::string>& args);

  RedisConnectionFactory factory_;
  RedisEndpoint endpoint_;
  std::unique_ptr<RedisConnection> client_;
};

}  // namespace kelpwarden
