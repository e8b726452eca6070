/*
 * Drives the cluster wrapper over a scripted transport and checks which node each command goes to
 * and which errors reach the caller. The factory hands the wrapper connections that all share one
 * Script, from which they take replies by port and to which they add what was sent. A test fills
 * the replies first, then calls the wrapper, then compares the log. The wrapper may follow one
 * well-formed MOVED reply per command; other errors must come out unchanged.
 */
#include "store/redis_cluster_wrapper.h"

#include <gtest/gtest.h>

#include <deque>
#include <map>

#include "store/store_errors.h"

namespace kelpwarden {
namespace {

using Args = std::vector<std::string>;

// A scripted transport: each endpoint answers from its own list of replies, in order; a reply text
// beginning with "-" is an error reply, "!" a connection failure.
struct Script {
  // Keyed by port alone: connections to the same port draw from one list, whatever their host.
  std::map<int, std::deque<std::string>> replies;
  std::vector<std::pair<int, Args>> sent;  // (port, command)
  // Gains one entry per call of the factory, so its size counts connections opened, not commands
  // sent.
  std::vector<RedisEndpoint> created;
};

class ScriptedConnection final : public RedisConnection {
 public:
  // Keeps a reference, so the script must outlive the connection; the tests declare it before the
  // wrapper for that reason.
  ScriptedConnection(Script& script, RedisEndpoint endpoint)
      : script_(script), endpoint_(std::move(endpoint)) {}

  RedisReply command(const Args& args) override {
    // Logged before the reply is looked up, so that commands ending in an error count as sent too.
    script_.sent.emplace_back(endpoint_.port, args);
    auto& queue = script_.replies[endpoint_.port];
    // Not one of the Redis error types the tests catch, so one command too many is not mistaken
    // for a scripted failure.
    if (queue.empty()) throw std::logic_error("unscripted command");
    // Copied, because pop_front destroys the element that front refers to.
    const std::string next = queue.front();
    queue.pop_front();
    if (next[0] == '-') throw RedisReplyError(next.substr(1));
    if (next[0] == '!') throw RedisConnectionError(next.substr(1));
    RedisReply reply;
    reply.type = RedisReply::Type::kString;
    reply.str = next;
    return reply;
  }

