/*
 * Checks the InfluxQL query client from written points to rows read back, and the requests and
 * failures in between. Points go in through the test server's write, a client built from
 * InfluxqlOptions runs the query, and query_pages hands the pages to a callback; all_rows flattens
 * them into one text to compare. Each test sets up its own server, and a changed option gets a new
 * client. The last two tests replace the database with a mute socket and with an HTTP stub that
 * records requests.
 */
#include "sources/influxql_client.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "support/aws_fixture.h"
#include "support/influx_server.h"
#include "support/tls_fixture.h"

namespace kelpwarden {
namespace {

InfluxqlOptions options_for(const testing::InfluxServer& server) {
  InfluxqlOptions options;
  options.url = server.url();
  options.database = "kelpwarden";
  return options;
}

// Every page's rows as "column=text" cells joined by spaces, one line a row; a cell without a
// value reads "column=-".
std::string rows_text(ResultPage& page) {
  std::string text;
  for (std::size_t row = 0; row < page.rows(); ++row) {
    for (std::size_t column = 0; column < page.column_info().size(); ++column) {
      const ResultPage::Cell cell = page.cell(row, column);
      text += fmt::format(
          "{}{}={}", column == 0 ? "" : " ", page.column_info()[column]["Name"].get<std::string>(),
          cell.kind == ResultPage::Cell::Kind::kScalar ? std::string(cell.text) : "-");
    }
    text += "\n";
  }
  return text;
}

// Returning true asks for the next page, so the text covers the whole result and page borders
// leave no trace in it. Exceptions pass through to the caller, which the error tests rely on.
std::string all_rows(QueryClient& client, const std::string& query) {
  std::string text;
  client.query_pages(query, [&](ResultPage& page) {
    text += rows_text(page);
    return true;
  });
  return text;
}

TEST(InfluxqlClientTest, GroupedSeriesGiveTheirTagsAsColumnsAndARowPerValue) {
  testing::InfluxServer server;
  // Times are written in seconds and read back in milliseconds: 1700000060 returns as
  // 1700000060000. The i suffix makes count an integer field, while usage is a float.
  ASSERT_EQ(server.write("cpu,host=web01,dc=eu usage=10,count=3i 1700000000\n"
                         "cpu,host=web01,dc=eu usage=20,count=5i 1700000060\n"
                         "cpu,host=web02,dc=us usage=0.5 1700000000\n"),
            204);
  InfluxqlQueryClient client(options_for(server), make_http_client());
  // web01's mean is (10 + 20) / 2 = 15. An aggregate without a time range is stamped with epoch 0,
  // and the tag columns stand first, dc before host although GROUP BY names host first.
  EXPECT_EQ(all_rows(client, "SELECT mean(usage) AS mean FROM cpu GROUP BY host, dc"),
            "dc=eu host=web01 time=0 mean=15\n"
            "dc=us host=web02 time=0 mean=0.5\n");
  // Raw points: a field a point lacks is a cell without a value; integers keep their digits.
  EXPECT_EQ(all_rows(client, "SELECT count, usage FROM cpu GROUP BY host"),
            "host=web01 time=1700000000000 count=3 usage=10\n"
            "host=web01 time=1700000060000 count=5 usage=20\n"
            "host=web02 time=1700000000000 count=- usage=0.5\n");
  // Without GROUP BY there are no tag columns.
  EXPECT_EQ(all_rows(client, "SELECT max(usage) FROM cpu"), "time=1700000060000 max=20\n");
}

TEST(InfluxqlClientTest, ALargeResultIsHandedOverAChunkAtATimeWithTheSameColumns) {
  testing::InfluxServer server;
  std::string lines;
  // i % 2 splits the points into two series of 125 each. The one-second steps keep the points
  // distinct, since a point with the same series and time would replace the earlier one.
  for (int i = 0; i < 250; ++i) {
    lines += fmt::format("disk,host=h{} free={} {}\n", i % 2, i, 1700000000 + i);
  }
  ASSERT_EQ(server.write(lines), 204);
  InfluxqlOptions options = options_for(server);
  options.chunk_size = 100;
  options.page_rows = 100;
  InfluxqlQueryClient client(options, make_http_client());
  std::vector<std::size_t> sizes;
  nlohmann::json first_columns;
  long long total = 0;
  const bool complete =
      client.query_pages("SELECT free FROM disk GROUP BY host", [&](ResultPage& page) {
        if (sizes.empty()) first_columns = page.column_info();
        EXPECT_EQ(page.column_info(), first_columns);
        sizes.push_back(page.rows());
        for (std::size_t row = 0; row < page.rows(); ++row) {
          total += std::stoll(std::string(page.cell(row, 2).text));
        }
        return true;
      });
  EXPECT_TRUE(complete);
  // Pages of at least page_rows rows, each at most a chunk beyond it.
  EXPECT_GE(sizes.size(), 2u);
  for (std::size_t page = 0; page < sizes.size(); ++page) {
    EXPECT_LE(sizes[page], 200u);
    // The last page holds whatever is left, so the lower bound applies only to pages with a
    // successor.
    if (page + 1 < sizes.size()) {
      EXPECT_GE(sizes[page], 100u);
    }
  }
  EXPECT_EQ(total, 250 * 249 / 2);
  EXPECT_EQ(first_columns.dump(), R"([{"Name":"host"},{"Name":"time"},{"Name":"free"}])");

  // A handler that wants no more pages is handed no more.
  int handed = 0;
  // The result is true here as well, so it does not tell a handler that stopped early from one
  // that saw every page.
  EXPECT_TRUE(client.query_pages("SELECT free FROM disk", [&](ResultPage&) {
    ++handed;
    return false;
  }));
  EXPECT_EQ(handed, 1);
  // The time spent on pages is not the server's: pages handled for longer than the deadline in
  // all do not end the query.
  options.query_deadline = std::chrono::milliseconds(1000);
  InfluxqlQueryClient patient(options, make_http_client());
  std::size_t slow_rows = 0;
  EXPECT_TRUE(patient.query_pages("SELECT free FROM disk", [&](ResultPage& page) {
    // Chunks and pages of 100 rows cut the 250 rows into 100, 100 and 50, so the handler sleeps 3
    // x 400 = 1200 ms in all, past the deadline of 1000 ms.
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    slow_rows += page.rows();
    return true;
  }));
  EXPECT_EQ(slow_rows, 250u);
  // A handler's own failure ends the query and reaches the caller as it was thrown.
  try {
    // The explicit bool is needed because a lambda without a return statement would otherwise
    // return void.
    client.query_pages("SELECT free FROM disk",
                       [](ResultPage&) -> bool { throw std::logic_error("evaluation broke"); });
    ADD_FAILURE() << "no error";
  } catch (const std::logic_error& error) {
    EXPECT_STREQ(error.what(), "evaluation broke");
  }
  // A chunk larger than the response limit is refused, not read whole.
  options.chunk_size = 0;
  // The 250 times alone, 13 digits each, take 3250 bytes, so an answer in one piece cannot fit.
  options.max_response_bytes = 1000;
  InfluxqlQueryClient limited(options, make_http_client());
  try {
    all_rows(limited, "SELECT free FROM disk");
    FAIL() << "no error";
  } catch (const InfluxqlError& error) {
    EXPECT_STREQ(error.what(),
                 "a chunk of the server's answer is larger than the limit of 1000 bytes");
  }
}

TEST(InfluxqlClientTest, ErrorsOfTheServerAreTheQuerysFailureInItsWords) {
  testing::InfluxServer server;
  ASSERT_EQ(server.write("cpu,host=a usage=1 1700000000\n"), 204);
  struct Case {
    std::string database;
    std::string query;
    std::string text;  // the start of what() expected
  };
  const std::vector<Case> cases{
      {"nope", "SELECT * FROM cpu", "database not found: nope"},
      {"kelpwarden", "SELECT FROM WHERE", "error parsing query: "},
      {"kelpwarden", "SELECT usage FROM cpu GROUP BY time(1m)",
       "GROUP BY requires at least one aggregate function"},
  };
  for (const Case& c : cases) {
    InfluxqlOptions options = options_for(server);
    options.database = c.database;
    InfluxqlQueryClient client(options, make_http_client());
    try {
      all_rows(client, c.query);
      // ADD_FAILURE records the failure and goes on, so the remaining cases still run; FAIL would
      // leave the test.
      ADD_FAILURE() << c.query << ": no error";
    } catch (const InfluxqlError& error) {
      // rfind with position 0 looks only at the start, so a result of 0 means the message begins
      // with the expected text.
      EXPECT_EQ(std::string(error.what()).rfind(c.text, 0), 0u) << c.query << ": " << error.what();
    }
  }
}

TEST(InfluxqlClientTest, LogsInWithUsernameAndPasswordAndAWrongPasswordFails) {
  // Only the first option, the admin password, is set; without certificate and key the server
  // speaks plain HTTP. The space in the password has to survive the encoding of the request.
  testing::InfluxServer server(testing::InfluxServerOptions{"s3cret pass", {}, {}, {}});
  ASSERT_EQ(server.write("cpu,host=a usage=7 1700000000\n"), 204);
  InfluxqlOptions options = options_for(server);
  options.username = "admin";
  options.password = "s3cret pass";
  InfluxqlQueryClient client(options, make_http_client());
  EXPECT_EQ(all_rows(client, "SELECT usage FROM cpu GROUP BY host"),
            "host=a time=1700000000000 usage=7\n");
  options.password = "wrong";
  InfluxqlQueryClient wrong(options, make_http_client());
  try {
    all_rows(wrong, "SELECT usage FROM cpu");
    FAIL() << "no error";
  } catch (const InfluxqlError& error) {
    EXPECT_STREQ(error.what(), "authorization failed (HTTP 401)");
  }
  options.password.reset();
  options.username.reset();
  InfluxqlQueryClient anonymous(options, make_http_client());
  EXPECT_THROW(all_rows(anonymous, "SELECT usage FROM cpu"), InfluxqlError);
}

// The documented set-up: a user that can only read, over HTTPS trusting the given CA alone.
TEST(InfluxqlClientTest, AReadOnlyUserOverHttpsWithTheCaFile) {
  const testing::TestPki pki;
  testing::InfluxServer server({.admin_password = "admin-pw",
                                .https_cert = pki.path("server.crt"),
                                .https_key = pki.path("server.key"),
                                .ca_file = pki.path("ca.crt")});
  ASSERT_EQ(server.execute("CREATE USER reader WITH PASSWORD 'reader-pw'"), 200);
  ASSERT_EQ(server.execute("GRANT READ ON kelpwarden TO reader"), 200);
  ASSERT_EQ(server.write("cpu,host=a usage=4 1700000000\n"), 204);
  InfluxqlOptions options = options_for(server);
  // Stops the test if the server came up without TLS, as the CA checks below would then prove
  // nothing.
  ASSERT_EQ(options.url.rfind("https://", 0), 0u);
  options.username = "reader";
  options.password = "reader-pw";
  options.ca_file = pki.path("ca.crt");
  InfluxqlQueryClient client(options, make_http_client());
  EXPECT_EQ(all_rows(client, "SELECT usage FROM cpu"), "time=1700000000000 usage=4\n");
  // With a CA that does not vouch for server.crt the connection fails before any HTTP answer, so
  // what is caught is the transport's error and not the server's.
  options.ca_file = pki.path("other-ca.crt");
  InfluxqlQueryClient untrusting(options, make_http_client());
  try {
    all_rows(untrusting, "SELECT usage FROM cpu");
    FAIL() << "no error";
  } catch (const HttpTransportError& error) {
    EXPECT_NE(std::string(error.what()).find("the server's certificate cannot be verified"),
              std::string::npos)
        << error.what();
  }
}

// A server that takes the request and never answers costs the query deadline, no more.
TEST(InfluxqlClientTest, AServerThatNeverAnswersFailsAtTheDeadline) {
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  // The zeroed port lets the system pick a free one; getsockname reads it back after bind so the
  // URL can name it.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 4), 0);  // connections wait in the backlog, never accepted
  socklen_t length = sizeof address;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
  InfluxqlOptions options;
  options.url = fmt::format("http://127.0.0.1:{}", ntohs(address.sin_port));
  options.database = "d";
  options.query_deadline = std::chrono::milliseconds(300);
  InfluxqlQueryClient client(options, make_http_client());
  try {
    all_rows(client, "SELECT 1");
    // Not FAIL, which would return before the socket is closed.
    ADD_FAILURE() << "no error";
  } catch (const InfluxqlError& error) {
    EXPECT_STREQ(error.what(), "the query did not finish within 0.3 s");
  }
  ::close(listener);
}

// What goes on the wire: parameters, the token, and a long query in a POST body.
TEST(InfluxqlClientTest, SendsDatabasePolicyEpochChunkingAndTheToken) {
  // The space in the database name travels as %20. No chunk_size parameter appears because the
  // options leave it at its default.
  const std::string params = "/query?db=db%20one&rp=autogen&epoch=ms&chunked=true";
  const testing::HttpStub::Reply empty{200, R"({"results":[{"statement_id":0}]})"};
  testing::HttpStub stub({{"GET " + params + "&q=SELECT%201", empty}, {"POST " + params, empty}});
  InfluxqlOptions options;
  // The trailing slash must not double up: the expected path still starts with a single one.
  options.url = stub.url() + "/";
  options.database = "db one";
  options.retention_policy = "autogen";
  options.token = "tok-123";
  // The limit of 100 decides the method: SELECT 1 has 8 characters and goes as GET, while the
  // second query has 7 + 200 = 207 and goes as POST with only q in the body.
  options.longest_get_query = 100;
  InfluxqlQueryClient client(options, make_http_client());
  int pages = 0;
  client.query_pages("SELECT 1", [&](ResultPage& page) {
    EXPECT_EQ(page.rows(), 0u);
    ++pages;
    return true;
  });
  EXPECT_EQ(pages, 1);  // an empty result is still one page
  client.query_pages("SELECT " + std::string(200, 'x'), [](ResultPage&) { return true; });
  const auto requests = stub.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].path, params + "&q=SELECT%201");
  EXPECT_EQ(requests[0].headers.at("authorization"), "Token tok-123");
  EXPECT_EQ(requests[1].method, "POST");
  EXPECT_EQ(requests[1].body, "q=SELECT%20" + std::string(200, 'x'));
}

}  // namespace
}  // namespace kelpwarden
