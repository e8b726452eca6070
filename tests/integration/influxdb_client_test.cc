/*
 * Exercises how InfluxdbClient turns measurements into line protocol, queues them, sends them and
 * reacts to the answer. testing::InfluxServer stores lines so that they can be queried back, while
 * HttpStub and PlainOnlyServer record what was sent and answer as the test dictates. Lines enter
 * through submit_measurement, queue_measurement or submit_raw_line, wait in queued_metrics() and
 * leave with a flush; write_lines sends a batch directly. The answer decides what happens to the
 * queue: 204 and 400 empty it, while an unreachable server or an unexpected 200 leaves the lines
 * for another flush.
 */
#include "metrics/influxdb_client.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "metrics/gzip.h"
#include "support/aws_fixture.h"
#include "support/influx_server.h"
#include "support/tls_fixture.h"

namespace kelpwarden {
namespace {

using nlohmann::json;
using testing::HttpStub;

InfluxdbOptions options_for(int port, const std::string& uri = "write") {
  InfluxdbOptions options;
  options.port = port;
  options.dbname = "kelpwarden";
  options.uri = uri;
  return options;
}

TEST(InfluxdbClientTest, WritesEscapedLinesThatReadBackUnchanged) {
  testing::InfluxServer server;
  InfluxdbOptions options = options_for(server.port());
  // Tags from the options go ahead of the measurement's own, so dc comes first in the expected
  // line.
  options.tags = {{"dc", "eu west"}};
  InfluxdbClient client(options);
  client.submit_measurement("kelpwarden", {{"rc", 2}, {"measure", 97.26}, {"text", "say \"hi\"\\"}},
                            {{"rule", "metricquery:a,b=c d"}, {"host", "web01"}},
                            1'700'000'000'123'456);
  // Looked at before the flush, which empties the queue. Tag values get a backslash before blanks,
  // commas and equals signs; a string field is quoted and only its quotes and backslashes are
  // escaped, so the input ending in one backslash ends in two here.
  EXPECT_EQ(client.queued_metrics().front(),
            "kelpwarden,dc=eu\\ west,rule=metricquery:a\\,b\\=c\\ d,host=web01 "
            "rc=2,measure=97.26,text=\"say \\\"hi\\\"\\\\\" 1700000000123456");
  client.flush_measurements();
  EXPECT_TRUE(client.queued_metrics().empty());
  // A line end in a tag value and a blank in a measurement name would cut or break the line.
  client.queue_measurement("kelp warden", {{"rc", 0}}, {{"host", "web\n01"}}, 1);
  // The line end becomes the two characters backslash and n, which keeps the record on one line.
  EXPECT_EQ(client.queued_metrics().back(), "kelp\\ warden,dc=eu\\ west,host=web\\n01 rc=0 1");

  const json reply = json::parse(server.query("SELECT * FROM kelpwarden"));
  const json& series = reply["results"][0]["series"][0];
  // InfluxDB returns column names and values as parallel arrays; pairing them by name keeps the
  // checks independent of column order.
  std::map<std::string, json> row;
  for (std::size_t i = 0; i < series["columns"].size(); ++i) {
    row[series["columns"][i]] = series["values"][0][i];
  }
  // The same integer comes back because times are microseconds both when written and when queried.
  EXPECT_EQ(row["time"], 1'700'000'000'123'456);
  EXPECT_EQ(row["rule"], "metricquery:a,b=c d");
  EXPECT_EQ(row["dc"], "eu west");
  EXPECT_EQ(row["text"], "say \"hi\"\\");
  EXPECT_EQ(row["measure"], 97.26);
}

TEST(InfluxdbClientTest, RefusedBatchIsDroppedAndLaterLinesGetThrough) {
  testing::InfluxServer server;
  InfluxdbClient client(options_for(server.port()));
  // Both lines travel in one batch, so the malformed one decides the answer for the good one too.
  client.submit_raw_line("good value=1 1700000000000000");
  client.submit_raw_line("broken line without fields");
  try {
    client.flush_measurements();
    FAIL() << "no error";
  } catch (const InfluxdbError& error) {
    EXPECT_STREQ(error.what(), "Failed to submit measurements! rc=400");
    EXPECT_EQ(error.dropped_lines(), 1u);  // InfluxDB stored the good line of the batch
  }
  // Keeping the batch would repeat the same 400 at each flush and hold up the lines behind it.
  EXPECT_TRUE(client.queued_metrics().empty());
  EXPECT_NE(server.query("SELECT * FROM good").find("1700000000000000"), std::string::npos);
  // The line end at the end of a raw line must not stop it from being stored.
  client.submit_raw_line("later value=2 1700000001000000\r\n");
  client.flush_measurements();
  EXPECT_NE(server.query("SELECT * FROM later").find("1700000001000000"), std::string::npos);
}

TEST(InfluxdbClientTest, NamesEndingInABackslashAndAnAwkwardDatabaseNameAreWritten) {
  testing::InfluxServer server;
  // Unencoded, the ampersand would start a new URL parameter and the hash sign would cut the URL
  // off.
  const std::string database = "ops metrics&co#1";
  auto http = make_http_client();
  HttpRequest create;
  create.method = "POST";
  create.url = "http://127.0.0.1:" + std::to_string(server.port()) + "/query";
  create.headers = {"Content-Type: application/x-www-form-urlencoded"};
  // Form encoding of CREATE DATABASE "ops metrics&co#1": plus for a blank, %22 for a quote, %26
  // for the ampersand, %23 for the hash sign.
  create.body = "q=CREATE+DATABASE+%22ops+metrics%26co%231%22";
  ASSERT_EQ(http->send(create).status, 200);

  InfluxdbOptions options = options_for(server.port());
  options.dbname = database;
  InfluxdbClient client(options);
  // In line protocol a backslash right before the comma or blank that ends a tag value would
  // escape that separator, and the value would run on into what follows.
  client.submit_measurement("kelpwarden", {{"rc", 1}}, {{"host", "DOMAIN\\"}, {"object", "C:\\"}},
                            1'700'000'000'000'000);
  client.flush_measurements();
  // Querying through the client puts the awkward database name through the query URL as well as
  // the write URL.
  const json reply = json::parse(client.execute_query("SELECT * FROM kelpwarden").body);
  const json& series = reply["results"][0]["series"][0];
  std::map<std::string, json> row;
  for (std::size_t i = 0; i < series["columns"].size(); ++i) {
    row[series["columns"][i]] = series["values"][0][i];
  }
  // The documented mapping: a trailing backslash gets a space after it.
  EXPECT_EQ(row["host"], "DOMAIN\\ ");
  EXPECT_EQ(row["object"], "C:\\ ");
  EXPECT_EQ(row["rc"], 1);
}

TEST(InfluxdbClientTest, AUserOverHttpsWritesAndAWrongPasswordIsRefusedWithoutIt) {
  const testing::TestPki pki;
  testing::InfluxServer server({.admin_password = "admin-pw",
                                .https_cert = pki.path("server.crt"),
                                .https_key = pki.path("server.key"),
                                .ca_file = pki.path("ca.crt")});
  ASSERT_EQ(server.execute("CREATE USER writer WITH PASSWORD 'writer-pw'"), 200);
  // This user may write but not read, so the result is read back with server.query rather than
  // through the client.
  ASSERT_EQ(server.execute("GRANT WRITE ON kelpwarden TO writer"), 200);

  InfluxdbOptions options = options_for(server.port());
  options.ssl = true;
  options.ssl_ca_file = pki.path("ca.crt");
  options.username = "writer";
  options.password = "writer-pw";
  InfluxdbClient client(options);
  client.submit_measurement("kelpwarden", {{"rc", 2}}, {{"host", "web01"}}, 1'700'000'000'000'000);
  client.flush_measurements();
  EXPECT_NE(server.query("SELECT * FROM kelpwarden").find("web01"), std::string::npos);

  options.password = "wrong-pw";
  InfluxdbClient refused(options);
  refused.submit_measurement("kelpwarden", {{"rc", 2}}, {{"host", "web02"}}, 1);
  try {
    refused.flush_measurements();
    FAIL() << "no error";
  } catch (const InfluxdbError& error) {
    // Here the connection is made and InfluxDB itself answers, hence an InfluxdbError with a
    // status; the untrusted CA below gives an HttpTransportError, as no HTTP answer arrives.
    EXPECT_STREQ(error.what(), "Failed to submit measurements! rc=401");
  }

  // The server is verified: a client that trusts another CA does not talk to it.
  options.password = "writer-pw";
  // The password is right again, so the CA is the only thing that can make this flush fail.
  options.ssl_ca_file = pki.path("other-ca.crt");
  InfluxdbClient untrusting(options);
  untrusting.submit_measurement("kelpwarden", {{"rc", 2}}, {{"host", "web03"}}, 1);
  try {
    untrusting.flush_measurements();
    FAIL() << "no error";
  } catch (const HttpTransportError& error) {
    // Error texts tend to end up in logs, so the password must not be part of them.
    EXPECT_EQ(std::string(error.what()).find("writer-pw"), std::string::npos);
  }
}

TEST(InfluxdbClientTest, UnreachableServerKeepsTheBufferUpToItsCap) {
  InfluxdbOptions options = options_for(testing::free_loopback_port());
  options.max_queued = 3;
  InfluxdbClient client(options);
  for (int i = 0; i < 5; ++i) client.submit_raw_line("m v=" + std::to_string(i));
  EXPECT_THROW(client.flush_measurements(), HttpTransportError);
  // Five lines against a cap of three: the oldest two, v=0 and v=1, give way, and the failed flush
  // leaves the other three in order.
  EXPECT_EQ(client.queued_metrics(), (std::deque<std::string>{"m v=2", "m v=3", "m v=4"}));
  EXPECT_EQ(client.take_dropped(), 2u);
  // Reading the count resets it, so the same loss is not reported twice.
  EXPECT_EQ(client.take_dropped(), 0u);
}

TEST(InfluxdbClientTest, RequestsCarryTheSpecifiedUrlsHeadersAndBodies) {
  // Each key fixes method, path, parameter order and encoding: a blank is sent as +, a slash as
  // %2F, an asterisk as %2A and a quote as %22.
  HttpStub stub({{"POST /write?db=metrics&precision=u", {204, ""}},
                 {"POST /api/v1/write?db=metrics&precision=u", {200, "ok"}},
                 {"GET /query?db=my+db%2Fx&q=SELECT+%2A+FROM+%22a%2Fb%22", {200, "{}"}},
                 {"GET /query?db=metrics&q=SHOW+DATABASES", {204, ""}}});
  const int port = std::stoi(stub.url().substr(stub.url().rfind(':') + 1));
  InfluxdbOptions options = options_for(port);
  options.dbname = "metrics";
  // A user name without a password must not produce an Authorization header.
  options.username = "user";
  InfluxdbClient no_password(options);
  EXPECT_EQ(no_password.postdata_url(),
            "http://127.0.0.1:" + std::to_string(port) + "/write?db=metrics&precision=u");
  no_password.flush_measurements();  // empty: no request
  EXPECT_TRUE(stub.requests().empty());
  no_password.submit_raw_line("a v=1");
  // One raw entry may hold several lines; the body below shows them joined to the others by single
  // line ends.
  no_password.submit_raw_line("b v=2\nc v=3");
  no_password.flush_measurements();
  ASSERT_EQ(stub.requests().size(), 1u);
  EXPECT_EQ(stub.requests()[0].body, "a v=1\nb v=2\nc v=3");
  EXPECT_EQ(stub.requests()[0].headers.at("content-type"), "application/octet-stream");
  EXPECT_EQ(stub.requests()[0].headers.count("authorization"), 0u);

  options.password = "pw";
  // A full path with a leading slash is taken as it stands, while the plain "write" above became
  // /write.
  options.uri = "/api/v1/write";
  InfluxdbClient with_login(options);
  with_login.submit_raw_line("a v=1");
  EXPECT_THROW(with_login.flush_measurements(), InfluxdbError);  // 200 is not 204
  EXPECT_EQ(with_login.queued_metrics().size(), 1u);             // kept for the next flush
  // HTTP basic authentication, which every InfluxDB 1.x takes: base64 of "user:pw".
  EXPECT_EQ(stub.requests()[1].headers.at("authorization"), "Basic dXNlcjpwdw==");

  options.dbname = "my db/x";
  EXPECT_EQ(InfluxdbClient(options).execute_query("SELECT * FROM \"a/b\"").status, 200);
  options.dbname = "metrics";
  try {
    InfluxdbClient(options).execute_query("SHOW DATABASES");
    FAIL() << "no error";
  } catch (const InfluxdbError& error) {
    // Queries succeed with 200 and writes with 204, so the status that is right for a write is an
    // error here.
    EXPECT_STREQ(error.what(), "Failed to query InfluxDB! rc=204");
  }
}

TEST(InfluxdbClientTest, MeasurementsNeedATagAndAFieldAndThe400thEntryFlushes) {
  HttpStub stub({{"POST /write?db=kelpwarden&precision=u", {204, ""}}});
  const int port = std::stoi(stub.url().substr(stub.url().rfind(':') + 1));
  InfluxdbClient client(options_for(port));
  // These three are skipped without an error: no tag, no field, and a NaN, which line protocol
  // cannot express.
  client.submit_measurement("m", {{"v", 1}}, {});
  client.submit_measurement("m", {}, {{"t", "x"}});
  client.submit_measurement("m", {{"v", std::nan("")}}, {{"t", "x"}});  // no field it can carry
  EXPECT_TRUE(client.queued_metrics().empty());
  for (int i = 0; i < 399; ++i) client.submit_measurement("m", {{"v", i}}, {{"t", "x"}}, i);
  EXPECT_EQ(client.queued_metrics().size(), 399u);
  EXPECT_TRUE(stub.requests().empty());
  // The 400th entry is a raw line, which shows that both ways of submitting count towards the same
  // limit.
  client.submit_raw_line("m,t=x v=1 1");
  EXPECT_TRUE(client.queued_metrics().empty());
  const auto requests = stub.requests();
  ASSERT_EQ(requests.size(), 1u);
  // 400 lines joined by line ends contain 399 of them, with none after the last line.
  EXPECT_EQ(std::count(requests[0].body.begin(), requests[0].body.end(), '\n'), 399);
}

// Host and timestamp differ from line to line. InfluxDB keeps one point per series and time, so
// repeated pairs would overwrite each other and lower the count checked later.
std::vector<std::string> numbered_lines(int count) {
  std::vector<std::string> lines;
  for (int i = 0; i < count; ++i) {
    lines.push_back("kelpwarden,rule=metricquery:cpu,host=web" + std::to_string(i) +
                    ",object=3 rc=0,measure=" + std::to_string(i) + " " +
                    std::to_string(1'700'000'000'000'000 + i));
  }
  return lines;
}

// Builds the body the client is expected to send: a line end between lines and none at the end, so
// "a" and "b" give "a\nb".
std::string joined(const std::vector<std::string>& lines) {
  std::string body;
  for (const std::string& line : lines) body += (body.empty() ? "" : "\n") + line;
  return body;
}

// Large batches go compressed, small ones plain; the lines are the same either way, and InfluxDB
// stores both.
TEST(InfluxdbClientTest, LargeBatchesAreCompressedAndStoredLikeSmallOnes) {
  const std::vector<std::string> large = numbered_lines(3000);
  const std::vector<std::string> small = {"kelpwarden,host=one rc=1 1700000001000000",
                                          "kelpwarden,host=two rc=2 1700000002000000"};
  HttpStub stub({{"POST /write?db=kelpwarden&precision=u", {204, ""}}});
  InfluxdbClient to_stub(options_for(std::stoi(stub.url().substr(stub.url().rfind(':') + 1))));
  to_stub.write_lines(large);
  to_stub.write_lines(small);
  const auto requests = stub.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].headers.at("content-encoding"), "gzip");
  // A gzip header alone would prove little; the body must also have shrunk to under a quarter.
  EXPECT_LT(requests[0].body.size(), joined(large).size() / 4);
  EXPECT_EQ(gzip_decompress(requests[0].body), joined(large));
  EXPECT_EQ(requests[1].headers.count("content-encoding"), 0u);
  EXPECT_EQ(requests[1].body, joined(small));
  EXPECT_TRUE(to_stub.queued_metrics().empty());

  testing::InfluxServer server;
  InfluxdbClient client(options_for(server.port()));
  client.write_lines(large);
  client.write_lines(small);
  EXPECT_TRUE(client.compressing());
  const json reply = json::parse(server.query("SELECT count(rc) FROM kelpwarden"));
  // 3000 large-batch points plus 2 small ones. Each value row is the time followed by the count,
  // hence index 1.
  EXPECT_EQ(reply["results"][0]["series"][0]["values"][0][1], 3002) << reply.dump();
}

// A server that cannot read compressed bodies: 415 for them, 204 for plain ones; or 400 for both.
class PlainOnlyServer final : public HttpClient {
 public:
  // The client takes ownership of this object, so the record of requests is shared with the test,
  // which can still read it afterwards.
  explicit PlainOnlyServer(long plain_status, std::shared_ptr<std::vector<bool>> compressed)
      : plain_status_(plain_status), compressed_(std::move(compressed)) {}
  HttpResponse send(const HttpRequest& request) override {
    const bool gzip = std::find(request.headers.begin(), request.headers.end(),
                                "Content-Encoding: gzip") != request.headers.end();
    // Recorded before answering, so that refused attempts show up too.
    compressed_->push_back(gzip);
    if (gzip) return HttpResponse{415, "unsupported", {}};
    return HttpResponse{plain_status_, plain_status_ == 204 ? "" : "unable to parse", {}};
  }

 private:
  long plain_status_;
  std::shared_ptr<std::vector<bool>> compressed_;
};

TEST(InfluxdbClientTest, AServerThatRefusesCompressedBodiesGetsThemPlainFromThenOn) {
  const std::vector<std::string> large = numbered_lines(1000);
  auto sent = std::make_shared<std::vector<bool>>();
  // The injected HttpClient answers in place of a network connection, so nothing needs to listen
  // on this port.
  InfluxdbClient client(options_for(8086), std::make_unique<PlainOnlyServer>(204, sent));
  client.write_lines(large);
  EXPECT_FALSE(client.compressing());
  client.write_lines(large);
  // The first write goes out compressed, gets 415 and is repeated plain with success; the second
  // starts plain at once, which makes three requests rather than four.
  EXPECT_EQ(*sent, (std::vector<bool>{true, false, false}));

  // Refused plain as well: the lines themselves were the trouble; compression stays on.
  sent->clear();
  InfluxdbClient refused(options_for(8086), std::make_unique<PlainOnlyServer>(400, sent));
  try {
    refused.write_lines(large);
    FAIL() << "no error";
  } catch (const InfluxdbError& error) {
    EXPECT_STREQ(error.what(), "Failed to submit measurements! rc=400");
    EXPECT_EQ(error.dropped_lines(), 1u);
  }
  // Only a plain retry that succeeds turns compression off. Here the retry got 400, so the 415
  // before it proves nothing about the server's support for gzip.
  EXPECT_TRUE(refused.compressing());
  EXPECT_EQ(*sent, (std::vector<bool>{true, false}));
}

}  // namespace
}  // namespace kelpwarden
