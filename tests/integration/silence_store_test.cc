/*
 * Checks against a Redis server that listing silences takes one pipeline however many there are,
 * and that records it cannot use are reported by key without hiding the good ones. A counting
 * wrapper sits between the store and its real connections. Good silences go in through the silence
 * store and bad records straight to the server; then the counts are cleared and the listing is
 * made.
 */
#include "silence/silence_store.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "store/redis_store.h"
#include "support/redis_server.h"

namespace kelpwarden {
namespace {

// Counts what its connections send: single commands by name, and pipelines.
struct Counts {
  std::vector<std::string> commands;
  int pipelines = 0;
};

// Holds the counts by reference, so they must outlive the connection; the test declares them
// before the store for that reason.
class CountingConnection final : public RedisConnection {
 public:
  CountingConnection(std::unique_ptr<RedisConnection> inner, Counts& counts)
      : inner_(std::move(inner)), counts_(counts) {}
  RedisReply command(const std::vector<std::string>& args) override {
    counts_.commands.push_back(args.at(0));
    return inner_->command(args);
  }
  std::vector<PipelinedReply> pipeline_of(
      const std::vector<const std::vector<std::string>*>& commands) override {
    // A pipeline counts once whatever its size, and its commands are not added to the names, so a
    // GET inside one does not upset the check for single GETs.
    ++counts_.pipelines;
    return inner_->pipeline_of(commands);
  }

 private:
  std::unique_ptr<RedisConnection> inner_;
  Counts& counts_;
};

TEST(SilenceStoreTest, EverySilenceIsReadInOnePipelineAndBadRecordsAreReported) {
  testing::RedisServer server;
  RedisStoreOptions options;
  options.port = server.port();
  options.prefix = "checks";
  Counts counts;
  const RedisConnectionFactory plain = hiredis_connection_factory();
  RedisStore store(options, [&](RedisEndpoint endpoint) -> std::unique_ptr<RedisConnection> {
    return std::make_unique<CountingConnection>(plain(std::move(endpoint)), counts);
  });
  SilenceStore silences(store);
  std::set<std::string> ids;
  for (int i = 0; i < 40; ++i) {
    Silence silence;
    silence.id = "s" + std::to_string(i);
    silence.host = "web" + std::to_string(i);
    silence.starts_at = 1'700'000'000;
    silence.ends_at = 1'900'000'000;
    silences.add(silence);
    ids.insert(silence.id);
  }
  server.command({"SET", "checks:silence:broken", "{not json"});
  server.command({"SET", "checks:silence:odd", R"({"id": "odd"})"});
  server.command({"HSET", "checks:silence:hash", "f", "v"});
  server.command({"SET", "checks:silence:empty", ""});
  server.command({"SET", "checks:metricquery:cpu", "{}"});

  // Adding the silences has already sent commands; only the listing is to be measured.
  counts = Counts{};
  std::vector<std::string> unreadable;
  const std::vector<Silence> read = silences.all(&unreadable);
  std::set<std::string> read_ids;
  for (const Silence& silence : read) read_ids.insert(silence.id);
  EXPECT_EQ(read_ids, ids);
  // The set comparison would hide a silence returned twice; the size does not.
  EXPECT_EQ(read.size(), ids.size());
  std::sort(unreadable.begin(), unreadable.end());
  ASSERT_EQ(unreadable.size(), 3u);
  EXPECT_EQ(unreadable[0].rfind("silence:broken: the value stored under checks:silence:broken "
                                "is not JSON",
                                0),
            0u)
      << unreadable[0];
  EXPECT_EQ(unreadable[1].rfind("silence:hash: WRONGTYPE", 0), 0u) << unreadable[1];
  EXPECT_EQ(unreadable[2], "silence:odd: the silence has no matchers");
  // The listing, then one pipeline: no GET of its own for any silence.
  EXPECT_EQ(counts.pipelines, 1);
  EXPECT_EQ(std::count(counts.commands.begin(), counts.commands.end(), "GET"), 0);
}

}  // namespace
}  // namespace kelpwarden
