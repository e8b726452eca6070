#include "ctl/kelpctl.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <regex>

#include <chrono>
#include <sstream>
#include <thread>

#include "alerting/velmora_client.h"
#include "alerting/velmora_event.h"
#include "state/state_tracker.h"
#include "store/redis_store.h"
#include "support/process.h"
#include "support/redis_server.h"
#include "support/tls_fixture.h"

namespace kelpwarden {
namespace {

using nlohmann::json;

struct Outcome {
  int status;
  std::string out;
  std::string err;
};

Outcome kelpctl(const std::vector<std::string>& args, const std::string& input = "") {
  std::istringstream in(input);
  std::ostringstream out;
  std::ostringstream err;
  const int status = run_kelpctl(args, {in, out, err});
  return {status, out.str(), err.str()};
}

std::string packet_bytes(const VelmoraEvent& event) {
  const VelmoraPacket packet = event.serialize();
  return std::string(reinterpret_cast<const char*>(packet.data()), packet.size());
}

VelmoraEvent example_event(const std::string& host, std::int64_t rc, const std::string& text) {
  VelmoraEventOptions options;
  options.flags = 1;
  options.rc = rc;
  options.hostname = host;
  options.object = "cpu0";
  options.data = text;
  return VelmoraEvent(options, [] { return 1'700'000'000.0; });
}

TEST(KelpctlTest, CommandLines) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;  // expected on standard output, when not empty
    std::string err;  // a piece of the error stream, when not empty
  };
  const Case cases[] = {
      {{}, 2, "", "usage: kelpctl COMMAND"},
      {{"--help"}, 0, "", ""},
      {{"frobnicate"}, 2, "", "unknown command 'frobnicate'"},
      {{"fill"}, 2, "", "too few arguments\nusage: kelpctl fill TEMPLATE [RECORD]"},
      {{"fill", "{a}", "{}", "extra"}, 2, "", "unexpected argument 'extra'"},
      {{"fill", "--nope", "x"}, 2, "", "unknown option '--nope'"},
      {{"lint", "--config"}, 2, "", "option '--config' needs a value"},
      {{"fill", "{a}", "[1]"}, 2, "", "RECORD must be a JSON object"},
      {{"fill", "{measure:.1f}% of {name}", R"({"measure": 97.25, "name": "cpu"})"},
       0,
       "97.2% of cpu\n",
       ""},
      {{"fill", "{{literal}} {warning}", R"({"warning": 80.0})"}, 0, "{literal} 80.0\n", ""},
      {{"fill", "{host}"}, 1, "", "the template cannot be filled"},
      {{"fill", "{measure:d}", R"({"measure": 1.5})"}, 1, "", "the template cannot be filled"},
      {{"sink", "--port", "70000", "--cert", "c", "--key", "k", "--ca", "a"},
       2,
       "",
       "'70000' is not a port number"},
      {{"sink", "--port", "0"}, 2, "", "--cert is required"},
      {{"lint", "--config", "/nonexistent/kelpwarden.conf"}, 1, "", "kelpctl lint: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const Outcome outcome = kelpctl(c.args);
    EXPECT_EQ(outcome.status, c.status) << outcome.err;
    if (!c.out.empty()) {
      EXPECT_EQ(outcome.out, c.out);
    }
    if (!c.err.empty()) {
      EXPECT_NE(outcome.err.find(c.err), std::string::npos) << outcome.err;
    }
  }
  EXPECT_NE(kelpctl({"--help"}).out.find("kelpctl sink --cert F"), std::string::npos);
  // Each command explains itself, and the tool says which build it is.
  const Outcome help = kelpctl({"states", "--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.out.rfind("usage: kelpctl states", 0), 0u) << help.out;
  EXPECT_TRUE(std::regex_match(kelpctl({"--version"}).out,
                               std::regex(R"(kelpctl \d+\.\d+\.\d+ \(git [0-9a-z]+\)\n)")))
      << kelpctl({"--version"}).out;
}

TEST(KelpctlTest, DecodePrintsEachPacketAndRefusesATornTail) {
  const std::string two =
      packet_bytes(example_event("web01", 2, "CPU high")) +
      packet_bytes(example_event(std::string(64, 'h'), 0, std::string(100, 'x') + "\xe2\x82\xac"));
  Outcome outcome = kelpctl({"decode"}, two);
  EXPECT_EQ(outcome.status, 0) << outcome.err;
  EXPECT_EQ(outcome.out,
            R"({"timestamp":1700000000,"flags":1,"rc":2,"hostname":"web01","objectname":"cpu0",)"
            R"("datalen":8,"data":"CPU high"})"
            "\n"
            R"({"timestamp":1700000000,"flags":1,"rc":0,"hostname":")" +
                std::string(64, 'h') + R"(","objectname":"cpu0","datalen":101,"data":")" +
                std::string(100, 'x') + "\xe2\x82\xac" + "\"}\n");

  outcome = kelpctl({"decode", "-"}, two + std::string(10, '\0'));
  EXPECT_EQ(outcome.status, 1);
  EXPECT_NE(outcome.err.find("10 bytes at the end are not a whole packet"), std::string::npos);
  EXPECT_EQ(std::count(outcome.out.begin(), outcome.out.end(), '\n'), 2);

  EXPECT_EQ(kelpctl({"decode", "/nonexistent/packets"}).status, 1);

  // The time field is unsigned: a packet from a peer with the top bit set shows as it was sent.
  std::string far = packet_bytes(example_event("web01", 2, "later"));
  for (int i = 8; i < 16; ++i) far[i] = '\xff';
  outcome = kelpctl({"decode"}, far);
  EXPECT_EQ(outcome.status, 0);
  EXPECT_EQ(outcome.out.rfind(R"({"timestamp":18446744073709551615,)", 0), 0u) << outcome.out;
}

// The commands that read the daemon's stores, against a real redis-server.
class KelpctlStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::write_file(config_path_, R"({"check_store": {"host": "127.0.0.1", "prefix": "checks"},
                                          "state_store": {"host": "127.0.0.1", "prefix": "states"}})");
  }

