#include "store/redis_connection.h"

#include <cerrno>

#include <fmt/format.h>
#include <hiredis/hiredis.h>
#include <sys/time.h>

#include "store/store_errors.h"

namespace kelpwarden {
namespace {

timeval to_timeval(std::chrono::milliseconds duration) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(duration.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((duration.count() % 1000) * 1000);
  return tv;
}

struct ReplyDeleter {
  void operator()(redisReply* reply) const { freeReplyObject(reply); }
};
using ReplyPtr = std::unique_ptr<redisReply, ReplyDeleter>;

RedisReply convert(const redisReply& reply) {
  RedisReply out;
  switch (reply.type) {
    case REDIS_REPLY_STATUS:
      out.type = RedisReply::Type::kStatus;
      out.str.assign(reply.str, reply.len);
      break;
    case REDIS_REPLY_STRING:
      out.type = RedisReply::Type::kString;
      out.str.assign(reply.str, reply.len);
      break;
    case REDIS_REPLY_INTEGER:
      out.type = RedisReply::Type::kInteger;
      out.integer = reply.integer;
      break;
    case REDIS_REPLY_ARRAY:
      out.type = RedisReply::Type::kArray;
      out.elements.reserve(reply.elements);
      for (std::size_t i = 0; i < reply.elements; ++i) {
        const redisReply* element = reply.element[i];
        if (element->type == REDIS_REPLY_ERROR) {
          throw RedisReplyError(std::string(element->str, element->len));
        }
        out.elements.push_back(convert(*element));
      }
      break;
    case REDIS_REPLY_ERROR:
      throw RedisReplyError(std::string(reply.str, reply.len));
    default:
      out.type = RedisReply::Type::kNil;
      break;
  }
  return out;
}

}  // namespace

void HiredisConnection::ContextDeleter::operator()(redisContext* context) const {
  redisFree(context);
}

HiredisConnection::HiredisConnection(RedisEndpoint endpoint, RedisTimeouts timeouts)
    : endpoint_(std::move(endpoint)), timeouts_(timeouts) {}

HiredisConnection::~HiredisConnection() = default;

void HiredisConnection::connect() {
  const timeval connect_timeout = to_timeval(timeouts_.connect);
  std::unique_ptr<redisContext, ContextDeleter> context(
      redisConnectWithTimeout(endpoint_.host.c_str(), endpoint_.port, connect_timeout));
  const std::string where = fmt::format("{}:{}", endpoint_.host, endpoint_.port);
  if (!context) throw RedisConnectionError("Error connecting to " + where + ": out of memory");
  if (context->err) {
    throw RedisConnectionError(fmt::format("Error connecting to {}: {}", where, context->errstr));
  }
  if (redisSetTimeout(context.get(), to_timeval(timeouts_.io)) != REDIS_OK) {
    throw RedisConnectionError(fmt::format("Error connecting to {}: {}", where, context->errstr));
  }
  redisEnableKeepAlive(context.get());
  context_ = std::move(context);

  if (endpoint_.password) {
    std::vector<std::string> auth{"AUTH"};
    if (endpoint_.username) auth.push_back(*endpoint_.username);
    auth.push_back(*endpoint_.password);
    try {
      send(auth);
    } catch (...) {
      context_.reset();
      throw;
    }
  }
}

RedisReply HiredisConnection::command(const std::vector<std::string>& args) {
  const bool was_connected = context_ != nullptr;
  try {
    return send(args);
  } catch (const RedisConnectionError&) {
    // A connection found closed (the server restarted, or dropped an idle client) is not an
    // outage: once more, on a fresh connection. Every command sent here is safe to repeat.
    if (!was_connected || !connection_lost_) throw;
  }
  return send(args);
}

RedisReply HiredisConnection::send(const std::vector<std::string>& args) {
  if (!context_) connect();

  std::vector<const char*> argv;
  std::vector<std::size_t> lengths;
  argv.reserve(args.size());
  lengths.reserve(args.size());
  for (const std::string& arg : args) {
    argv.push_back(arg.data());
    lengths.push_back(arg.size());
  }
  ReplyPtr reply(static_cast<redisReply*>(redisCommandArgv(
      context_.get(), static_cast<int>(argv.size()), argv.data(), lengths.data())));
  if (!reply) {
    // hiredis leaves the context unusable after an I/O error or time-out: connect afresh next time.
    const int lost_errno = errno;
    connection_lost_ =
        context_->err == REDIS_ERR_EOF ||
        (context_->err == REDIS_ERR_IO &&
         (lost_errno == EPIPE || lost_errno == ECONNRESET || lost_errno == ENOTCONN));
    std::string reason = context_->errstr[0] != '\0' ? context_->errstr : "connection lost";
    context_.reset();
    throw RedisConnectionError(
        fmt::format("Error talking to {}:{}: {}", endpoint_.host, endpoint_.port, reason));
  }
  return convert(*reply);
}

RedisConnectionFactory hiredis_connection_factory(RedisTimeouts timeouts) {
  return [timeouts](RedisEndpoint endpoint) -> std::unique_ptr<RedisConnection> {
    return std::make_unique<HiredisConnection>(std::move(endpoint), timeouts);
  };
}

}  // namespace kelpwarden
