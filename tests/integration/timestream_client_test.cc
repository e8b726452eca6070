#include "aws/timestream_query_client.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "rules/rule.h"
#include "support/aws_fixture.h"

namespace kelpwarden {
namespace {

using nlohmann::json;
using testing::standin_page;
using testing::TimestreamStandin;

// Scripted rows need their cells in this order: host, cpu, value.
const std::vector<std::string> kColumns{"hostname", "cpu", "usage"};

json script(json responses, json endpoints = json::array()) {
  return json{{"credentials", {{"AKIDTEST", "test-secret"}}},
              {"region", "eu-west-1"},
              {"endpoints", std::move(endpoints)},
              {"responses", std::move(responses)}};
}

// Makes one entry of the responses list. The client is expected to report it as "type: message",
// so error(400, "ValidationException", "bad column") becomes "ValidationException: bad column".
json error(int status, const std::string& type, const std::string& message = "injected") {
  return json{{"error", {{"status", status}, {"type", type}, {"message", message}}}};
}

// Makes one entry of the responses list from what standin_page returns; the entry's key tells a
// page from an "error" or a "raw" answer.
json page(const json& page) {
  return json{{"page", page}};
}

// Holds the state behind the client's hooks. The sleep and clock hooks capture the fixture, so a
// test can move now_ while a client is in use. max_pages_ and query_deadline_ are copied into the
// options instead, so a change to them counts only if it is made before client() is called.
class TimestreamClientTest : public ::testing::Test {
 protected:
  std::unique_ptr<TimestreamQueryClient> client(const TimestreamStandin& standin,
                                                std::map<std::string, std::string> env = {},
                                                bool discover = false,
                                                std::optional<std::string> discovery_url = {}) {
    // emplace leaves an existing key alone, so a test's own value wins: given a different
    // AWS_SECRET_ACCESS_KEY, only the key id is added here.
    env.emplace("AWS_ACCESS_KEY_ID", "AKIDTEST");
    env.emplace("AWS_SECRET_ACCESS_KEY", "test-secret");
    CredentialSourceOptions sources;
    // The lambda holds its own copy of env, because the parameter is gone once this method
    // returns, while the client may look names up later.
    sources.env = [env](const std::string& name) -> std::optional<std::string> {
      const auto found = env.find(name);
      if (found == env.end()) return std::nullopt;
      return found->second;
    };
    TimestreamOptions options;
    options.region = "eu-west-1";
    // A client gets either discovery or a fixed endpoint. With discovery no override is set, so
    // the address for queries has to come from the discovery answer.
    if (discover) {
      options.discovery_url = discovery_url.value_or(standin.url());
      options.discovered_scheme = "http";
    } else {
      options.endpoint_override = standin.url();
    }
    // A constant makes the back-off exact, so the retry test can compare the waits with fixed
    // numbers.
    options.random = [] { return 0.5; };
    // Notes the wait and returns at once. Retries cost no real time, and an empty sleeps_ shows
    // that no back-off was asked for.
    options.sleep = [this](double seconds) { sleeps_.push_back(seconds); };
    options.clock = [this] { return now_; };
    options.max_pages = max_pages_;
    options.query_deadline = query_deadline_;
    return std::make_unique<TimestreamQueryClient>(
        options, std::make_unique<CredentialChain>(sources), make_http_client());
  }

  // Lists the operations asked for, in order, and checks each request's signature on the way. A
  // test that expects a bad signature has to read requests() itself.
  static std::vector<std::string> targets(const TimestreamStandin& standin) {
    std::vector<std::string> names;
    for (const json& request : standin.requests()) {
      EXPECT_TRUE(request.at("signature_ok").get<bool>()) << request.dump();
      // Drops the 20 characters of service prefix in front of the operation name, which leaves
      // "Query" or "DescribeEndpoints".
      names.push_back(request.at("target").get<std::string>().substr(20));
    }
    return names;
  }