  void put(const std::string& key, const std::string& value) {
    server_.command({"SET", key, value});
  }

  Outcome run(std::vector<std::string> args) {
    args.insert(args.end(),
                {"--config", config_path_, "--redis-port", std::to_string(server_.port())});
    return kelpctl(args);
  }

  static json cpu_rule() {
    return json::parse(R"json({
      "name": "CPU usage", "query": "SELECT * FROM t WHERE time > ago({interval})",
      "query_interval": "15m", "warning": 80, "critical": 95.5,
      "fields": {"hostname": "hostname", "objectname": "cpu", "value": "usage"},
      "alert_threshold": "above",
      "messages": {"normal": "{host}/{obj} ok at {measure:.1f}%",
                   "warning": "{host}/{obj} {measure:.1f}% (warning at {warning})",
                   "critical": "{host}/{obj} {measure:.1f}% (critical at {critical})"},
      "alert_duration_secs": 120})json");
  }

  testing::RedisServer server_;
  testing::TempDir dir_;
  std::string config_path_ = dir_.file("kelpwarden.conf");
};

TEST_F(KelpctlStoreTest, LintReportsWhatTheDaemonWouldSkip) {
  put("checks:metricquery:cpu", cpu_rule().dump());
  json no_fields = cpu_rule();
  no_fields.erase("fields");
  put("checks:metricquery:broken", no_fields.dump());
  put("checks:metricquery:garbage", "not json");
  json quirky = cpu_rule();
  quirky["enabled"] = 0;
  quirky["warning"] = 99;
  quirky["messages"]["critical"] = "{nothing}";
  put("checks:metricquery:quirky", quirky.dump());
  put("checks:mhst:web01:3", R"({"upper_warning": 90, "upper_critical": 99})");
  put("checks:mhst:web02:1", R"({"upper_warning": "ninety", "upper_critical": 99})");

  Outcome outcome = run({"lint"});
  EXPECT_EQ(outcome.status, 1) << outcome.err;
  const std::string& out = outcome.out;
  for (const char* expected : {
           "ok   metricquery:cpu\n",
           "FAIL metricquery:broken\n     problem: the rule has no field 'fields'",
           "FAIL metricquery:garbage\n     problem: ",
           "ok   metricquery:quirky\n     note: disabled: 'enabled' is 0\n"
           "     note: the warning threshold is not below the critical one",
           "note: the 'critical' message cannot be filled and is sent as written",
           "ok   mhst:web01:3\n",
           "FAIL mhst:web02:1\n     problem: 'upper_warning' is not a number",
           "4 rules checked, 3 records with problems\n",
       }) {
    EXPECT_NE(out.find(expected), std::string::npos) << expected << "\n---\n" << out;
  }

  server_.command(
      {"DEL", "checks:metricquery:broken", "checks:metricquery:garbage", "checks:mhst:web02:1"});
  outcome = run({"lint"});
  EXPECT_EQ(outcome.status, 0) << outcome.out;
}