 private:
  Script& script_;
  RedisEndpoint endpoint_;
};

RedisConnectionFactory scripted(Script& script) {
  return [&script](RedisEndpoint endpoint) -> std::unique_ptr<RedisConnection> {
    // A copy is recorded before the endpoint is moved into the connection.
    script.created.push_back(endpoint);
    return std::make_unique<ScriptedConnection>(script, std::move(endpoint));
  };
}

RedisEndpoint first_node() {
  RedisEndpoint endpoint;
  endpoint.host = "10.0.0.1";
  endpoint.port = 7000;
  endpoint.username = "user";
  endpoint.password = "secret";
  return endpoint;
}

TEST(RedisClusterWrapperTest, FollowsMovedOnceAndStaysOnTheNewNode) {
  Script script;
  // Node 7000 has a single reply: if the wrapper went back to it for the second key, the command
  // would be unscripted and throw.
  script.replies[7000] = {"-MOVED 866 127.0.0.1:7001"};
  script.replies[7001] = {"value", "other"};
  RedisClusterWrapper wrapper(first_node(), scripted(script));

  EXPECT_EQ(wrapper.get("k").str, "value");
  EXPECT_EQ(wrapper.get("another-key").str, "other");

  // Three commands over two connections: the second GET reuses the one opened for the redirect.
  // The size is asserted because the next lines index the second entry.
  ASSERT_EQ(script.created.size(), 2u);
  EXPECT_EQ(script.created[1].host, "127.0.0.1");
  EXPECT_EQ(script.created[1].port, 7001);
  // The node answering for the key wants the same login.
  EXPECT_EQ(script.created[1].username, script.created[0].username);
  EXPECT_EQ(script.created[1].password, script.created[0].password);
  // Two absent passwords would compare equal as well, so the value must be shown to exist.
  EXPECT_TRUE(script.created[1].password.has_value());
  const std::vector<std::pair<int, Args>> expected{
      {7000, {"GET", "k"}}, {7001, {"GET", "k"}}, {7001, {"GET", "another-key"}}};
  EXPECT_EQ(script.sent, expected);
}

struct PropagationCase {
  const char* name;
  std::deque<std::string> first_replies;
  std::deque<std::string> second_replies;
  std::string expected_error;
  bool connection_error;
  // 1 when the first error goes straight to the caller, 2 when a MOVED was followed to port 7001.
  std::size_t commands_sent;
};

TEST(RedisClusterWrapperTest, PropagatesEverythingButOneWellFormedMoved) {
  // To be followed, a MOVED needs three words parted by single blanks, the last being a host and a
  // numeric port; the rows break one of these at a time. An IPv6 address is passed on as well,
  // since its own colons blur where the port begins.
  const PropagationCase cases[] = {
      {"second MOVED",
       {"-MOVED 1 127.0.0.1:7001"},
       {"-MOVED 2 127.0.0.1:7002"},
       "MOVED 2 127.0.0.1:7002",
       false,
       2},
      {"ASK", {"-ASK 1 127.0.0.1:7001"}, {}, "ASK 1 127.0.0.1:7001", false, 1},
      {"WRONGTYPE",
       {"-WRONGTYPE Operation against a key"},
       {},
       "WRONGTYPE Operation against a key",
       false,
       1},
      {"MOVED of two words", {"-MOVED 127.0.0.1:7001"}, {}, "MOVED 127.0.0.1:7001", false, 1},
      {"MOVED with double blank",
       {"-MOVED  1 127.0.0.1:7001"},
       {},
       "MOVED  1 127.0.0.1:7001",
       false,
       1},
      {"MOVED without port", {"-MOVED 1 127.0.0.1"}, {}, "MOVED 1 127.0.0.1", false, 1},
      {"MOVED with text port", {"-MOVED 1 host:port"}, {}, "MOVED 1 host:port", false, 1},
      {"MOVED with IPv6 address", {"-MOVED 1 ::1:7001"}, {}, "MOVED 1 ::1:7001", false, 1},
      {"connection refused", {"!Connection refused"}, {}, "Connection refused", true, 1},
      {"connection lost after MOVED", {"-MOVED 1 127.0.0.1:7001"}, {"!reset"}, "reset", true, 2},
  };
  for (const PropagationCase& c : cases) {
    SCOPED_TRACE(c.name);
    Script script;
    script.replies[7000] = c.first_replies;
    script.replies[7001] = c.second_replies;
    RedisClusterWrapper wrapper(first_node(), scripted(script));
    try {
      wrapper.set("k", "v");
      ADD_FAILURE() << "no error";
    } catch (const RedisConnectionError& error) {
      // Which handler runs shows that the error kept its type, not just its text.
      EXPECT_TRUE(c.connection_error);
      EXPECT_EQ(std::string(error.what()), c.expected_error);
    } catch (const RedisReplyError& error) {
      EXPECT_FALSE(c.connection_error);
      EXPECT_EQ(std::string(error.what()), c.expected_error);
    }
    EXPECT_EQ(script.sent.size(), c.commands_sent);
  }
}

TEST(RedisClusterWrapperTest, EveryOperationSendsItsCommandWithArgumentsUnchanged) {
  Script script;
  // One reply for each of the 15 calls below; an extra command would find the queue empty.
  script.replies[7000] = std::deque<std::string>(15, "ok");
  RedisClusterWrapper wrapper(first_node(), scripted(script));
  wrapper.get("k");
  wrapper.set("k", "v");
  wrapper.del("k");
  wrapper.hget("h", "f");
  wrapper.hgetall("h");
  wrapper.hset("h", "f", "v");
  wrapper.keys("p:*");
  wrapper.incr("n");
  wrapper.incrby("n", 5);
  wrapper.decr("n", 2);
  // Without an amount the step is 1, and it is sent explicitly, as the expected list shows.
  wrapper.decrby("n");
  wrapper.exists("k");
  wrapper.expire("k", 30);
  wrapper.incrfloat("f", 0.5);
  // Redis has no command that lowers a float, so the amount is negated and sent as INCRBYFLOAT.
  wrapper.decrfloat("f", 1.5);
  std::vector<Args> commands;
  for (const auto& [port, args] : script.sent) commands.push_back(args);
  const std::vector<Args> expected{
      {"GET", "k"},
      {"SET", "k", "v"},
      {"DEL", "k"},
      {"HGET", "h", "f"},
      {"HGETALL", "h"},
      {"HSET", "h", "f", "v"},
      {"KEYS", "p:*"},
      {"INCRBY", "n", "1"},
      {"INCRBY", "n", "5"},
      {"DECRBY", "n", "2"},
      {"DECRBY", "n", "1"},
      {"EXISTS", "k"},
      {"EXPIRE", "k", "30"},
      {"INCRBYFLOAT", "f", "0.5"},
      {"INCRBYFLOAT", "f", "-1.5"},
  };
  EXPECT_EQ(commands, expected);
}

}  // namespace
}  // namespace kelpwarden