  // Seconds asked for by each back-off, in order.
  std::vector<double> sleeps_;
  // The client's clock, in seconds. It stands still unless a test adds to it.
  double now_ = 1'700'000'000;
  int max_pages_ = 1000;
  std::chrono::milliseconds query_deadline_{50000};
};

// An empty page does not end the result; a page without a token does. The pages hold 0, 2 and 1
// rows, so the joined result has 3, and the row at index 2 is the one from the last page.
TEST_F(TimestreamClientTest, FollowsEveryPageFromAnEmptyFirstOne) {
  TimestreamStandin standin(script(json::array({
      page(standin_page(kColumns, {}, "token-1")),
      page(standin_page(kColumns, {{"web01", "0", "97.5"}, {"web01", "1", "12"}}, "token-2")),
      page(standin_page(kColumns, {{"web02", "0", "50"}})),
  })));
  const json result = client(standin)->query("SELECT 1");
  EXPECT_EQ(result.at("ColumnInfo").size(), 3u);
  ASSERT_EQ(result.at("Rows").size(), 3u);
  EXPECT_EQ(result["Rows"][2]["Data"][0]["ScalarValue"], "web02");
  // The key is absent from a complete result, not set to false; the page cap test shows the other
  // case.
  EXPECT_FALSE(result.contains("Truncated"));

  const auto requests = standin.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0]["body"], (json{{"QueryString", "SELECT 1"}}));
  // Each further request repeats the query text beside the token of the page before it. Whole
  // bodies are compared, so a stray NextToken in the first request would fail the line above.
  EXPECT_EQ(requests[1]["body"], (json{{"QueryString", "SELECT 1"}, {"NextToken", "token-1"}}));
  EXPECT_EQ(requests[2]["body"], (json{{"QueryString", "SELECT 1"}, {"NextToken", "token-2"}}));
  EXPECT_EQ(targets(standin), (std::vector<std::string>{"Query", "Query", "Query"}));
}

// A row whose text is not UTF-8 (a raw byte, a lone surrogate) costs only itself: the page is read,
// and that row alone cannot be used. (The stand-in sends each character of a raw answer as one
// byte: "\xc3\xbf", U+00FF, goes out as the byte 0xff.)
TEST_F(TimestreamClientTest, TextThatIsNotUtf8SpoilsOnlyItsOwnRow) {
  const std::string columns = R"("ColumnInfo": [{"Name": "hostname"}, {"Name": "cpu"}, )"
                              R"({"Name": "usage"}])";
  const auto row = [](const std::string& host) {
    return R"({"Data": [{"ScalarValue": ")" + host +
           R"("}, {"ScalarValue": "0"}, {"ScalarValue": "50"}]})";
  };
  const std::string body = R"({"QueryId": "q", )" + columns + R"(, "Rows": [)" + row("web01") +
                           ", " +
                           row("web\xc3\xbf"
                               "02") +
                           ", " + row(R"(web\ud80003)") + ", " + row("web04") + "]}";
  TimestreamStandin standin(script(json::array({json{{"raw", body}}})));
  const json result = client(standin)->query("SELECT 1");
  ASSERT_EQ(result.at("Rows").size(), 4u) << result.dump();
  // Each entry of "fields" maps a name the rule uses to a column of the result, so the host is
  // read from cell 0, which is where the two bad texts are.
  const json rule =
      json{{"fields", {{"hostname", "hostname"}, {"objectname", "cpu"}, {"value", "usage"}}},
           {"name", "CPU"},
           {"warning", 80},
           {"critical", 90}};
  const ResultColumns found = find_result_columns(result, rule);
  std::vector<std::string> read;
  for (const json& each : result["Rows"]) {
    // The bad text comes to light when its row is read, not when the page is parsed. The error
    // goes into the list in place of the host, so a single comparison checks the good rows, the
    // messages and the order.
    try {
      read.push_back(read_row(each, found, rule).host);
    } catch (const RuleError& error) {
      read.push_back(error.what());
    }
  }
  EXPECT_EQ(read, (std::vector<std::string>{
                      "web01", "the cell 0 for 'hostname' holds text that is not UTF-8",
                      "the cell 0 for 'hostname' holds text that is not UTF-8", "web04"}));
}

