#include "sources/prometheus_client.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <ctime>
#include <thread>

#include "core/text_codec.h"
#include "daemon/worker.h"
#include "sources/source_clients.h"
#include "support/aws_fixture.h"
#include "support/process.h"
#include "support/worker_fixture.h"

namespace kelpwarden {
namespace {

// The bcrypt hash of "s3cret" (cost 4), the password of the user "reader" where logging in is on.
constexpr const char* kReaderHash = "$2b$04$FUVhHdFAs4guXtdynJFuNOcABTh9JY8SB9Br75jDNA4Z09yQ2Ou4O";

// A real Prometheus on a free loopback port, its data backfilled from an OpenMetrics text before
// it starts (no scraping: the samples sit at the times the test gives); with `basic_auth`, every
// request must log in as "reader" with "s3cret". Stopped by PID.
class PrometheusServer {
 public:
  explicit PrometheusServer(const std::string& openmetrics, bool basic_auth = false)
      : port_(testing::free_loopback_port()) {
    testing::write_file(dir_.file("data.om"), openmetrics + "# EOF\n");
    testing::SpawnOptions quiet;
    quiet.stdout_path = dir_.file("promtool.log");
    quiet.stderr_path = dir_.file("promtool.log");
    const int status =
        testing::run_command({"/usr/bin/promtool", "tsdb", "create-blocks-from", "openmetrics",
                              dir_.file("data.om"), dir_.file("tsdb")},
                             quiet);
    if (status != 0) {
      throw std::runtime_error("promtool failed: " + testing::read_file(dir_.file("promtool.log")));
    }
    testing::write_file(dir_.file("prometheus.yml"), "global: {}\n");
    std::vector<std::string> argv{
        "/usr/bin/prometheus", "--config.file=" + dir_.file("prometheus.yml"),
        "--storage.tsdb.path=" + dir_.file("tsdb"), "--storage.tsdb.retention.time=10y",
        fmt::format("--web.listen-address=127.0.0.1:{}", port_)};
    if (basic_auth) {
      testing::write_file(dir_.file("web.yml"),
                          fmt::format("basic_auth_users:\n  reader: {}\n", kReaderHash));
      argv.push_back("--web.config.file=" + dir_.file("web.yml"));
    }
    testing::SpawnOptions options;
    options.stdout_path = dir_.file("prometheus.log");
    options.stderr_path = dir_.file("prometheus.log");
    process_ = std::make_unique<testing::ChildProcess>(argv, options);
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    auto http = make_http_client();
    while (true) {
      HttpRequest ready;
      ready.url = url() + "/-/ready";
      ready.timeout = std::chrono::seconds(2);
      if (basic_auth) ready.headers.push_back("Authorization: Basic " + base64("reader:s3cret"));
      try {
        if (http->send(ready).status == 200) break;
      } catch (const HttpTransportError&) {
      }
      if (std::chrono::steady_clock::now() > give_up) {
        throw std::runtime_error("prometheus did not start: " +
                                 testing::read_file(dir_.file("prometheus.log")));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }

  std::string url() const { return fmt::format("http://127.0.0.1:{}", port_); }

 private:
  testing::TempDir dir_;
  int port_;
  std::unique_ptr<testing::ChildProcess> process_;
};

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

std::string all_rows(QueryClient& client, const std::string& query, double at = 0) {
  QueryRun run;
  run.judged_at = at;
  client.begin_run(run);
  std::string text;
  client.query_pages(query, [&](ResultPage& page) {
    text += rows_text(page);
    return true;
  });
  return text;
}

std::string failure(QueryClient& client, const std::string& query, double at = 0) {
  try {
    all_rows(client, query, at);
  } catch (const std::exception& error) {
    return error.what();
  }
  return "no error";
}

class PrometheusClientTest : public ::testing::Test {
 protected:
  // Samples ten minutes old: further back than the server's five minutes of look-back, so a
  // query at the time of asking finds none and one at the run's time finds them.
  static inline const long long kAt = static_cast<long long>(std::time(nullptr)) - 600;

  static void SetUpTestSuite() {
    server_ = std::make_unique<PrometheusServer>(
        fmt::format("# TYPE cpu_usage gauge\n"
                    "cpu_usage{{host=\"web01\",dc=\"eu\"}} 93.5 {0}\n"
                    "cpu_usage{{host=\"web02\",dc=\"us\"}} 12 {0}\n"
                    "cpu_usage{{host=\"web03\"}} NaN {0}\n"
                    "cpu_usage{{host=\"web04\",dc=\"eu\"}} +Inf {0}\n",
                    kAt));
  }
  static void TearDownTestSuite() { server_.reset(); }

  PrometheusQueryClient client() const {
    PrometheusOptions options;
    options.url = server_->url() + "/";
    return PrometheusQueryClient(options, make_http_client());
  }

  static inline std::unique_ptr<PrometheusServer> server_;
};

TEST_F(PrometheusClientTest, AnInstantVectorIsARowPerSampleWithItsLabelsAndValue) {
  PrometheusQueryClient prometheus = client();
  // Columns are every label of the result; a label a sample lacks is a cell without a value;
  // NaN and +Inf come as the server writes them (the rules' number reading takes them).
  EXPECT_EQ(all_rows(prometheus, "cpu_usage", kAt + 30),
            "__name__=cpu_usage dc=eu host=web01 value=93.5\n"
            "__name__=cpu_usage dc=eu host=web04 value=+Inf\n"
            "__name__=cpu_usage dc=us host=web02 value=12\n"
            "__name__=cpu_usage dc=- host=web03 value=NaN\n");
  EXPECT_EQ(all_rows(prometheus, "sum by (dc) (cpu_usage{dc=\"us\"})", kAt + 30),
            "dc=us value=12\n");
}

TEST_F(PrometheusClientTest, TheQueryIsAskedAtTheRunsTime) {
  PrometheusQueryClient prometheus = client();
  EXPECT_EQ(all_rows(prometheus, "count(cpu_usage)", kAt + 30), "value=4\n");
  // Before the samples, and (without a run time) at the time of asking, long after them.
  EXPECT_EQ(all_rows(prometheus, "cpu_usage", kAt - 30), "");
  EXPECT_EQ(all_rows(prometheus, "cpu_usage"), "");
  // An empty vector is still one page, of the column value alone.
  int pages = 0;
  prometheus.query_pages("cpu_usage", [&](ResultPage& page) {
    EXPECT_EQ(page.rows(), 0u);
    EXPECT_EQ(page.column_info().dump(), R"([{"Name":"value"}])");
    ++pages;
    return true;
  });
  EXPECT_EQ(pages, 1);
}

TEST_F(PrometheusClientTest, ScalarsAreOneRowAndNonNumbersReadAsThemselves) {
  PrometheusQueryClient prometheus = client();
  const struct {
    const char* query;
    const char* rows;
  } cases[] = {
      {"scalar(count(cpu_usage))", "value=4\n"},
      {"2.5 * 2", "value=5\n"},
      {"scalar(vector(NaN))", "value=NaN\n"},
      {"1/0", "value=+Inf\n"},
      {"-1/0", "value=-Inf\n"},
      {"vector(NaN)", "value=NaN\n"},
      {"label_replace(vector(-1/0), \"host\", \"web09\", \"\", \"\")", "host=web09 value=-Inf\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(all_rows(prometheus, c.query, kAt), c.rows) << c.query;
  }
}

TEST_F(PrometheusClientTest, RangeVectorsStringsAndServerErrorsFailTheQuery) {
  PrometheusQueryClient prometheus = client();
  const struct {
    const char* query;
    const char* failure;
  } cases[] = {
      {"cpu_usage[5m]",
       "the query's result is a range vector (matrix); a rule needs an instant vector or a "
       "scalar"},
      {"\"up\"", "the query's result is a string; a rule needs an instant vector or a scalar"},
      {"rate(cpu_usage[5m]",
       "bad_data: invalid parameter \"query\": 1:19: parse error: unclosed left parenthesis"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(failure(prometheus, c.query, kAt + 30), c.failure) << c.query;
  }
}

TEST(PrometheusLoginTest, BasicAuthenticationLogsInAndAWrongPasswordFails) {
  const long long at = static_cast<long long>(std::time(nullptr)) - 60;
  const PrometheusServer server(fmt::format("up{{job=\"node\"}} 1 {}\n", at), true);
  PrometheusOptions options;
  options.url = server.url();
  options.username = "reader";
  options.password = "s3cret";
  PrometheusQueryClient right(options, make_http_client());
  EXPECT_EQ(all_rows(right, "up", at), "__name__=up job=node value=1\n");
  options.password = "wrong";
  PrometheusQueryClient wrong(options, make_http_client());
  EXPECT_EQ(failure(wrong, "up", at), "the server answered with status 401");
  options.password.reset();
  options.username.reset();
  PrometheusQueryClient none(options, make_http_client());
  EXPECT_EQ(failure(none, "up", at), "the server answered with status 401");
}

// What goes on the wire, and what the client makes of answers a test server cannot be made to
// give: warnings, an error answer with its HTTP status, a non-JSON error page.
TEST(PrometheusClientWireTest, SendsTimeDeadlineLoginAndHeadersAndPassesWarningsOnOnce) {
  testing::HttpStub stub(
      {{"POST /api/v1/query",
        {200, R"({"status":"success","warnings":["too many samples","partial response"],)"
              R"("data":{"resultType":"vector","result":[{"metric":{"host":"a","value":"x"},)"
              R"("value":[1.5,"7"]}]}})"}}});
  PrometheusOptions options;
  options.url = stub.url();
  options.bearer_token = "tok-123";
  options.headers = {{"X-Scope-OrgID", "team-a"}};
  options.query_deadline = std::chrono::milliseconds(2500);
  PrometheusQueryClient client(options, make_http_client());
  std::vector<std::string> warnings;
  QueryRun run;
  run.judged_at = 1700000000.25;
  run.on_warnings = [&](const std::string& text) { warnings.push_back(text); };
  client.begin_run(run);
  std::string rows;
  client.query_pages("up{job=\"a b\"}", [&](ResultPage& page) {
    rows += rows_text(page);
    return true;
  });
  // A label named value gives way to the sample's value.
  EXPECT_EQ(rows, "host=a value=7\n");
  EXPECT_EQ(warnings, std::vector<std::string>{"too many samples; partial response"});
  // The run is used once: the next query, in no run, asks at the time of asking and warns nobody.
  client.query_pages("up", [](ResultPage&) { return true; });
  EXPECT_EQ(warnings.size(), 1u);
  const auto requests = stub.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].body, "query=up%7Bjob%3D%22a%20b%22%7D&time=1700000000.250&timeout=2500ms");
  EXPECT_EQ(requests[0].headers.at("authorization"), "Bearer tok-123");
  EXPECT_EQ(requests[0].headers.at("x-scope-orgid"), "team-a");
  EXPECT_EQ(requests[0].headers.at("content-type"), "application/x-www-form-urlencoded");
  const double asked = std::stod(requests[1].body.substr(requests[1].body.find("time=") + 5));
  EXPECT_NEAR(asked, static_cast<double>(std::time(nullptr)), 60);
}

TEST(PrometheusClientWireTest, BasicLoginAndAnswersThatAreNoResult) {
  testing::HttpStub stub({
      {"POST /a/api/v1/query",
       {422, R"({"status":"error","errorType":"execution","error":"query timed out"})"}},
      {"POST /b/api/v1/query", {502, "<html>Bad Gateway</html>"}},
      {"POST /c/api/v1/query", {200, "not json"}},
      {"POST /d/api/v1/query", {200, R"({"status":"success","data":{"resultType":"vector"}})"}},
  });
  const struct {
    const char* path;
    const char* failure;
  } cases[] = {
      {"/a", "execution: query timed out"},
      {"/b", "the server answered with status 502"},
      {"/c", "the server's answer is not a JSON object"},
      {"/d", "the server's answer has no data with resultType and result"},
  };
  for (const auto& c : cases) {
    PrometheusOptions options;
    options.url = stub.url() + c.path;
    options.username = "reader";
    options.password = "s3cret";
    PrometheusQueryClient client(options, make_http_client());
    EXPECT_EQ(failure(client, "up"), c.failure) << c.path;
  }
  EXPECT_EQ(stub.requests().at(0).headers.at("authorization"), "Basic cmVhZGVyOnMzY3JldA==");
}

// The daemon's factory makes the client from the source's keys, its token read from its file.
TEST(PrometheusClientWireTest, TheFactoryMakesItFromTheSourcesKeys) {
  testing::HttpStub stub({{"POST /api/v1/query",
                           {200, R"({"status":"success","data":{"resultType":"scalar",)"
                                 R"("result":[1,"3"]}})"}}});
  testing::TempDir dir;
  testing::write_file(dir.file("token"), "tok-9\n");
  const nlohmann::json config{{"sources",
                               {{"prom",
                                 {{"type", "prometheus"},
                                  {"url", stub.url()},
                                  {"bearer_token_file", dir.file("token")},
                                  {"headers", {{"X-Scope-OrgID", "t1"}}}}}}}};
  QueryClientHooks hooks;
  hooks.query_deadline = std::chrono::milliseconds(4000);
  const std::unique_ptr<QueryClient> client = source_client_factory(hooks)("prom", config);
  EXPECT_EQ(all_rows(*client, "vector(3)", 1700000000), "value=3\n");
  const auto request = stub.requests().at(0);
  EXPECT_EQ(request.headers.at("authorization"), "Bearer tok-9");
  EXPECT_EQ(request.headers.at("x-scope-orgid"), "t1");
  EXPECT_EQ(request.body, "query=vector%283%29&time=1700000000.000&timeout=4000ms");
}

TEST(PrometheusPagesTest, ALargeVectorIsHandedOverInPagesWithTheSameColumns) {
  std::string answer = R"({"status":"success","data":{"resultType":"vector","result":[)";
  for (int i = 0; i < 25; ++i) {
    // The label b first appears late: every page still has its column.
    answer += fmt::format(R"({}{{"metric":{{"a":"{}"{}}},"value":[1,"{}"]}})", i == 0 ? "" : ",", i,
                          i == 20 ? R"(,"b":"late")" : "", i);
  }
  answer += "]}}";
  std::vector<std::size_t> sizes;
  std::string last;
  std::string warnings;
  prometheus_answer_pages(
      answer, 10,
      [&](ResultPage& page) {
        sizes.push_back(page.rows());
        EXPECT_EQ(page.column_info().dump(), R"([{"Name":"a"},{"Name":"b"},{"Name":"value"}])");
        last = rows_text(page);
        return true;
      },
      warnings);
  EXPECT_EQ(sizes, (std::vector<std::size_t>{10, 10, 5}));
  EXPECT_EQ(last,
            "a=20 b=late value=20\na=21 b=- value=21\na=22 b=- value=22\n"
            "a=23 b=- value=23\na=24 b=- value=24\n");
  // A handler that has read enough is given no further page.
  int pages = 0;
  prometheus_answer_pages(
      answer, 10,
      [&](ResultPage&) {
        ++pages;
        return false;
      },
      warnings);
  EXPECT_EQ(pages, 1);
  EXPECT_TRUE(warnings.empty());
}

// A rule of the documentation's kind in PromQL, its label matcher's braces doubled as in every
// rule template: asked at the time its run is judged, alerted as any rule.
class WorkerPrometheusTest : public testing::StoresFixture {
 protected:
  static nlohmann::json rule() {
    nlohmann::json rule = testing::cpu_rule();
    rule["source"] = "prom";
    rule["query"] = "cpu_usage{{host=~\"web0[12]\"}}";
    rule["fields"] = {{"hostname", "host"}, {"objectname", "dc"}, {"value", "value"}};
    return rule;
  }
  void use_source(const std::string& url) {
    config_.settings.replace(
        nlohmann::json{{"sources", {{"prom", {{"type", "prometheus"}, {"url", url}}}}}});
  }
  testing::QueryScript timestream_;  // never asked for a rule of a source
};

TEST_F(WorkerPrometheusTest, ARuleIsAskedAtItsRunsTimeAndAlertedAsAnyRule) {
  const long long at = static_cast<long long>(std::time(nullptr)) - 600;
  const PrometheusServer server(
      fmt::format("cpu_usage{{host=\"web01\",dc=\"eu\"}} 97.5 {0}\n"
                  "cpu_usage{{host=\"web02\",dc=\"us\"}} 12 {0}\n"
                  "cpu_usage{{host=\"web03\",dc=\"us\"}} 99 {0}\n",
                  at));
  use_source(server.url());
  Worker worker(config_, timestream_.factory());
  WorkItem item{"metricquery:prom_cpu", rule()};
  item.judged_at = static_cast<double>(at + 30);
  worker.handle(item);
  std::map<std::string, std::pair<int, std::string>> alerts;
  for (const AlertPair& pair : drain(config_.alert_queue)) {
    alerts[pair.second.alert_hostname] = {pair.second.rc, pair.second.rc_text};
  }
  EXPECT_EQ(alerts.size(), 2u) << log();
  EXPECT_EQ(alerts["web01"],
            (std::pair<int, std::string>{2, "CPU usage on web01/eu is 97.5% (critical at 95.5)"}));
  EXPECT_EQ(alerts["web02"],
            (std::pair<int, std::string>{0, "CPU usage on web02/us is back to 12.0%"}));
  EXPECT_TRUE(timestream_.received.empty());
  const auto health = config_.query_health.rules().at("metricquery:prom_cpu");
  EXPECT_EQ(health.source, "prom");
  EXPECT_EQ(health.last_run->rows, 2);
}

TEST_F(WorkerPrometheusTest, WarningsAreOneLineOfTheRunAndErrorsNameTheSource) {
  testing::HttpStub stub(
      {{"POST /ok/api/v1/query",
        {200, R"({"status":"success","warnings":["w one","w two"],"data":{"resultType":)"
              R"("vector","result":[{"metric":{"host":"web02","dc":"us"},"value":[1,"12"]}]}})"}},
       {"POST /bad/api/v1/query",
        {400, R"({"status":"error","errorType":"bad_data","error":"parse error"})"}}});
  use_source(stub.url() + "/ok");
  Worker worker(config_, timestream_.factory());
  worker.handle(WorkItem{"metricquery:prom_cpu", rule()});
  EXPECT_NE(log().find("The query of source prom for rule CPU usage warned: w one; w two"),
            std::string::npos)
      << log();
  EXPECT_EQ(log().find("w two", log().find("w two") + 1), std::string::npos) << log();
  EXPECT_EQ(stub.requests().at(0).body.rfind("query=cpu_usage%7Bhost%3D~%22web0%5B12%5D%22%7D&", 0),
            0u);
  use_source(stub.url() + "/bad");
  worker.handle(WorkItem{"metricquery:prom_cpu", rule()});
  EXPECT_NE(log().find("An error occurred while executing the query of source prom for rule "
                       "CPU usage"),
            std::string::npos)
      << log();
  EXPECT_NE(log().find("The exception was: bad_data: parse error"), std::string::npos) << log();
}

}  // namespace
}  // namespace kelpwarden