TEST_F(KelpctlStoreTest, LintWithoutARedisServerFailsClearly) {
  server_.stop();
  const Outcome outcome = run({"lint"});
  EXPECT_EQ(outcome.status, 1);
  EXPECT_NE(outcome.err.find("kelpctl lint: "), std::string::npos);
}

TEST_F(KelpctlStoreTest, DryRunClassifiesEveryReadableRowWithOverrides) {
  testing::write_file(dir_.file("rule.json"), cpu_rule().dump());
  testing::write_file(dir_.file("result.json"), R"({
    "ColumnInfo": [{"Name": "hostname"}, {"Name": "cpu"}, {"Name": "usage"}],
    "Rows": [
      {"Data": [{"ScalarValue": "web01"}, {"ScalarValue": "3"}, {"ScalarValue": "97.3"}]},
      {"Data": [{"ScalarValue": "web02"}, {"ScalarValue": "1"}, {"ScalarValue": "eighty"}]},
      {"Data": [{"ScalarValue": "web02"}, {"ScalarValue": "2"}, {"ScalarValue": "85.0"}]},
      {"Data": [{"ScalarValue": "web03"}, {"ScalarValue": "0"}, {"NullValue": true}]},
      {"Data": [{"ScalarValue": "web04"}, {"ScalarValue": "0"}, {"ScalarValue": "12"}]}]})");
  const std::vector<std::string> args{"dry-run", dir_.file("rule.json"), dir_.file("result.json")};

  Outcome outcome = kelpctl(args);  // without --config: the rule's own thresholds
  EXPECT_EQ(outcome.status, 0) << outcome.err;
  EXPECT_EQ(outcome.out,
            "web01\t3\t97.3\tcritical\tweb01/3 97.3% (critical at 95.5)\n"
            "web02\t2\t85.0\twarning\tweb02/2 85.0% (warning at 80.0)\n"
            "web04\t0\t12.0\tnormal\tweb04/0 ok at 12.0%\n");
  EXPECT_NE(outcome.err.find("row 2 skipped: the value 'eighty' is not a number"),
            std::string::npos)
      << outcome.err;
  EXPECT_NE(outcome.err.find("row 4 skipped: "), std::string::npos);
  EXPECT_NE(outcome.err.find("2 of 5 rows skipped"), std::string::npos);

  testing::write_file(dir_.file("not-a-result.json"), R"([1, 2])");
  outcome = kelpctl({"dry-run", dir_.file("rule.json"), dir_.file("not-a-result.json")});
  EXPECT_EQ(outcome.status, 1);
  EXPECT_NE(outcome.err.find("the result has no Rows"), std::string::npos) << outcome.err;

  put("checks:mhst:web01:3", R"({"upper_warning": 90, "upper_critical": 99})");
  outcome = run(args);
  EXPECT_EQ(outcome.status, 0) << outcome.err;
  EXPECT_EQ(outcome.out.substr(0, outcome.out.find('\n')),
            "web01\t3\t97.3\twarning\tweb01/3 97.3% (warning at 90)");
}

