// The worker with the real query client, reaching the Timestream stand-in through the standard
// endpoint variable.
#include <gtest/gtest.h>

#include <cstdlib>

#include "aws/timestream_query_client.h"
#include "daemon/worker.h"
#include "support/aws_fixture.h"
#include "support/worker_fixture.h"

namespace kelpwarden {
namespace {

using nlohmann::json;

class WorkerStandinTest : public testing::StoresFixture {
 protected:
  void SetUp() override {
    for (const auto& [name, value] : std::map<std::string, std::string>{
             {"AWS_ACCESS_KEY_ID", "AKIDTEST"}, {"AWS_SECRET_ACCESS_KEY", "test-secret"}}) {
      setenv(name.c_str(), value.c_str(), 1);
    }
    unsetenv("AWS_SESSION_TOKEN");
  }
  void TearDown() override {
    for (const char* name :
         {"AWS_ACCESS_KEY_ID", "AWS_SECRET_ACCESS_KEY", "AWS_ENDPOINT_URL_TIMESTREAM_QUERY"}) {
      unsetenv(name);
    }
  }
};

TEST_F(WorkerStandinTest, RowsOfEveryPageAreEvaluated) {
  const std::vector<std::string> columns{"hostname", "cpu", "usage"};
  // The first three responses are one result in pages, joined by the tokens t1 and t2; the page
  // without a token ends it. The first page has no rows but a token, so reading must go on past an
  // empty page. The fourth response is left for the second run.
  testing::TimestreamStandin standin(json{
      {"credentials", {{"AKIDTEST", "test-secret"}}},
      {"region", "eu-west-1"},
      {"responses",
       json::array({
           json{{"page", testing::standin_page(columns, {}, "t1")}},
           json{{"page", testing::standin_page(columns, {{"web01", "3", "97.26"}}, "t2")}},
           json{{"page", testing::standin_page(columns, {{"web02", "1", "50"}})}},
           json{{"error",
                 {{"status", 400}, {"type", "ValidationException"}, {"message", "no such table"}}}},
       })}});
  // Has to come before the worker is built, since the worker makes its client in its constructor.
  setenv("AWS_ENDPOINT_URL_TIMESTREAM_QUERY", standin.url().c_str(), 1);

  Worker worker(config_, timestream_client_factory());
  worker.handle(WorkItem{"metricquery:cpu", testing::cpu_rule()});
  const auto metrics = drain(config_.metric_queue);
  ASSERT_EQ(metrics.size(), 2u);
  // 97.26 is rounded to 97.3 for the text; web02's 50 below is under the warning threshold of 80.0
  // and gives rc 0.
  EXPECT_EQ(metrics[0].second.rc_text, "CPU usage on web01/3 is 97.3% (critical at 95.5)");
  EXPECT_EQ(metrics[1].second.rc, 0);

  // The second run meets the error response, which must end in a warning and not in an exception
  // out of handle().
  worker.handle(WorkItem{"metricquery:cpu", testing::cpu_rule()});
  EXPECT_NE(
      log().find("[WARNING] kelpwarden - The exception was: ValidationException: no such table"),
      std::string::npos)
      << log();
  // Covers the requests for later pages and the one answered with an error, not just the first.
  for (const json& request : standin.requests()) EXPECT_TRUE(request["signature_ok"].get<bool>());
}

// Unreadable rows over the real client: the first of each run in the three warnings, word for
// word, and all of them in the run's count; the readable rows are evaluated.
TEST_F(WorkerStandinTest, UnreadableRowsAreToldOncePerRunAndCounted) {
  const std::vector<std::string> columns{"hostname", "cpu", "usage"};
  // Three of the four values cannot be read: a word, a number with a decimal comma and an empty
  // string. Only web03 yields a result.
  const json page = testing::standin_page(
      columns,
      {{"web01", "1", "twelve"}, {"web02", "1", "12,5"}, {"web03", "1", "50"}, {"web04", "1", ""}});
  // The same page twice, neither with a token, so each run takes exactly one response.
  testing::TimestreamStandin standin(
      json{{"credentials", {{"AKIDTEST", "test-secret"}}},
           {"region", "eu-west-1"},
           {"responses", json::array({json{{"page", page}}, json{{"page", page}}})}});
  setenv("AWS_ENDPOINT_URL_TIMESTREAM_QUERY", standin.url().c_str(), 1);

  Worker worker(config_, timestream_client_factory());
  // Counts over the whole log, which is not cleared between the runs. After run 2 a line told once
  // per run is therefore found twice.
  const auto count = [this](const std::string& text) {
    std::size_t found = 0;
    const std::string all = log();
    for (auto at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) ++found;
    return found;
  };
  for (int run = 1; run <= 2; ++run) {
    SCOPED_TRACE(run);
    worker.handle(WorkItem{"metricquery:cpu", testing::cpu_rule()});
    EXPECT_EQ(drain(config_.metric_queue).size(), 1u);
    const std::size_t runs = static_cast<std::size_t>(run);
    // The newline in the searched text pins the end of the message, so a line with anything added
    // after the rule's name would not count.
    EXPECT_EQ(count("[WARNING] kelpwarden - An error occurred while processing the query results "
                    "for rule CPU usage\n"),
              runs)
        << log();
    // Without the reason, this matches the exception line of whichever row: a warning for each bad
    // row would give 3 after the first run instead of 1. The next check shows that the one told is
    // the first row's.
    EXPECT_EQ(count("[WARNING] kelpwarden - The exception was: "), runs);
    EXPECT_EQ(count("[WARNING] kelpwarden - The exception was: the value 'twelve' is not a "
                    "number\n"),
              runs)
        << log();
    // The row is expected as the service sent it, with all its cells, so that it can be found
    // again in the source data.
    EXPECT_EQ(count("[WARNING] kelpwarden - The erroneous data is: "
                    R"({"Data":[{"ScalarValue":"web01"},{"ScalarValue":"1"},)"
                    R"({"ScalarValue":"twelve"}]})"
                    "\n"),
              runs)
        << log();
    EXPECT_EQ(count("[WARNING] kelpwarden - Rule CPU usage: 3 of 4 rows could not be used and were "
                    "skipped; the first: "),
              runs)
        << log();
  }
}

TEST_F(WorkerStandinTest, MissingRegionKeepsTheWorkerWithoutAClient) {
  // A config of its own, because the region has to be missing when the worker is built. It shares
  // the fixture's logger, so log() still shows what this worker writes.
  Config config(ConfigOptions{.logger = config_.logger,
                              .work_threads = std::nullopt,
                              .check_store = config_.check_store,
                              .state_store = config_.state_store,
                              .daemon_config = json{{"timestream", json::object()}},
                              .alerts_enabled = std::nullopt});
  // The constructor must not throw here: the failed client creation is only logged and the worker
  // exists without a client.
  Worker worker(config, timestream_client_factory());
  EXPECT_NE(log().find("The exception was related to the section timestream has no key region"),
            std::string::npos);
}

}  // namespace
}  // namespace kelpwarden