// The deadline bounds the wait for the service: pages that take long to evaluate do not cut the
// result short.
TEST_F(TimestreamClientTest, SlowEvaluationOfThePagesDoesNotCountAgainstTheDeadline) {
  TimestreamStandin standin(script(json::array({
      page(standin_page(kColumns, {{"web01", "0", "1"}}, "token-1")),
      page(standin_page(kColumns, {{"web02", "0", "2"}}, "token-2")),
      page(standin_page(kColumns, {{"web03", "0", "3"}}, "token-3")),
      page(standin_page(kColumns, {{"web04", "0", "4"}})),
  })));
  // Four pages handled for 400 ms each take 1600 ms, more than this deadline. The query can
  // complete only if the handler's time is not charged to it.
  query_deadline_ = std::chrono::milliseconds(1000);
  int pages = 0;
  const bool complete = client(standin)->query_pages("SELECT 1", [&](ResultPage&) {
    ++pages;
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    return true;
  });
  EXPECT_TRUE(complete);
  EXPECT_EQ(pages, 4);
}

// Pages are handed over as they arrive, each with only its own rows and the first page's columns;
// the next page is asked for only after the handler returned, and a handler can stop the reading.
// Pages are handed over one at a time and in order, while the next one is already asked for:
// never more than one page ahead, and nothing more once the handler says stop.
TEST_F(TimestreamClientTest, PagesAreHandedOverInOrderWithTheNextOneAskedForMeanwhile) {
  // Five pages are scripted although the handler wants three, so a client that read on would find
  // pages to fetch and the request count would show it.
  TimestreamStandin standin(script(json::array({
      page(standin_page(kColumns, {{"a", "0", "1"}}, "t1")),
      page(standin_page(kColumns, {}, "t2")),
      page(standin_page(kColumns, {{"b", "0", "1"}, {"c", "0", "2"}}, "t3")),
      page(standin_page(kColumns, {{"d", "0", "1"}}, "t4")),
      page(standin_page(kColumns, {{"e", "0", "1"}})),
  })));
  auto query_client = client(standin);
  std::vector<std::size_t> rows_per_page;
  std::vector<std::size_t> requests_seen;
  const bool complete = query_client->query_pages("SELECT 1", [&](ResultPage& handed) {
    EXPECT_EQ(handed.column_info().size(), 3u);
    rows_per_page.push_back(handed.rows());
    // Counts from 1. While page n is handled, n + 1 requests should have arrived: those for the
    // pages up to n and the one ahead.
    const std::size_t page = rows_per_page.size();
    // The next page's request reaches the service while this one is being handled...
    for (int i = 0; i < 250 && standin.requests().size() < page + 1; ++i) {
      // Polls for up to 250 times 20 ms, 5 s in all, so a slow machine does not fail the test,
      // while a fast one goes on at once.
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // ...and no further one.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // Read after the pause of 200 ms, which gives a request for a page two ahead the time to show
    // up.
    requests_seen.push_back(standin.requests().size());
    return page < 3;  // no fourth page wanted
  });
  // Stopping by the handler's choice still counts as complete.
  EXPECT_TRUE(complete);
  // The empty second page is handed over like the others, with 0 rows.
  EXPECT_EQ(rows_per_page, (std::vector<std::size_t>{1, 0, 2}));
  EXPECT_EQ(requests_seen, (std::vector<std::size_t>{2, 3, 4}));
  // The fourth page had been asked for; the fifth never is.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(standin.requests().size(), 4u);
}

// An error on the page fetched ahead surfaces once the page before it has been handled: that
// page's rows count, the query then fails as before.
TEST_F(TimestreamClientTest, AFailureOfThePageAheadComesAfterThePageBeforeIt) {
  TimestreamStandin standin(script(json::array({
      page(standin_page(kColumns, {{"a", "0", "1"}}, "t1")),
      json{{"error", {{"status", 400}, {"type", "ValidationException"}, {"message", "bad token"}}}},
  })));
  auto query_client = client(standin);
  std::size_t handled = 0;
  // The handler returns true and so wants the next page, which means its failure has to reach the
  // caller.
  EXPECT_THROW(query_client->query_pages("SELECT 1",
                                         [&](ResultPage&) {
                                           ++handled;
                                           return true;
                                         }),
               TimestreamError);
  EXPECT_EQ(handled, 1u);
}

// What the worker reads to decide whether a run left memory worth giving back: every answer's
// bytes, counted once, wide rows as much as many rows.
TEST_F(TimestreamClientTest, CountsTheBytesOfItsAnswersOnce) {
  // 5 << 20 is 5,242,880 bytes in a single cell. The rest of both answers has to fit in the 4096
  // bytes allowed below; counting the wide answer twice would go far past that limit.
  const std::string wide(5 << 20, 'x');
  TimestreamStandin standin(script(json::array({
      page(standin_page(kColumns, {{"a", "0", "1"}}, "t1")),
      page(standin_page(kColumns, {{wide, "0", "1"}})),
  })));
  auto query_client = client(standin);
  EXPECT_EQ(query_client->take_response_bytes(), 0u);
  query_client->query_pages("SELECT 1", [](ResultPage&) { return true; });
  const std::uint64_t read = query_client->take_response_bytes();
  EXPECT_GT(read, wide.size());
  EXPECT_LT(read, wide.size() + 4096);
  // Taking the count also resets it, so the next run starts from zero.
  EXPECT_EQ(query_client->take_response_bytes(), 0u);
}

// Reaching the cap is no error: the rows read so far are returned and the result is marked. With a
// cap of 2 and three pages scripted, 2 rows come back, and the third page is not even fetched
// ahead.
TEST_F(TimestreamClientTest, PageCapStopsAndMarksTheResult) {
  max_pages_ = 2;
  TimestreamStandin standin(script(json::array({
      page(standin_page(kColumns, {{"a", "0", "1"}}, "t1")),
      page(standin_page(kColumns, {{"b", "0", "1"}}, "t2")),
      page(standin_page(kColumns, {{"c", "0", "1"}})),
  })));
  const json result = client(standin)->query("SELECT 1");
  EXPECT_EQ(result.at("Rows").size(), 2u);
  EXPECT_EQ(result.value("Truncated", false), true);
  EXPECT_EQ(standin.requests().size(), 2u);
}

// A script of answers and what the client should make of it. requests includes the first attempt,
// so each case has one sleep fewer than it has requests.
struct RetryCase {
  const char* name;
  json responses;
  std::optional<std::string> error;  // nothing: the query succeeds
  std::size_t requests;
  std::vector<double> sleeps;
};

// Three attempts at most. The HTTP status alone does not decide on a retry: a ThrottlingException
// is a 400 and is sent again, while the two other 400s fail at once. The waits double from one
// attempt to the next, and with the random number fixed at 0.5 they are 0.5 s and 1.0 s.
TEST_F(TimestreamClientTest, RetriesAsTheStandardMode) {
  const json ok = page(standin_page(kColumns, {{"web01", "0", "1"}}));
  const RetryCase cases[] = {
      {"throttled then served",
       json::array({error(400, "ThrottlingException"), ok}),
       std::nullopt,
       2,
       {0.5}},
      {"two server errors then served",
       json::array({error(500, "InternalServerException"), error(503, "ServiceUnavailable"), ok}),
       std::nullopt,
       3,
       {0.5, 1.0}},
      {"three server errors give up",
       json::array({error(500, "InternalServerException"), error(500, "InternalServerException"),
                    error(500, "InternalServerException", "third")}),
       "InternalServerException: third",
       3,
       {0.5, 1.0}},
      {"validation is not retried",
       json::array({error(400, "ValidationException", "bad column")}),
       "ValidationException: bad column",
       1,
       {}},
      {"query failure is not retried",
       json::array({error(400, "QueryExecutionException", "timeout")}),
       "QueryExecutionException: timeout",
       1,
       {}},
  };
  for (const RetryCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one fixture, so the waits of the case before must go or the comparison below
    // would see them too.
    sleeps_.clear();
    TimestreamStandin standin(script(c.responses));
    auto query_client = client(standin);
    if (c.error) {
      try {
        query_client->query("SELECT 1");
        // Unlike FAIL, this does not leave the test, so the counts below and the remaining cases
        // are still checked.
        ADD_FAILURE() << "no error";
      } catch (const TimestreamError& e) {
        EXPECT_EQ(std::string(e.what()), *c.error);
      }
    } else {
      EXPECT_EQ(query_client->query("SELECT 1").at("Rows").size(), 1u);
    }
    EXPECT_EQ(standin.requests().size(), c.requests);
    EXPECT_EQ(sleeps_, c.sleeps);
  }
}

// A refused signature is final: a single request is made. The error begins with the service's own
// error type.
TEST_F(TimestreamClientTest, WrongSecretIsRefusedWithAClearError) {
  TimestreamStandin standin(script(json::array()));
  auto query_client = client(standin, {{"AWS_SECRET_ACCESS_KEY", "not-the-secret"}});
  try {
    query_client->query("SELECT 1");
    FAIL() << "no error";
  } catch (const TimestreamError& e) {
    EXPECT_EQ(std::string(e.what()).rfind("InvalidSignatureException: The request signature", 0),
              0u)
        << e.what();
    // The secret in use must not show up in the error text.
    EXPECT_EQ(std::string(e.what()).find("not-the-secret"), std::string::npos);
  }
  // Read directly and not through targets(), which would report the bad signature as a failure.
  const auto requests = standin.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_FALSE(requests[0]["signature_ok"].get<bool>());
}

// client() sets no session token of its own, so the token in the request can only be the one
// passed in here.
TEST_F(TimestreamClientTest, SessionTokenIsSentAndSigned) {
  TimestreamStandin standin(script(json::array({page(standin_page(kColumns, {}))})));
  client(standin, {{"AWS_SESSION_TOKEN", "session-token-1"}})->query("SELECT 1");
  const auto requests = standin.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["security_token"], "session-token-1");
  EXPECT_TRUE(requests[0]["signature_ok"].get<bool>());
}