TEST_F(KelpctlStoreTest, StatesListsTrackedObjectsWithTheirAges) {
  RedisStoreOptions options;
  options.port = server_.port();
  options.prefix = "states";
  RedisStore store(options);
  const double now = wall_clock_seconds();
  StateTracker earlier(store, [now] { return now - 125; });
  earlier.add("metricquery:cpu:web01:3", "critical",
              json{{"rc", 2}, {"rc_text", "web01/3 97.3% (critical at 95.5)"}});
  StateTracker later(store, [now] { return now - 20; });
  later.update("metricquery:cpu:web01:3", "critical");  // seen again, no change
  earlier.add("metricquery:disk:db01:/var", "normal");

  Outcome outcome = run({"states", "metricquery:cpu"});
  ASSERT_EQ(outcome.status, 0) << outcome.err;
  std::istringstream lines(outcome.out);
  std::string header, row, total;
  std::getline(lines, header);
  std::getline(lines, row);
  std::getline(lines, total);
  EXPECT_NE(header.find("OBJECT"), std::string::npos);
  std::istringstream fields(row);
  std::string id, state;
  double held = 0, idle = 0;
  fields >> id >> state >> held >> idle;
  EXPECT_EQ(id, "metricquery:cpu:web01:3");
  EXPECT_EQ(state, "critical");
  EXPECT_NEAR(held, 125, 3);
  EXPECT_NEAR(idle, 20, 3);
  EXPECT_NE(row.find("web01/3 97.3% (critical at 95.5)"), std::string::npos);
  EXPECT_EQ(total, "1 objects");

  put("states:metricquery:disk:db02:/", "not a record");
  outcome = run({"states"});
  EXPECT_EQ(outcome.status, 0) << outcome.err;
  EXPECT_NE(outcome.out.find("metricquery:disk:db01:/var"), std::string::npos);
  EXPECT_NE(outcome.out.find("metricquery:disk:db02:/"), std::string::npos);
  EXPECT_NE(outcome.out.find("cannot be read: "), std::string::npos) << outcome.out;
  EXPECT_NE(outcome.out.find("2 objects"), std::string::npos);
}

// The sink as a real process, fed by the daemon's own event client.
TEST(KelpctlSinkTest, PrintsEventsFromVerifiedClientsAndStopsOnSigint) {
  testing::TestPki pki;
  testing::TempDir dir;
  testing::SpawnOptions spawn;
  spawn.stdout_path = dir.file("out");
  spawn.stderr_path = dir.file("err");
  testing::ChildProcess sink(
      {KELPCTL_BINARY, "sink", "--port", "0", "--cert", pki.path("server.crt"), "--key",
       pki.path("server.key"), "--ca", pki.path("ca.crt")},
      spawn);
  auto wait_for_text = [&](const std::string& file, const std::string& text) {
    for (int i = 0; i < 200; ++i) {
      if (testing::read_file(file).find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  };
  ASSERT_TRUE(wait_for_text(dir.file("err"), "listening on 127.0.0.1:"));
  const std::string err = testing::read_file(dir.file("err"));
  const int port = std::stoi(err.substr(err.find("127.0.0.1:") + 10));

  VelmoraClientOptions options;
  options.host = "127.0.0.1";
  options.port = port;
  options.cert = pki.path("client.crt");
  options.key = pki.path("client.key");
  options.cacert = pki.path("ca.crt");
  {
    VelmoraClient client(options);
    client.send_event(example_event("web01", 2, "CPU high"));
    client.send_event(example_event("web02", 0, "CPU ok"));
  }
  ASSERT_TRUE(wait_for_text(dir.file("out"), "web02"));
  EXPECT_EQ(testing::read_file(dir.file("out")),
            R"({"timestamp":1700000000,"flags":1,"rc":2,"hostname":"web01","objectname":"cpu0",)"
            R"("datalen":8,"data":"CPU high"})"
            "\n"
            R"({"timestamp":1700000000,"flags":1,"rc":0,"hostname":"web02","objectname":"cpu0",)"
            R"("datalen":6,"data":"CPU ok"})"
            "\n");

  options.cert = pki.path("other-server.crt");  // from a CA the sink does not trust
  options.key = pki.path("other-server.key");
  {
    testing::StderrCapture quiet;  // the client's own complaint
    VelmoraClient stranger(options);
    stranger.send_event(example_event("intruder", 2, "let me in"));
  }
  EXPECT_TRUE(wait_for_text(dir.file("err"), "refused 127.0.0.1:"));
  EXPECT_EQ(testing::read_file(dir.file("out")).find("intruder"), std::string::npos);

  sink.send_signal(SIGINT);
  EXPECT_EQ(sink.wait_for(std::chrono::seconds(5)), 0);
}

}  // namespace
}  // namespace kelpwarden
