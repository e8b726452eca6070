#include "store/redis_cluster_wrapper.h"

#include <fmt/format.h>

#include <charconv>

#include "store/store_errors.h"

namespace kelpwarden {
namespace {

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

}  // namespace

RedisClusterWrapper::RedisClusterWrapper(RedisEndpoint endpoint, RedisConnectionFactory factory)
    : factory_(factory ? std::move(factory) : hiredis_connection_factory()),
      endpoint_(std::move(endpoint)),
      client_(factory_(endpoint_)) {}

RedisReply RedisClusterWrapper::execute(const std::vector<std::string>& args) {
  try {
    return client_->command(args);
  } catch (const RedisReplyError& error) {
    if (!redis_exception_handler(error)) throw;
  }
  return client_->command(args);
}

bool RedisClusterWrapper::redis_exception_handler(const RedisReplyError& error) {
  const std::vector<std::string> words = split_on_blank(error.what());
  if (words.size() != 3 || words[0] != "MOVED") return false;
  const std::string& address = words[2];
  const std::size_t colon = address.find(':');
  if (colon == std::string::npos || address.find(':', colon + 1) != std::string::npos) {
    return false;
  }
  const std::string port_text = address.substr(colon + 1);
  int port = 0;
  const auto [end, ec] =
      std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (port_text.empty() || ec != std::errc() || end != port_text.data() + port_text.size() ||
      port < 0 || port > 65535) {
    return false;
  }
  // The node answering for the key wants the same login and TLS as the first one.
  RedisEndpoint target = endpoint_;
  target.host = address.substr(0, colon);
  target.port = port;
  client_ = factory_(target);
  endpoint_ = std::move(target);
  return true;
}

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
RedisReply RedisClusterWrapper::decrfloat(const std::string& key, double amount) {
  return execute({"INCRBYFLOAT", key, float_text(-amount)});
}
RedisReply RedisClusterWrapper::exists(const std::string& key) {
  return execute({"EXISTS", key});
}
RedisReply RedisClusterWrapper::expire(const std::string& key, long long seconds) {
  return execute({"EXPIRE", key, decimal(seconds)});
}

}  // namespace kelpwarden