// The address is cached for 10 minutes, that is 600 s. At 599 s it is still used; 2 s later, at
// 601 s, it is discovered again.
TEST_F(TimestreamClientTest, DiscoveredEndpointIsCachedForItsPeriodAndDroppedWhenInvalid) {
  const json ok = page(standin_page(kColumns, {}));
  TimestreamStandin standin(
      script(json::array({ok, ok, ok, error(421, "InvalidEndpointException", "moved"), ok}),
             json::array({{{"Address", "127.0.0.1:{port}"}, {"CachePeriodInMinutes", 10}}})));
  auto query_client = client(standin, {}, true);
  query_client->query("SELECT 1");
  now_ += 599;
  query_client->query("SELECT 1");
  EXPECT_EQ(targets(standin), (std::vector<std::string>{"DescribeEndpoints", "Query", "Query"}));
  now_ += 2;  // the cached address has expired
  query_client->query("SELECT 1");
  query_client->query("SELECT 1");  // refused as an invalid endpoint: discover again, send again
  // The fourth query accounts for the last three entries after its refused request's "Query": the
  // refused one is followed by a discovery and a second "Query".
  EXPECT_EQ(targets(standin),
            (std::vector<std::string>{"DescribeEndpoints", "Query", "Query", "DescribeEndpoints",
                                      "Query", "Query", "DescribeEndpoints", "Query"}));
  // An invalid endpoint is answered with a new discovery at once, without a back-off.
  EXPECT_TRUE(sleeps_.empty());
}

