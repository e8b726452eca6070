/*
 * Checks a store's reads, writes, listings and errors against a running redis-server. Many tests
 * work from two sides, the store on one and raw commands to the server on the other, so that a
 * wrong key or encoding can't cancel itself out in a round trip. Stores connect at their first
 * command, which is why connection errors are expected from operations and not from construction.
 * The last two tests use a scripted connection and a port where nothing listens.
 */
#include "store/redis_store.h"

#include <gtest/gtest.h>

#include <cstring>

#include "store/store_errors.h"
#include "support/redis_server.h"

namespace kelpwarden {
namespace {

using nlohmann::json;
using testing::RedisServer;
using Names = std::vector<std::string>;

class RedisStoreTest : public ::testing::Test {
 protected:
  RedisStore store(const std::string& prefix) {
    RedisStoreOptions options;
    options.port = server_.port();
    options.prefix = prefix;
    return RedisStore(options);
  }

  RedisServer server_;
};

TEST_F(RedisStoreTest, StoresJsonUnderPrefixAndName) {
  struct Case {
    std::string prefix;
    std::string raw_key;
  };
  // An empty prefix still leaves its colon, so the key becomes :metricquery:cpu.
  const Case cases[] = {
      {"store", "store:metricquery:cpu"},
      {"team:rules", "team:rules:metricquery:cpu"},
      {"", ":metricquery:cpu"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("prefix '" + c.prefix + "'");
    RedisStore rules = store(c.prefix);
    EXPECT_TRUE(rules.set("metricquery:cpu", json{{"name", "CPU usage"}, {"warning", 80}}));
    // The stored text is compact and its members stand in alphabetical order, as nlohmann::json
    // keeps them, whatever order the code gave.
    EXPECT_EQ(server_.command({"GET", c.raw_key}), R"({"name":"CPU usage","warning":80})");
    EXPECT_EQ(rules.keys("metricquery"), Names{"metricquery:cpu"});
    EXPECT_EQ(rules.get("metricquery:cpu"), (json{{"name", "CPU usage"}, {"warning", 80}}));
    server_.command({"FLUSHALL"});
  }
}

TEST_F(RedisStoreTest, ListsOnlyKeysBelowTheNameWithFurtherColonsKept) {
  for (const char* key :
       {"store:metricquery", "store:metricquery:cpu", "store:metricquery:team1:cpu",
        "store:metricqueryx:no", "other:metricquery:no"}) {
    server_.command({"SET", key, "{}"});
  }
  // The server lists keys in no fixed order, hence the sort. The key store:metricquery has nothing
  // below the name and store:metricqueryx:no only begins like it, so neither is listed.
  Names listed = store("store").keys("metricquery");
  std::sort(listed.begin(), listed.end());
  EXPECT_EQ(listed, (Names{"metricquery:cpu", "metricquery:team1:cpu"}));
}

TEST_F(RedisStoreTest, GlobCharactersInANameAreTakenLiterally) {
  for (const char* key :
       {"store:metricquery:disk[0]:a", "store:metricquery:disk0:a", "store:metricquery:d*:a",
        "store:metricquery:dx:a", "store:metricquery:d?:a", "store:metricquery:d\\:a",
        R"(store:metricquery:cpu:10.0.0.1\:9100:cpu0)",
        "store:metricquery:cpu:10.0.0.1:9100:cpu0"}) {
    server_.command({"SET", key, "{}"});
  }
  const std::pair<const char*, Names> cases[] = {
      {"metricquery:disk[0]", {"metricquery:disk[0]:a"}},
      {"metricquery:d*", {"metricquery:d*:a"}},
      {"metricquery:d?", {"metricquery:d?:a"}},
      {"metricquery:d\\", {"metricquery:d\\:a"}},
      // The escapes of a host or object name in a key are matched as they stand.
      {R"(metricquery:cpu:10.0.0.1\:9100)", {R"(metricquery:cpu:10.0.0.1\:9100:cpu0)"}},
      {"metricquery:cpu:10.0.0.1:9100", {"metricquery:cpu:10.0.0.1:9100:cpu0"}},
  };
  for (const auto& [name, expected] : cases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(store("store").keys(name), expected);
  }
}

TEST_F(RedisStoreTest, ListingWalksTheWholeKeySpaceInStepsAndNamesEachKeyOnce) {
  std::vector<std::string> mset{"MSET"};
  for (int i = 0; i < 2500; ++i) {
    mset.push_back("state:metricquery:cpu:web" + std::to_string(i) + ":0");
    mset.push_back("{}");
  }
  server_.command(mset);
  server_.command({"SET", "state:metricquery:disk:web1:/", "{}"});
  Names listed = store("state").keys("metricquery:cpu");
  // The count alone could hide one key listed twice and another missed; together with the check
  // for duplicates below it proves that each of the 2500 came once. Redis's SCAN may repeat a key.
  EXPECT_EQ(listed.size(), 2500u);
  std::sort(listed.begin(), listed.end());
  EXPECT_EQ(std::unique(listed.begin(), listed.end()), listed.end());
  EXPECT_EQ(store("state").all_keys().size(), 2501u);
}

TEST_F(RedisStoreTest, GlobCharactersInThePrefixKeepTheirMeaning) {
  server_.command({"SET", "store:metricquery:cpu", "{}"});
  // Unlike the name, the prefix enters the search pattern unescaped, so st?re finds keys under
  // store.
  EXPECT_EQ(store("st?re").keys("metricquery"), Names{"metricquery:cpu"});
}

// A store in another logical database: its keys are there, and a database the server does not
// have fails the connection with the server's reason.
TEST_F(RedisStoreTest, ADatabaseOtherThanZeroIsSelectedAfterConnecting) {
  RedisStoreOptions options;
  options.port = server_.port();
  options.prefix = "p";
  options.database = 2;
  options.label = "state_store";
  RedisStore store(options);
  ASSERT_TRUE(store.set("a", 1));
  EXPECT_EQ(store.get("a"), json(1));
  EXPECT_EQ(server_.command({"EXISTS", "p:a"}), "0");  // not in database 0
  // Raw commands work in database 0, so a script switches to 2 to look up the key; the switch ends
  // with the script.
  EXPECT_EQ(server_.command(
                {"EVAL", "redis.call('SELECT', 2) return redis.call('GET', KEYS[1])", "1", "p:a"}),
            "1");
  EXPECT_EQ(store.all_keys(), std::vector<std::string>{"a"});

  // A redis-server has 16 databases unless configured otherwise, so 99 doesn't exist. Construction
  // stays outside the try because the database is selected only at the first command.
  options.database = 99;
  RedisStore missing(options);
  try {
    missing.get("a");
    FAIL() << "no error";
  } catch (const RedisConnectionError& error) {
    EXPECT_NE(std::string(error.what())
                  .find("The state_store at 127.0.0.1:" + std::to_string(server_.port()) +
                        " cannot use database 99: "),
              std::string::npos)
        << error.what();
  }
}

TEST_F(RedisStoreTest, MissingAndEmptyValuesReadAsAbsent) {
  RedisStore states = store("state");
  // An empty string is an existing key to Redis, yet get reports it like a missing one.
  server_.command({"SET", "state:empty", ""});
  EXPECT_EQ(states.get("empty"), std::nullopt);
  EXPECT_EQ(states.get("never"), std::nullopt);
  EXPECT_EQ(states.exists("never"), 0);
  EXPECT_EQ(states.del("never"), 0);
  states.set("there", json::object());
  EXPECT_EQ(states.exists("there"), 1);
  EXPECT_EQ(states.del("there"), 1);
  EXPECT_EQ(states.exists("there"), 0);
}

TEST_F(RedisStoreTest, DoublesReadBackBitIdentical) {
  RedisStore states = store("state");
  // 0.1 + 0.2 needs 17 significant digits to survive as text, and 5e-324 is the smallest positive
  // double. Bytes are compared because -0.0 == 0.0 would hide a lost sign.
  const double values[] = {1700000000.123456789, 0.1 + 0.2, 80.0, 1e-05, 5e-324, -0.0};
  for (double value : values) {
    states.set("web01:3", json{{"t", value}});
    const double back = states.get("web01:3")->at("t").get<double>();
    EXPECT_EQ(std::memcmp(&back, &value, sizeof value), 0) << value;
  }
  // 80 and 80.0 compare equal as JSON numbers, so the types are checked to see that the fraction
  // was kept in the text.
  states.set("kinds", json{{"int", 80}, {"double", 80.0}, {"null", nullptr}});
  const json back = *states.get("kinds");
  EXPECT_TRUE(back["int"].is_number_integer());
  EXPECT_TRUE(back["double"].is_number_float());
  EXPECT_TRUE(back["null"].is_null());
}

TEST_F(RedisStoreTest, ValueThatIsNotJsonFailsToDecode) {
  server_.command({"SET", "store:metricquery:broken", "{not json"});
  EXPECT_THROW(store("store").get("metricquery:broken"), ValueCodingError);
}

TEST_F(RedisStoreTest, ReplyErrorsPropagateWithTheServersText) {
  server_.command({"HSET", "store:hash", "f", "v"});
  try {
    store("store").get("hash");
    FAIL() << "no error";
  } catch (const RedisReplyError& error) {
    // Searching backwards from position 0 tests the beginning only: the server's text comes first,
    // with nothing put before it.
    EXPECT_EQ(std::string(error.what()).rfind("WRONGTYPE", 0), 0u) << error.what();
  }
}

TEST_F(RedisStoreTest, ReconnectsAtTheNextCommandAfterTheServerRestarts) {
  RedisStore states = store("state");
  ASSERT_TRUE(states.set("a", 1));
  server_.stop();
  // The command that meets the stopped server fails, and the same store connects again at a later
  // one. The absent value afterwards shows that the restarted server answered.
  EXPECT_THROW(states.get("a"), RedisConnectionError);
  server_.start();  // same port, empty data set
  EXPECT_EQ(states.get("a"), std::nullopt);
  EXPECT_TRUE(states.set("a", 2));
  EXPECT_EQ(states.get("a"), json(2));
}

TEST_F(RedisStoreTest, AConnectionTheServerClosedIsReplacedWithoutAnError) {
  RedisStore states = store("state");
  ASSERT_TRUE(states.set("a", 1));
  server_.stop();
  server_.start();  // a restart between two commands: the open connection is stale
  // The server is back before this command, so the store has to replace the dead connection and
  // get its answer within the one call.
  EXPECT_EQ(states.get("a"), std::nullopt);
  server_.command({"CLIENT", "KILL", "TYPE", "normal"});  // the server drops its clients
  EXPECT_TRUE(states.set("a", 2));
  EXPECT_EQ(states.get("a"), json(2));
}

// A GET answered with anything but a string or nil is a failure, not an absent value.
TEST(RedisStoreRepliesTest, AGetAnsweredWithAnotherKindOfReplyFails) {
  class OddConnection final : public RedisConnection {
   public:
    explicit OddConnection(RedisReply reply) : reply_(std::move(reply)) {}
    RedisReply command(const std::vector<std::string>&) override { return reply_; }

   private:
    RedisReply reply_;
  };
  RedisReply integer;
  integer.type = RedisReply::Type::kInteger;
  integer.integer = 1;
  RedisReply array;
  array.type = RedisReply::Type::kArray;
  RedisReply status;
  status.type = RedisReply::Type::kStatus;
  status.str = "OK";
  for (const RedisReply& odd : {integer, array, status}) {
    // The second argument replaces the network connection with one that gives the chosen reply to
    // every command, here kinds that a real server doesn't send for GET.
    RedisStore store({}, [&](RedisEndpoint) -> std::unique_ptr<RedisConnection> {
      return std::make_unique<OddConnection>(odd);
    });
    EXPECT_THROW(store.get("anything"), StoreError);
  }
}

TEST(RedisStoreUnreachableTest, CreationSucceedsAndFirstOperationFails) {
  RedisStoreOptions options;
  options.port = testing::free_loopback_port();
  RedisStore store(options);  // no request yet
  EXPECT_THROW(store.get("anything"), RedisConnectionError);
  // A listing must fail too: an empty result would look like a store without keys.
  EXPECT_THROW(store.keys("metricquery"), RedisConnectionError);
}

}  // namespace
}  // namespace kelpwarden