TEST_F(TimestreamClientTest, AnExpiredAddressServesOnWhileDiscoveryIsUnreachable) {
  const json ok = page(standin_page(kColumns, {}));
  TimestreamStandin standin(script(json::array({ok, ok, ok})));
  const std::string cell = standin.url().substr(std::string("http://").size());
  auto discovery =
      std::make_unique<testing::HttpStub>(std::map<std::string, testing::HttpStub::Reply>{
          {"POST /",
           {200,
            json{{"Endpoints", {{{"Address", cell}, {"CachePeriodInMinutes", 10}}}}}.dump()}}});
  // Discovery goes to the stub, the queries to the stand-in.
  auto query_client = client(standin, {}, true, discovery->url());
  query_client->query("SELECT 1");
  EXPECT_EQ(discovery->requests().size(), 1u);

  discovery.reset();  // discovery is down from now on
  // 601 s is just past the 10 minutes, so a new discovery is due; it fails, and the query goes to
  // the old address all the same.
  now_ += 601;
  EXPECT_NO_THROW(query_client->query("SELECT 1"));
  now_ += 59;  // within the minute of grace: no new discovery attempt, no back-off
  EXPECT_NO_THROW(query_client->query("SELECT 1"));
  EXPECT_EQ(targets(standin), (std::vector<std::string>{"Query", "Query", "Query"}));
  EXPECT_TRUE(sleeps_.empty());
}

// A service that takes the connection and never answers.
class HangingServiceTest : public ::testing::Test {
 protected:
  HangingServiceTest() : listener_(testing::listen_loopback(port_)) {}
  ~HangingServiceTest() override { ::close(listener_); }

  // Takes the test's options by value and fills in the rest, so the region, endpoint, random
  // number and retry hook set here replace whatever the test put there.
  std::unique_ptr<TimestreamQueryClient> client(TimestreamOptions options) {
    CredentialSourceOptions sources;
    sources.env = [](const std::string& name) -> std::optional<std::string> {
      if (name == "AWS_ACCESS_KEY_ID") return "AKIDTEST";
      if (name == "AWS_SECRET_ACCESS_KEY") return "test-secret";
      return std::nullopt;
    };
    options.region = "eu-west-1";
    options.endpoint_override = "http://127.0.0.1:" + std::to_string(port_) + "/";
    // The sleep hook is not replaced in this fixture, so a random number of zero is what keeps
    // back-offs from adding real waiting time.
    options.random = [] { return 0.0; };
    options.on_retry = [this](const std::string& what) { retries_.push_back(what); };
    return std::make_unique<TimestreamQueryClient>(
        options, std::make_unique<CredentialChain>(sources), make_http_client());
  }

  // Must stay declared before listener_. Members are initialised in order of declaration, and
  // listen_loopback writes the chosen port into this one; the other way round, the 0 would
  // overwrite it.
  int port_ = 0;
  int listener_;
  std::vector<std::string> retries_;
};

TEST_F(HangingServiceTest, AQueryEndsAtItsDeadlineWithEveryTimeoutReported) {
  // Two attempts of 600 ms fit into the 1500 ms, so a time-out is reported as a retry before the
  // deadline ends the query.
  TimestreamOptions options;
  options.query_deadline = std::chrono::milliseconds(1500);
  options.timeout = std::chrono::milliseconds(600);
  const auto start = std::chrono::steady_clock::now();
  try {
    client(options)->query("SELECT 1");
    FAIL() << "no error";
  } catch (const TimestreamError& error) {
    EXPECT_TRUE(error.code() == "QueryDeadline" || error.code() == "RequestFailed") << error.code();
  }
  // Well below three attempts of 70 s: the deadline, not the attempts, ended the query.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
  ASSERT_FALSE(retries_.empty());
  EXPECT_NE(retries_.front().find("timed out"), std::string::npos) << retries_.front();
}

// The flag is atomic because one thread sets it while the client reads it through the hook in
// another.
TEST_F(HangingServiceTest, ACancelledQueryIsAbandonedAtOnce) {
  std::atomic<bool> cancelled{false};
  TimestreamOptions options;
  options.cancelled = [&] { return cancelled.load(); };
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    cancelled = true;
  });
  const auto start = std::chrono::steady_clock::now();
  EXPECT_THROW(client(options)->query("SELECT 1"), TimestreamError);
  // A std::thread still joinable when destroyed ends the program, so the check above is an EXPECT,
  // which lets the test reach this line even when it fails.
  canceller.join();
  // Far below the 50 s deadline and the 70 s request time-out.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
  // Cancelling is not treated as a time-out: no further attempt is announced.
  EXPECT_TRUE(retries_.empty());
}

// The service's own variable wins over the general one, an empty value counts as not set, and the
// ignore switch, accepted in capitals here, leaves no override at all.
TEST(EndpointOverrideTest, ServiceVariableBeforeGeneralAndBothIgnorable) {
  struct Case {
    std::map<std::string, std::string> env;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {{}, std::nullopt},
      {{{"AWS_ENDPOINT_URL", "http://general"}}, "http://general"},
      {{{"AWS_ENDPOINT_URL", "http://general"},
        {"AWS_ENDPOINT_URL_TIMESTREAM_QUERY", "https://ts"}},
       "https://ts"},
      {{{"AWS_ENDPOINT_URL_TIMESTREAM_QUERY", "https://ts"},
        {"AWS_IGNORE_CONFIGURED_ENDPOINT_URLS", "TRUE"}},
       std::nullopt},
      {{{"AWS_ENDPOINT_URL_TIMESTREAM_QUERY", ""}}, std::nullopt},
  };
  for (const Case& c : cases) {
    const auto env = [&](const std::string& name) -> std::optional<std::string> {
      const auto found = c.env.find(name);
      if (found == c.env.end()) return std::nullopt;
      return found->second;
    };
    EXPECT_EQ(endpoint_override_from(env), c.expected);
  }
}

}  // namespace
}  // namespace kelpwarden
