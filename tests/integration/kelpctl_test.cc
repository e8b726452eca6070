/*
 * Drives the kelpctl commands through run_kelpctl with in-memory streams and checks exit status,
 * standard output and the error stream. Tests of offline commands need temporary files at most,
 * while those that read the stores share a fixture with a real redis-server, where rules and
 * tracked states are planted before the command runs. The sink is the exception: it is started as
 * a child process and fed over the network, because it has to listen and react to a signal. Tests
 * of ages plant states through trackers with a shifted clock, so that a record can be minutes old
 * without waiting. Within a store test the steps build on each other, and counts further down
 * depend on what earlier steps left in the store.
 */
#include "ctl/kelpctl.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <signal.h>
#include <regex>

#include <chrono>
#include <set>
#include <sstream>
#include <thread>

#include "alerting/velmora_client.h"
#include "alerting/velmora_event.h"
#include "coord/membership.h"
#include "ctl/ctl_config.h"
#include "ctl/terminal_output.h"
#include "rules/row_evaluation.h"
#include "state/state_tracker.h"
#include "store/redis_store.h"
#include "support/process.h"
#include "support/redis_server.h"
#include "support/tls_fixture.h"

namespace kelpwarden {
namespace {

using nlohmann::json;

// What one command run left behind. The status is the value run_kelpctl returned, so a failing
// command can be examined without ending the test process.
struct Outcome {
  int status;
  std::string out;
  std::string err;
};

// Runs a command inside the test process. The input text takes the place of standard input, and
// both output streams are collected apart, so a test can tell on which of them a message appeared.
// The strings are copied out after the command has returned, when its output is complete.
Outcome kelpctl(const std::vector<std::string>& args, const std::string& input = "") {
  std::istringstream in(input);
  std::ostringstream out;
  std::ostringstream err;
  const int status = run_kelpctl(args, {in, out, err});
  return {status, out.str(), err.str()};
}

// The size is passed along with the pointer because a packet is binary: built from the pointer
// alone, the string would end at the first zero byte.
std::string packet_bytes(const VelmoraEvent& event) {
  const VelmoraPacket packet = event.serialize();
  return std::string(reinterpret_cast<const char*>(packet.data()), packet.size());
}

// The clock is a lambda with a fixed answer, so the packet's timestamp is 1700000000 on each run
// and the decoded output can be compared as a whole string. Flags and object are fixed too; only
// host, rc and text vary.
VelmoraEvent example_event(const std::string& host, std::int64_t rc, const std::string& text) {
  VelmoraEventOptions options;
  options.flags = 1;
  options.rc = rc;
  options.hostname = host;
  options.object = "cpu0";
  options.data = text;
  return VelmoraEvent(options, [] { return 1'700'000'000.0; });
}

// Goes through command lines as a table, then checks a few outputs that need more than one
// comparison. An empty out or err in a row means that the stream is not looked at, not that it has
// to be empty.
TEST(KelpctlTest, CommandLines) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;  // expected on standard output, when not empty
    std::string err;  // a piece of the error stream, when not empty
  };
  // Status 2 stands for a command line that is wrong in itself, such as a missing argument, an
  // unknown option or a port out of range; status 1 for a well-formed command that could not do
  // its work, such as a file that is not there. In the fill rows, 97.25 prints as 97.2 because it
  // is exactly representable in binary and the tie goes to the even digit, and doubled braces come
  // out as single ones.
  const Case cases[] = {
      {{}, 2, "", "usage: kelpctl COMMAND"},
      {{"--help"}, 0, "", ""},
      {{"frobnicate"}, 2, "", "unknown command 'frobnicate'\nrun 'kelpctl --help'"},
      {{"lnit"}, 2, "", "kelpctl: unknown command 'lnit' (did you mean lint?)\n"},
      {{"check-config", "--config", "a.conf", "b.conf"},
       2,
       "",
       "either as --config FILE or as FILE"},
      {{"check-config", "--config", "/nonexistent/kelpwarden.conf"}, 1, "", ""},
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
    // Standard output is compared whole, line feed included, so a stray extra line fails the row.
    if (!c.out.empty()) {
      EXPECT_EQ(outcome.out, c.out);
    }
    // The error stream is searched for a piece only, which leaves the wording around it free to
    // change.
    if (!c.err.empty()) {
      EXPECT_NE(outcome.err.find(c.err), std::string::npos) << outcome.err;
    }
  }
  // The table checks only the status of --help; this shows that the text itself goes to standard
  // output, where it can be piped to a pager.
  EXPECT_NE(kelpctl({"--help"}).out.find("kelpctl sink --cert F"), std::string::npos);
  // check-config reads --config like every other command.
  testing::TempDir dir;
  // Two stores with a prefix each are enough for zero errors: the sections left out here, such as
  // metrics, are reported as warnings and do not count.
  testing::write_file(dir.file("k.conf"), R"({"check_store": {"host": "127.0.0.1", "prefix": "s"},
                                             "state_store": {"host": "127.0.0.1", "prefix": "t"}})");
  const Outcome checked = kelpctl({"check-config", "--config", dir.file("k.conf")});
  EXPECT_NE(checked.out.find(dir.file("k.conf") + ": 0 errors"), std::string::npos) << checked.out;
  // An unknown command is answered in a line or two, not with the whole usage.
  EXPECT_EQ(kelpctl({"lnit"}).err.find("commands:"), std::string::npos);
  // Each command explains itself, and the tool says which build it is.
  const Outcome help = kelpctl({"states", "--help"});
  EXPECT_EQ(help.status, 0);
  // Searching backwards from position 0 can match only at position 0, so this asks whether the
  // text begins with the usage line.
  EXPECT_EQ(help.out.rfind("usage: kelpctl states", 0), 0u) << help.out;
  // regex_match has to cover the whole output, so the pattern also requires that nothing but this
  // one line with its line feed is printed.
  EXPECT_TRUE(std::regex_match(kelpctl({"--version"}).out,
                               std::regex(R"(kelpctl \d+\.\d+\.\d+ \(git [0-9a-z]+\)\n)")))
      << kelpctl({"--version"}).out;
}

// Checks the order in which the places for a configuration are tried. The environment and the file
// system are handed in as lambdas, so the result does not depend on what is set or installed on
// the machine that runs the test.
TEST(KelpctlTest, TheConfigurationIsFoundWhereAnInstalledPackageKeepsIt) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    const char* env;  // KELPWARDEN_CONFIG, or null
    std::set<std::string> existing;
    std::string path;
    std::string source;
    // How many paths were looked at in vain. It is filled only when nothing was found: the case
    // that settles for the package's file still expects 0, although the current folder had none,
    // and the last case expects 2.
    std::size_t tried;
  };
  const std::string etc = kPackageConfigFile;
  // The upper rows leave the lower places available too, so that precedence decides and not
  // absence. Neither mine.conf nor env.conf is in its row's set of existing files, yet both are
  // chosen: a file that was named explicitly has to be kept even when it is missing, instead of
  // falling through to another configuration.
  const std::vector<Case> cases{
      {"--config wins",
       {"--config", "mine.conf"},
       "env.conf",
       {"kelpwarden.conf", etc},
       "mine.conf",
       "",
       0},
      {"then the variable",
       {},
       "env.conf",
       {"kelpwarden.conf", etc},
       "env.conf",
       "KELPWARDEN_CONFIG",
       0},
      {"an empty variable counts as unset", {}, "", {"kelpwarden.conf"}, "kelpwarden.conf", "", 0},
      {"then the current folder", {}, nullptr, {"kelpwarden.conf", etc}, "kelpwarden.conf", "", 0},
      {"then the package's", {}, nullptr, {etc}, etc, "the package's configuration", 0},
      {"none at all", {}, nullptr, {}, "kelpwarden.conf", "", 2},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    const CtlArgs args = parse_ctl_args(test.args, {"config"});
    const CtlConfigChoice choice = choose_ctl_config(
        args,
        [&](const char* name) {
          // A null answer means unset, which the table tells apart from the empty string. Any
          // other variable name reads as unset as well.
          return std::string(name) == "KELPWARDEN_CONFIG" ? test.env : nullptr;
        },
        [&](const std::string& path) { return test.existing.count(path) > 0; });
    EXPECT_EQ(choice.path, test.path);
    EXPECT_EQ(choice.source, test.source);
    EXPECT_EQ(choice.tried.size(), test.tried);
  }
}

// Scripts read the offline commands' findings as JSON; each carries what the text says.
TEST(KelpctlTest, OfflineCommandsSpeakJsonToScripts) {
  // The examples come from the source tree, so the numbers and texts expected below follow those
  // files: a change to the example rule, its test or its result has to be carried over here.
  const std::string examples = std::string(KELPWARDEN_SOURCE_DIR) + "/deploy/examples/";
  testing::TempDir dir;
  json broken = json::parse(testing::read_file(examples + "cpu-rule.json"));
  // A key the rule format does not know. The rest of the record stays valid, so the finding about
  // this key is what makes the record fail.
  broken["metricquery:cpu"]["recoverys"] = "after_alert";
  // The copy gets another key name, so that both files can be linted in one run and their records
  // told apart and sorted.
  testing::write_file(dir.file("broken.json"),
                      json{{"metricquery:other", broken["metricquery:cpu"]}}.dump());

  // One good and one bad file in a single run: the status is 1 for the run as a whole, while the
  // ok flag of each record says which one is at fault.
  Outcome outcome =
      kelpctl({"lint", "--json", examples + "cpu-rule.json", dir.file("broken.json")});
  EXPECT_EQ(outcome.status, 1);
  json parsed = json::parse(outcome.out);
  EXPECT_EQ(parsed["ok"], false);
  // An assertion that stops the test, because the lines below index into the array and need both
  // records to be there.
  ASSERT_EQ(parsed["records"].size(), 2u) << outcome.out;
  // Sorted by key name: metricquery:cpu, then metricquery:other.
  EXPECT_EQ(parsed["records"][1]["file"], dir.file("broken.json"));
  EXPECT_EQ(parsed["records"][1]["ok"], false);
  EXPECT_EQ(parsed["records"][0]["ok"], true);
  // The finding is looked for among all of the record's findings, so further notes or another
  // order do not break the test.
  bool named = false;
  for (const json& finding : parsed["records"][1]["findings"]) {
    named |= finding["kind"] == "problem" &&
             finding["text"].get<std::string>().find("recoverys") != std::string::npos;
  }
  EXPECT_TRUE(named) << outcome.out;

  outcome = kelpctl({"test", "--json", examples + "cpu.test.json"});
  EXPECT_EQ(outcome.status, 0) << outcome.out;
  parsed = json::parse(outcome.out);
  EXPECT_EQ(parsed["failed"], 0);
  EXPECT_EQ(parsed["tests"][0]["passed"], true);
  EXPECT_EQ(parsed["tests"][0]["steps"][0]["sent"][0]["host"], "web01");

  // The same command without --json prints tab-separated lines; here each row is an object with
  // its state and its filled message.
  outcome =
      kelpctl({"dry-run", "--json", examples + "cpu-rule.json", examples + "cpu-result.json"});
  EXPECT_EQ(outcome.status, 0) << outcome.err;
  parsed = json::parse(outcome.out);
  ASSERT_EQ(parsed["rows"].size(), 4u) << outcome.out;
  EXPECT_EQ(parsed["rows"][0]["state"], "critical");
  EXPECT_EQ(parsed["rows"][0]["text"], "CPU usage on web01/0 is 97.2% (critical at 95.5)");

  // The check store has no prefix, which is the one error here. The sections missing besides are
  // warnings, so the error count stays at 1, and the error has to come first in the list.
  testing::write_file(dir.file("k.conf"), R"({"check_store": {"host": "127.0.0.1"},
                                             "state_store": {"host": "127.0.0.1", "prefix": "t"}})");
  outcome = kelpctl({"check-config", "--json", dir.file("k.conf")});
  EXPECT_EQ(outcome.status, 1);
  parsed = json::parse(outcome.out);
  EXPECT_EQ(parsed["errors"], 1);
  EXPECT_EQ(parsed["findings"][0]["severity"], "error");
  EXPECT_NE(parsed["findings"][0]["text"].get<std::string>().find("prefix"), std::string::npos);
}

TEST(KelpctlTest, DecodePrintsEachPacketAndRefusesATornTail) {
  // The second packet tests long fields: a host of 64 characters, and a text of 100 letters
  // followed by the euro sign, which takes three bytes in UTF-8.
  const std::string two =
      packet_bytes(example_event("web01", 2, "CPU high")) +
      packet_bytes(example_event(std::string(64, 'h'), 0, std::string(100, 'x') + "\xe2\x82\xac"));
  Outcome outcome = kelpctl({"decode"}, two);
  EXPECT_EQ(outcome.status, 0) << outcome.err;
  // Compared as a whole, so the order of the keys and the one-object-per-line form are fixed too.
  // The datalen of 101 counts characters, 100 letters and one euro sign, while the text takes 103
  // bytes.
  EXPECT_EQ(outcome.out,
            R"({"timestamp":1700000000,"flags":1,"rc":2,"hostname":"web01","objectname":"cpu0",)"
            R"("datalen":8,"data":"CPU high"})"
            "\n"
            R"({"timestamp":1700000000,"flags":1,"rc":0,"hostname":")" +
                std::string(64, 'h') + R"(","objectname":"cpu0","datalen":101,"data":")" +
                std::string(100, 'x') + "\xe2\x82\xac" + "\"}\n");

  // The argument "-" reads standard input like no argument at all. Ten extra bytes cannot form a
  // packet, so the run fails, but only after the whole packets before them were printed.
  outcome = kelpctl({"decode", "-"}, two + std::string(10, '\0'));
  EXPECT_EQ(outcome.status, 1);
  EXPECT_NE(outcome.err.find("10 bytes at the end are not a whole packet"), std::string::npos);
  // Two line feeds mean two printed packets: the remainder must not cost the reader what could be
  // decoded, nor add a line of its own.
  EXPECT_EQ(std::count(outcome.out.begin(), outcome.out.end(), '\n'), 2);

  EXPECT_EQ(kelpctl({"decode", "/nonexistent/packets"}).status, 1);

  // The time field is unsigned: a packet from a peer with the top bit set shows as it was sent.
  std::string far = packet_bytes(example_event("web01", 2, "later"));
  // The eight bytes from offset 8 hold the time. All bits set give 2^64 - 1, printed as
  // 18446744073709551615; read as a signed number the same bytes would show as -1.
  for (int i = 8; i < 16; ++i) far[i] = '\xff';
  outcome = kelpctl({"decode"}, far);
  EXPECT_EQ(outcome.status, 0);
  EXPECT_EQ(outcome.out.rfind(R"({"timestamp":18446744073709551615,)", 0), 0u) << outcome.out;
}

// The commands that read the daemon's stores, against a real redis-server.
class KelpctlStoreTest : public ::testing::Test {
 protected:
  // Both stores are the same server and differ only in their prefix, so a rule lies under
  // "checks:" and a tracked state under "states:". The port is not in the file because the
  // server's port is known only at run time; run() passes it as an option.
  void SetUp() override {
    testing::write_file(config_path_, R"({"check_store": {"host": "127.0.0.1", "prefix": "checks"},
                                          "state_store": {"host": "127.0.0.1", "prefix": "states"}})");
  }

  // Writes the key as given, prefix included, and without any check of the value, which is how the
  // tests plant records that are broken on purpose.
  void put(const std::string& key, const std::string& value) {
    server_.command({"SET", key, value});
  }

  // Runs a command against the fixture's stores. The arguments are taken by value because the
  // options for configuration and port are appended to them. A test that wants a command to work
  // without the stores calls kelpctl() directly.
  Outcome run(std::vector<std::string> args) {
    args.insert(args.end(),
                {"--config", config_path_, "--redis-port", std::to_string(server_.port())});
    return kelpctl(args);
  }

  // The valid rule that the store tests start from: above 80 is a warning, above 95.5 critical,
  // with an alert window D of 120 s. Each call parses a new object, so a test can spoil its copy
  // freely. The raw string needs its own delimiter because the query contains a closing
  // parenthesis followed by a quote, which would end a plain one.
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
  // Has to stay above config_path_: members are initialised in the order of their declaration, and
  // the path is built from this folder.
  testing::TempDir dir_;
  std::string config_path_ = dir_.file("kelpwarden.conf");
};

// Plants one healthy rule beside records with one kind of trouble each, then checks how lint words
// every one of them and what it counts. Problems turn a record to FAIL and the status to 1; notes
// alone leave it ok.
TEST_F(KelpctlStoreTest, LintReportsWhatTheDaemonWouldSkip) {
  put("checks:metricquery:cpu", cpu_rule().dump());
  // Without its fields a rule cannot say which column holds the host or the value, so lint has to
  // name the missing key.
  json no_fields = cpu_rule();
  no_fields.erase("fields");
  put("checks:metricquery:broken", no_fields.dump());
  put("checks:metricquery:garbage", "not json");
  // Three oddities in one record: it is disabled, its two thresholds are equal at 95.5, and a
  // message uses a name that nothing fills. The first two are notes; the message is what makes the
  // record FAIL.
  json quirky = cpu_rule();
  quirky["enabled"] = 0;
  quirky["warning"] = 95.5;
  quirky["messages"]["critical"] = "{nothing}";
  put("checks:metricquery:quirky", quirky.dump());
  // For an "above" rule the warning must come before the critical level. 99 against 95.5 is the
  // wrong way round, so no value could be a warning without being critical first.
  json reversed = cpu_rule();
  reversed["warning"] = 99;
  put("checks:metricquery:reversed", reversed.dump());
  json typo = cpu_rule();
  typo["alert_threshold"] = "abvoe";
  put("checks:metricquery:typo", typo.dump());
  // The query yields usage_pct while the rule reads usage. The name is contained in the longer
  // one, so lint has to compare whole names to notice. It remains a note, and the record still
  // counts as ok.
  json misnamed = cpu_rule();
  misnamed["query"] = "SELECT hostname, cpu, avg(x) AS usage_pct FROM t";
  put("checks:metricquery:misnamed", misnamed.dump());
  // Thresholds for single objects, keyed by host and object. The first is in order, the second
  // holds text instead of a number, and the third is reversed: with lower limits a falling value
  // should meet the warning first, so 5 must not lie below the critical 10.
  put("checks:mhst:web01:3", R"({"upper_warning": 90, "upper_critical": 99})");
  put("checks:mhst:web02:1", R"({"upper_warning": "ninety", "upper_critical": 99})");
  put("checks:mhst:web03:1", R"({"lower_warning": 5, "lower_critical": 10})");

  Outcome outcome = run({"lint"});
  EXPECT_EQ(outcome.status, 1) << outcome.err;
  const std::string& out = outcome.out;
  // Pieces of the report, each searched for on its own, so the order of the records is not tested.
  // The last line counts two different things: the 7 rules are the metricquery records, while the
  // 7 records with problems are five of those and two mhst ones.
  for (const char* expected : {
           "ok   metricquery:cpu\n",
           "FAIL metricquery:broken\n     problem: the rule has no field 'fields'",
           "FAIL metricquery:garbage\n     problem: ",
           "FAIL metricquery:quirky\n     note: disabled: 'enabled' is 0\n"
           "     note: the warning and critical thresholds are equal",
           "problem: the 'critical' message cannot be filled and would be sent as written",
           "FAIL metricquery:reversed\n     problem: the warning threshold 99.0 is above the "
           "critical one 95.5 for \"above\"",
           "FAIL metricquery:typo\n     problem: 'alert_threshold' is \"abvoe\", neither",
           "ok   mhst:web01:3\n",
           "FAIL mhst:web02:1\n     problem: 'upper_warning' is not a number",
           "FAIL mhst:web03:1\n     problem: 'lower_warning' 5.0 is below 'lower_critical' 10.0",
           "ok   metricquery:misnamed\n     note: the query never names the column usage "
           "(fields.value)",
           "7 rules checked, 7 records with problems\n",
       }) {
    EXPECT_NE(out.find(expected), std::string::npos) << expected << "\n---\n" << out;
  }

  // Removes the records that failed. What stays are the healthy rule, the good override and the
  // rule with only a note, so status 0 below also shows that a note does not fail the run.
  server_.command({"DEL", "checks:metricquery:broken", "checks:metricquery:garbage",
                   "checks:metricquery:reversed", "checks:metricquery:typo",
                   "checks:metricquery:quirky", "checks:mhst:web02:1", "checks:mhst:web03:1"});
  outcome = run({"lint"});
  EXPECT_EQ(outcome.status, 0) << outcome.out;
}

// The server is stopped before the command runs, so its port no longer answers. The failure has to
// come back as status 1 with a message that carries the command's name, not as an exception out of
// run_kelpctl.
TEST_F(KelpctlStoreTest, LintWithoutARedisServerFailsClearly) {
  server_.stop();
  const Outcome outcome = run({"lint"});
  EXPECT_EQ(outcome.status, 1);
  EXPECT_NE(outcome.err.find("kelpctl lint: "), std::string::npos);
}

// Feeds a saved query result to a rule and checks each row's state and message: first with the
// rule's own thresholds, then with results and rule files that do not fit, and last with an
// override from the check store.
TEST_F(KelpctlStoreTest, DryRunClassifiesEveryReadableRowWithOverrides) {
  testing::write_file(dir_.file("rule.json"), json{{"metricquery:cpu", cpu_rule()}}.dump());
  // Rows 2 and 4 cannot be judged: one value is a word, the other null. The remaining values fall
  // on each side of the limits: 97.3 is critical, 85.0 a warning and 12 normal.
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
  // Only the readable rows appear on standard output, tab-separated for scripts; the skipped ones
  // are explained on the error stream. Skipping alone does not change the status.
  EXPECT_EQ(outcome.out,
            "web01\t3\t97.3\tcritical\tweb01/3 97.3% (critical at 95.5)\n"
            "web02\t2\t85.0\twarning\tweb02/2 85.0% (warning at 80.0)\n"
            "web04\t0\t12.0\tnormal\tweb04/0 ok at 12.0%\n");
  EXPECT_NE(outcome.err.find("row 2 skipped: the value 'eighty' is not a number"),
            std::string::npos)
      << outcome.err;
  // Rows are counted from 1 but cells from 0, so cell 2 of row 4 is its third one, the value. The
  // row is quoted as compact JSON to let the reader find it in the result.
  EXPECT_NE(outcome.err.find("row 4 skipped: the cell 2 for 'value' holds no ScalarValue: "
                             R"({"Data":[{"ScalarValue":"web03"},{"ScalarValue":"0"},)"
                             R"({"NullValue":true}]})"),
            std::string::npos)
      << outcome.err;
  // The summary counts both skipped rows against the full five, so that a result that is mostly
  // unreadable does not pass for a quiet one.
  EXPECT_NE(outcome.err.find("2 of 5 rows skipped"), std::string::npos);

  // A result without the rule's value column: the column is named.
  testing::write_file(dir_.file("other-columns.json"), R"({
    "ColumnInfo": [{"Name": "hostname"}, {"Name": "cpu"}, {"Name": "usage_pct"}],
    "Rows": [{"Data": [{"ScalarValue": "web01"}, {"ScalarValue": "3"}, {"ScalarValue": "1"}]}]})");
  outcome = kelpctl({"dry-run", dir_.file("rule.json"), dir_.file("other-columns.json")});
  EXPECT_NE(outcome.err.find("row 1 skipped: the result has no column usage (the rule's "
                             "fields.value)"),
            std::string::npos)
      << outcome.err;

  // Valid JSON of the wrong shape: it parses, so the refusal has to come from the check for Rows
  // and not from the parser.
  testing::write_file(dir_.file("not-a-result.json"), R"([1, 2])");
  outcome = kelpctl({"dry-run", dir_.file("rule.json"), dir_.file("not-a-result.json")});
  EXPECT_EQ(outcome.status, 1);
  EXPECT_NE(outcome.err.find("the result has no Rows"), std::string::npos) << outcome.err;

  // A rule file holds the rule under its key name; a bare record is refused with the form it needs.
  testing::write_file(dir_.file("bare.json"), cpu_rule().dump());
  outcome = kelpctl({"dry-run", dir_.file("bare.json"), dir_.file("result.json")});
  EXPECT_EQ(outcome.status, 1);
  EXPECT_NE(outcome.err.find("holds a bare rule record; a rule file holds key names and their "
                             "records: {\"metricquery:NAME\": {"),
            std::string::npos)
      << outcome.err;

  // With the override, 97.3 lies between 90 and 99, so web01/3 drops from critical to a warning.
  // The change shows only through run(), whose --config gives the command a check store to read
  // overrides from.
  put("checks:mhst:web01:3", R"({"upper_warning": 90, "upper_critical": 99})");
  outcome = run(args);
  EXPECT_EQ(outcome.status, 0) << outcome.err;
  // Only the first line is compared, because it is the one row the override applies to.
  EXPECT_EQ(outcome.out.substr(0, outcome.out.find('\n')),
            "web01\t3\t97.3\twarning\tweb01/3 97.3% (warning at 90)");
}

// A problem whose value is normal again but held by recovery_after_secs is "recovering" in the
// listing and in why, which says when the state ends; one of an announced problem past its window
// under repeat_secs says when the next reminder is due.
TEST_F(KelpctlStoreTest, StatesAndWhyTellDipsHeldAndRemindersDue) {
  json rule = cpu_rule();  // alert_duration_secs 120
  rule["recovery_after_secs"] = 300;
  rule["repeat_secs"] = 600;
  put("checks:metricquery:cpu", rule.dump());
  // The port and prefix must be those the command will use, otherwise the tracker would write
  // states the command does not find.
  RedisStoreOptions options;
  options.port = server_.port();
  options.prefix = "states";
  RedisStore store(options);
  // The clock is read once and the value shared, so the ages planted below are exact relative to
  // each other.
  const double now = wall_clock_seconds();
  // The tracker believes it is 400 s ago, so the states it adds have already been held for that
  // long when the command looks at them.
  StateTracker tracker(store, [now] { return now - 400; });
  tracker.add("metricquery:cpu:web01:3", "critical",
              json{{"alert_hostname", "web01"}, {"alert_object", "3"}, {"rc_text", "hot"}});
  // Sets by hand what a running daemon would have recorded: the value has been normal for 30 s of
  // the 300 the rule asks for. That leaves the 270 s expected below.
  tracker.set_fields("metricquery:cpu:web01:3", {{"normal_since", now - 30}, {"announced", true}});
  tracker.add("metricquery:cpu:web02:3", "critical",
              json{{"alert_hostname", "web02"}, {"alert_object", "3"}, {"rc_text", "hot"}});
  // Announced and without normal_since, so this one is no dip. At an age of 400 s it is past 2D =
  // 240 s, hence the phase "quiet" in the listing while why tells of the reminder.
  tracker.set_fields("metricquery:cpu:web02:3", {{"announced", true}});

  Outcome outcome = run({"states", "--json", "cpu"});
  ASSERT_EQ(outcome.status, 0) << outcome.err;
  const json listed = json::parse(outcome.out);
  // The listing is sorted, so index 0 is web01 and index 1 is web02.
  ASSERT_EQ(listed.size(), 2u) << outcome.out;
  EXPECT_EQ(listed[0]["phase"], "recovering") << outcome.out;
  EXPECT_EQ(listed[1]["phase"], "quiet") << outcome.out;

  outcome = run({"why", "cpu", "web01", "3"});
  ASSERT_EQ(outcome.status, 0) << outcome.err;
  EXPECT_NE(outcome.out.find("recovering: normal since"), std::string::npos) << outcome.out;
  // The remaining time is 300 - 30 = 270 s: the dip is measured from normal_since, not from the
  // start of the critical state.
  EXPECT_NE(outcome.out.find("(in 270 s)"), std::string::npos) << outcome.out;
  outcome = run({"why", "cpu", "web02", "3"});
  ASSERT_EQ(outcome.status, 0) << outcome.err;
  // Held 400 s, 2D is 240 s: the first reminder at 840 s of age, in 440 s.
  EXPECT_NE(outcome.out.find("reminding: the next reminder"), std::string::npos) << outcome.out;
  EXPECT_NE(outcome.out.find("(in 440 s)"), std::string::npos) << outcome.out;
}

// Plants states of different ages and checks the table, the JSON form, the filters, unreadable
// records and the limit. The parts run on one store: records added halfway raise the object count
// from 4 to 6 for the later listings.
TEST_F(KelpctlStoreTest, StatesListsTrackedObjectsSortedWithTheirAlertPhase) {
  put("checks:metricquery:cpu", cpu_rule().dump());  // alert_duration_secs 120
  RedisStoreOptions options;
  options.port = server_.port();
  options.prefix = "states";
  RedisStore store(options);
  const double now = wall_clock_seconds();
  auto data = [](const std::string& host, const std::string& object, const std::string& text) {
    return json{{"alert_hostname", host}, {"alert_object", object}, {"rc_text", text}};
  };
  // Several trackers write to one store, each with its own frozen clock. That is how one record
  // can have changed 125 s ago and been seen 20 s ago.
  StateTracker earlier(store, [now] { return now - 125; });
  earlier.add("metricquery:cpu:web02:0", "warning", data("web02", "0", "web02/0 85.0%"));
  earlier.add("metricquery:cpu:web01:3", "critical",
              data("web01", "3", "web01/3 97.3% (critical at 95.5)"));
  // Updating with the same state refreshes the time of the last sighting but not that of the last
  // change, so these two objects show 125 s held and 20 s idle.
  StateTracker later(store, [now] { return now - 20; });
  later.update("metricquery:cpu:web01:3", "critical");  // seen again, no change
  later.update("metricquery:cpu:web02:0", "warning");
  StateTracker recent(store, [now] { return now - 10; });
  recent.add("metricquery:cpu:web01:1", "warning", data("web01", "1", "web01/1 81.0%"));
  StateTracker long_ago(store, [now] { return now - 600; });
  long_ago.add("metricquery:cpu:web00:0", "critical", data("web00", "0", "stuck"));
  // A state of another rule. It must stay out of the listing for "cpu" and turn up when all rules
  // are listed.
  earlier.add("metricquery:disk:db01:/var", "normal", data("db01", "/var", "fine"));

  // "cpu" is short for the rule metricquery:cpu.
  Outcome outcome = run({"states", "cpu"});
  ASSERT_EQ(outcome.status, 0) << outcome.err;
  std::istringstream lines(outcome.out);
  std::string header;
  std::getline(lines, header);
  EXPECT_EQ(header.rfind("RULE", 0), 0u) << header;
  EXPECT_NE(header.find("PHASE"), std::string::npos);
  struct Row {
    std::string host, object, state, phase;
    double held, idle;
  };
  // The phases follow from D = 120 s: 10 s is too young and pending, 125 s lies between D and 2D
  // and is alerting, 600 s is past 240 s and quiet. The rows stand in the order the listing has to
  // use, by host and then by object.
  const Row expected[] = {{"web00", "0", "critical", "quiet", 600, 600},
                          {"web01", "1", "warning", "pending", 10, 10},
                          {"web01", "3", "critical", "alerting", 125, 20},
                          {"web02", "0", "warning", "alerting", 125, 20}};
  for (const Row& want : expected) {
    SCOPED_TRACE(want.host + "/" + want.object);
    std::string line;
    ASSERT_TRUE(std::getline(lines, line)) << outcome.out;
    std::istringstream fields(line);
    // The braces set held and idle to zero, so a line that cannot be read fails the comparisons
    // with a defined value.
    Row got{};
    std::string rule;
    // Splitting at blanks works here because none of the planted names contains one. The text
    // column follows last and is left unread.
    fields >> rule >> got.host >> got.object >> got.state >> got.phase >> got.held >> got.idle;
    EXPECT_EQ(rule, "metricquery:cpu");
    EXPECT_EQ(got.host, want.host);
    EXPECT_EQ(got.object, want.object);
    EXPECT_EQ(got.state, want.state);
    EXPECT_EQ(got.phase, want.phase);
    // The command takes its own time later than the planted one, so the ages may be slightly
    // larger; 3 s leaves room for a slow machine.
    EXPECT_NEAR(got.held, want.held, 3);
    EXPECT_NEAR(got.idle, want.idle, 3);
  }
  // The line straight after the four expected rows has to be the total, which also shows that no
  // fifth row was printed.
  std::string total;
  std::getline(lines, total);
  EXPECT_EQ(total, "4 objects");
  EXPECT_NE(outcome.out.find("web01/3 97.3% (critical at 95.5)"), std::string::npos);

  // Without a rule name the state filter goes over all rules: web00 and web01 are critical, the
  // warnings and the disk object drop out.
  outcome = run({"states", "--json", "--state", "critical"});
  ASSERT_EQ(outcome.status, 0) << outcome.err;
  const json listed = json::parse(outcome.out);
  ASSERT_EQ(listed.size(), 2u) << outcome.out;
  EXPECT_EQ(listed[0]["id"], "metricquery:cpu:web00:0");
  EXPECT_EQ(listed[1]["id"], "metricquery:cpu:web01:3");
  EXPECT_EQ(listed[1]["rule"], "metricquery:cpu");
  EXPECT_EQ(listed[1]["host"], "web01");
  EXPECT_EQ(listed[1]["object"], "3");
  EXPECT_EQ(listed[1]["phase"], "alerting");
  EXPECT_EQ(listed[1]["text"], "web01/3 97.3% (critical at 95.5)");
  EXPECT_NEAR(listed[1]["for_secs"].get<double>(), 125, 3);

  // Every rule; a record that cannot be read is named, not fatal; a rule the check store no longer
  // has shows its phase as unknown.
  put("states:metricquery:disk:db02:/", "not a record");
  put("states:metricquery:gone:h:o", json{{"id", "metricquery:gone:h:o"},
                                          {"track_start", now},
                                          {"last_change", now},
                                          {"last_touched", now},
                                          {"state", "warning"},
                                          {"data", data("h", "o", "t")}}
                                         .dump());
  outcome = run({"states"});
  EXPECT_EQ(outcome.status, 0) << outcome.err;
  EXPECT_NE(outcome.out.find("metricquery:disk db01"), std::string::npos) << outcome.out;
  EXPECT_NE(outcome.out.find("metricquery:disk:db02:/ cannot be read: "), std::string::npos);
  // The question mark is the phase: without the rule its alert_duration_secs is unknown, so the
  // age of 0 s cannot be placed in any window.
  EXPECT_TRUE(std::regex_search(outcome.out, std::regex(R"(metricquery:gone +h +o +warning +\? )")))
      << outcome.out;
  // Four objects of cpu, the readable disk one and the one whose rule is gone. The unreadable
  // record is named in the output but not counted.
  EXPECT_NE(outcome.out.find("6 objects"), std::string::npos);

  // A word that is no state is a mistake on the command line, hence status 2 and not an empty
  // listing.
  EXPECT_EQ(run({"states", "--state", "bad"}).status, 2);
  // A listing reads a bounded number of states and says when it left some unread.
  outcome = run({"states", "--limit", "2"});
  EXPECT_EQ(outcome.status, 0) << outcome.err;
  // Two records read: two objects, or one beside the record that cannot be read.
  EXPECT_TRUE(std::regex_search(outcome.out, std::regex("\n[12] objects\n"))) << outcome.out;
  EXPECT_NE(outcome.err.find("only the first 2 tracked states were read"), std::string::npos)
      << outcome.err;
  // Zero lifts the limit: all six objects are back, and so the note about unread states must be
  // gone. A negative limit is refused as a usage error.
  outcome = run({"states", "--limit", "0"});
  EXPECT_NE(outcome.out.find("6 objects"), std::string::npos) << outcome.out;
  EXPECT_EQ(outcome.err.find("were read"), std::string::npos) << outcome.err;
  EXPECT_EQ(run({"states", "--limit", "-1"}).status, 2);
  // A rule with no state yet lists nothing; a name that is no rule says so.
  put("checks:metricquery:quiet", cpu_rule().dump());
  outcome = run({"states", "quiet"});
  EXPECT_EQ(outcome.status, 0) << outcome.err;
  EXPECT_NE(outcome.out.find("0 objects"), std::string::npos) << outcome.out;
  // The short name is completed to metricquery:nosuchrule before the lookup, and the message shows
  // the full form, so the user sees which key was searched.
  outcome = run({"states", "nosuchrule"});
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(outcome.err, "kelpctl states: no rule metricquery:nosuchrule exists\n");
}

// Follows silences through their life in one store: added, shown on the states, extended, refused,
// recurring, pending and expired. Each detour deletes the silence it made, since the list sizes
// checked afterwards count on the first one alone.
TEST_F(KelpctlStoreTest, SilencesAreAddedListedShownOnStatesAndExpired) {
  put("checks:metricquery:cpu", cpu_rule().dump());
  RedisStoreOptions options;
  options.port = server_.port();
  options.prefix = "states";
  RedisStore states(options);
  // No clock is given here, so the states are fresh. With D = 120 s the critical ones that no
  // silence covers are still pending.
  StateTracker tracker(states);
  for (const char* host : {"web01", "web02", "db01"}) {
    tracker.add(std::string("metricquery:cpu:") + host + ":0", "critical",
                json{{"alert_hostname", host}, {"alert_object", "0"}, {"rc_text", "hot"}});
  }
  // A normal object under the silence: nothing of it is held back.
  tracker.add("metricquery:cpu:web03:0", "normal",
              json{{"alert_hostname", "web03"}, {"alert_object", "0"}, {"rc_text", "fine"}});

  Outcome added = run({"silence", "add", "--rule", "cpu", "--host", "web*", "--for", "2h",
                       "--comment", "kernel update", "--author", "ops"});
  ASSERT_EQ(added.status, 0) << added.err;
  // The first line of the output is the bare id, which lets a script pass it on to extend or
  // expire.
  const std::string id = added.out.substr(0, added.out.find('\n'));
  EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{12}"))) << added.out;
  // The key expires by itself a day after the silence's end.
  const long long ttl = std::stoll(server_.command({"TTL", "checks:silence:" + id}));
  // Two hours of silence and one day on top make 7200 + 86400 = 93600 s. The tolerance covers the
  // seconds between writing the key and asking for its TTL.
  EXPECT_NEAR(ttl, 2 * 3600 + 86400, 10);

  Outcome listed = run({"silence", "list", "--json"});
  ASSERT_EQ(listed.status, 0) << listed.err;
  json list = json::parse(listed.out);
  ASSERT_EQ(list.size(), 1u) << listed.out;
  EXPECT_EQ(list[0]["id"], id);
  EXPECT_EQ(list[0]["status"], "active");
  EXPECT_EQ(list[0]["author"], "ops");
  EXPECT_EQ(list[0]["comment"], "kernel update");
  // Only the matchers that were given are stored. The extra parentheses are needed because the
  // macro would otherwise split its arguments at the commas inside the braces.
  EXPECT_EQ(list[0]["matchers"], (json{{"rule", "cpu"}, {"host", "web*"}}));
  EXPECT_EQ(list[0]["objects"], 3);  // web01, web02 and web03, not db01
  EXPECT_NEAR(list[0]["ends_at"].get<double>() - list[0]["starts_at"].get<double>(), 7200, 1);

  const Outcome shown = run({"states", "--json"});
  ASSERT_EQ(shown.status, 0) << shown.err;
  for (const json& row : json::parse(shown.out)) {
    SCOPED_TRACE(row.dump());
    // web03 matches the silence but is normal, so it shows "-" and no silence; db01 does not match
    // and keeps its pending phase. Only objects with a problem that a silence holds back are
    // marked as silenced.
    const bool normal = row["host"] == "web03";
    const bool silenced = row["host"] != "db01" && !normal;
    EXPECT_EQ(row["phase"], silenced ? "silenced" : normal ? "-" : "pending");
    // The key is left out altogether on rows that are not silenced, instead of being present with
    // a null.
    EXPECT_EQ(row.contains("silence"), silenced);
    if (silenced) {
      EXPECT_EQ(row["silence"], id);
    }
  }

  // The end moves: --for counts from now.
  Outcome extended = run({"silence", "extend", id, "--for", "3h"});
  ASSERT_EQ(extended.status, 0) << extended.err;
  EXPECT_EQ(extended.out.rfind("silence " + id + " now ends ", 0), 0u) << extended.out;
  list = json::parse(run({"silence", "list", "--json"}).out);
  ASSERT_EQ(list.size(), 1u);
  // The new end is three hours from now, not three hours after the old end, which would have been
  // about five hours away.
  EXPECT_NEAR(list[0]["ends_at"].get<double>(), wall_clock_seconds() + 3 * 3600, 10);
  // An end can also be given as seconds since the epoch. 5400 s from now is earlier than the three
  // hours just set, so extend has to be able to bring an end forward as well.
  const std::string until = std::to_string(static_cast<long long>(wall_clock_seconds()) + 5400);
  ASSERT_EQ(run({"silence", "extend", id, "--until", until}).status, 0);
  list = json::parse(run({"silence", "list", "--json"}).out);
  EXPECT_NEAR(list[0]["ends_at"].get<double>(), std::stod(until), 1);
  // An id that does not exist is a failure of the work and gives 1. Giving neither --for nor
  // --until, or more than 30 days, is a usage error and gives 2.
  EXPECT_EQ(run({"silence", "extend", "nosuchid", "--for", "1h"}).status, 1);
  EXPECT_EQ(run({"silence", "extend", id}).status, 2);
  EXPECT_EQ(run({"silence", "extend", id, "--for", "31d"}).status, 2);

  // A rule matcher that matches no rule: a warning with the nearest rule, a refusal with --strict.
  // (The silences made here are removed again, so that the listings below stay as they were.)
  Outcome typo = run({"silence", "add", "--rule", "cpuu", "--for", "1h", "--comment", "x"});
  EXPECT_EQ(typo.status, 0) << typo.err;
  EXPECT_NE(typo.err.find("warning: no rule in the check store matches --rule cpuu (did you mean "
                          "cpu?)"),
            std::string::npos)
      << typo.err;
  // The silence was written in spite of the warning, so it has to be removed by its id, the first
  // line of the output.
  server_.command({"DEL", "checks:silence:" + typo.out.substr(0, typo.out.find('\n'))});
  typo = run({"silence", "add", "--rule", "cpuu", "--for", "1h", "--comment", "x", "--strict"});
  EXPECT_EQ(typo.status, 1);
  EXPECT_NE(typo.err.find("nothing written (--strict)"), std::string::npos) << typo.err;
  // Still only the first silence, counted with --all so that one in any status would show:
  // --strict refused before writing.
  EXPECT_EQ(json::parse(run({"silence", "list", "--json", "--all"}).out).size(), 1u);
  // The pattern c* matches the rule cpu, so --strict is satisfied and the error stream has to stay
  // empty.
  const Outcome glob =
      run({"silence", "add", "--rule", "c*", "--for", "1h", "--comment", "x", "--strict"});
  EXPECT_EQ(glob.status, 0) << glob.err;
  EXPECT_EQ(glob.err, "");
  server_.command({"DEL", "checks:silence:" + glob.out.substr(0, glob.out.find('\n'))});

  // A recurring window: listed between its windows too, with the next one; its usage checked.
  const Outcome weekly = run({"silence", "add", "--host", "db*", "--every", "sat,sun 22:00",
                              "--for", "4h", "--tz", "Europe/Berlin", "--comment", "backups"});
  ASSERT_EQ(weekly.status, 0) << weekly.err;
  const std::string weekly_id = weekly.out.substr(0, weekly.out.find('\n'));
  json recurring;
  // Two silences are in the list at this point, so the recurring one is picked by its id rather
  // than by its position.
  for (const json& listed_one : json::parse(run({"silence", "list", "--json"}).out)) {
    if (listed_one["id"] == weekly_id) recurring = listed_one;
  }
  ASSERT_FALSE(recurring.is_null());
  EXPECT_EQ(recurring["recurrence"]["every"], "sat,sun 22:00");
  EXPECT_EQ(recurring["recurrence"]["tz"], "Europe/Berlin");
  EXPECT_EQ(recurring["ends"], "never");
  // Which of the two applies depends on the hour at which the test runs, so both are accepted.
  EXPECT_TRUE(recurring["status"] == "active" || recurring["status"] == "waiting") << recurring;
  // The next window is given in UTC: 22:00 in Berlin is 21:00Z in winter and 20:00Z in summer, so
  // both hours match.
  EXPECT_TRUE(std::regex_match(recurring["next"].get<std::string>(),
                               std::regex(R"(\d{4}-\d\d-\d\dT2[01]:00:00Z)")))
      << recurring;
  EXPECT_NE(run({"silence", "list"}).out.find("(every sat,sun 22:00 Europe/Berlin for 4h, next: "),
            std::string::npos);
  server_.command({"DEL", "checks:silence:" + weekly_id});
  // Combinations of options that contradict each other or lack a partner. Each has to end with
  // status 2 and a message that names the option at fault.
  for (const auto& [args, why] : std::vector<std::pair<std::vector<std::string>, std::string>>{
           {{"--every", "sat 22:00", "--until", "2099"}, "--every needs --for"},
           {{"--every", "sat 22:00", "--for", "1h", "--start", "2099"}, "--start does not go"},
           {{"--every", "sat 22:00", "--for", "1h", "--tz", "Nowhere/Land"}, "unknown time zone"},
           {{"--for", "1h", "--tz", "UTC"}, "--tz goes with --every"}}) {
    std::vector<std::string> command{"silence", "add", "--host", "x", "--comment", "c"};
    command.insert(command.end(), args.begin(), args.end());
    const Outcome refused = run(command);
    EXPECT_EQ(refused.status, 2) << why;
    EXPECT_NE(refused.err.find(why), std::string::npos) << refused.err;
  }
  // A comment reaches log lines and the status page: one longer than 1,024 bytes is refused.
  const Outcome longest = run({"silence", "add", "--host", "db01", "--for", "1h", "--comment",
                               std::string(1024, 'c'), "--strict"});
  EXPECT_EQ(longest.status, 0) << longest.err;
  server_.command({"DEL", "checks:silence:" + longest.out.substr(0, longest.out.find('\n'))});
  const Outcome too_long = run(
      {"silence", "add", "--host", "db01", "--for", "1h", "--comment", std::string(100'000, 'c')});
  EXPECT_EQ(too_long.status, 2);
  // On a failure only the first 200 characters are shown, in case the message should repeat the
  // whole comment.
  EXPECT_NE(too_long.err.find("--comment is 100000 bytes long, more than the 1024 allowed"),
            std::string::npos)
      << too_long.err.substr(0, 200);
  EXPECT_EQ(json::parse(run({"silence", "list", "--json", "--all"}).out).size(), 1u);

  // A pending one shows with --all only.
  ASSERT_EQ(run({"silence", "add", "--object", "/var", "--start", "2099-01-01T00:00:00Z", "--until",
                 "2099-01-02T00:00:00Z", "--comment", "later"})
                .status,
            2);  // more than 30 days ahead
  // One hour ahead is within the 30 days that the start in 2099 exceeded, so this silence is
  // accepted and waits for its start.
  const std::string soon = std::to_string(static_cast<long long>(wall_clock_seconds()) + 3600);
  const std::string end = std::to_string(static_cast<long long>(wall_clock_seconds()) + 7200);
  ASSERT_EQ(run({"silence", "add", "--object", "/var", "--start", soon, "--until", end, "--comment",
                 "later"})
                .status,
            0);
  // The plain list has the running silence only; --all adds the pending one.
  EXPECT_EQ(json::parse(run({"silence", "list", "--json"}).out).size(), 1u);
  EXPECT_EQ(json::parse(run({"silence", "list", "--json", "--all"}).out).size(), 2u);

  // Expiring ends the silence but keeps its record, so it leaves the plain list and still counts
  // among the two of --all. A second expire finds it over and fails.
  const Outcome expired = run({"silence", "expire", id});
  EXPECT_EQ(expired.status, 0) << expired.err;
  EXPECT_EQ(expired.out, "silence " + id + " expired\n");
  EXPECT_EQ(json::parse(run({"silence", "list", "--json"}).out).size(), 0u);
  list = json::parse(run({"silence", "list", "--json", "--all"}).out);
  EXPECT_EQ(list.size(), 2u);
  EXPECT_EQ(run({"silence", "expire", id}).status, 1);  // already over
  EXPECT_EQ(run({"silence", "expire", "nosuchid"}).status, 1);

  const Outcome table = run({"silence", "list", "--all"});
  EXPECT_NE(table.out.find("ended"), std::string::npos) << table.out;
  EXPECT_NE(table.out.find("rule=cpu host=web*: kernel update"), std::string::npos) << table.out;

  // A command line that has to be refused and a piece of the reason. Only a status other than 0 is
  // asked for, since the reason already tells the cases apart.
  struct Refused {
    std::vector<std::string> args;
    std::string why;
  };
  // The duration "90" is refused because it has no unit, and "31d" because of the upper bound of
  // 30 days. Giving both --for and --until is refused with the same words as giving neither.
  const std::vector<Refused> refused{
      {{"silence", "add", "--for", "1h", "--comment", "x"}, "at least one of --rule"},
      {{"silence", "add", "--host", "a", "--comment", "x"}, "either --for DURATION or --until"},
      {{"silence", "add", "--host", "a", "--for", "1h", "--until", "2099", "--comment", "x"},
       "either --for DURATION or --until"},
      {{"silence", "add", "--host", "a", "--for", "1h"}, "--comment is required"},
      {{"silence", "add", "--host", "a", "--for", "90", "--comment", "x"}, "not a duration"},
      {{"silence", "add", "--host", "a", "--for", "31d", "--comment", "x"}, "at most 30 days"},
      {{"silence", "add", "--host", "a", "--until", "yesterday", "--comment", "x"},
       "--until: 'yesterday' is not a time"},
      {{"silence", "frobnicate"}, "unknown action 'frobnicate'"},
  };
  for (const Refused& attempt : refused) {
    SCOPED_TRACE(attempt.why);
    const Outcome outcome = run(attempt.args);
    EXPECT_NE(outcome.status, 0);
    EXPECT_NE(outcome.err.find(attempt.why), std::string::npos) << outcome.err;
  }
}

// Registers daemons by heartbeat and checks the table and the JSON form. An empty store is asked
// first, because it has to be answered with a sentence and status 0, not with an error or a bare
// header.
TEST_F(KelpctlStoreTest, InstancesListsTheLiveDaemonsWithTheirLastCycle) {
  Outcome empty = run({"instances"});
  ASSERT_EQ(empty.status, 0) << empty.err;
  EXPECT_EQ(empty.out, "No instance is registered in this state store.\n");

  RedisStoreOptions options;
  options.port = server_.port();
  options.prefix = "states";
  RedisStore store(options);
  // The second argument is how long a heartbeat stays valid. 60 s keeps this instance listed for
  // the whole test.
  Membership busy("web1:100:1765884000000", std::chrono::seconds(60));
  // Most counters differ from each other, so a column that shows the wrong one is likely to be
  // noticed in the row compared below.
  busy.heartbeat(store, {{"host", "web1"},
                         {"version", "kelpwarden 1.2"},
                         {"cycle",
                          {{"rules_run", 7},
                           {"rules_elsewhere", 5},
                           {"rows", 1400},
                           {"queries", 7},
                           {"queries_failed", 1},
                           {"alerts_queued", 3},
                           {"work_secs", 0.25}}}});
  Membership fresh("web2:200:1765884000500", std::chrono::seconds(60));
  // A daemon that has not finished a cycle yet sends no cycle and here no version either; the
  // table fills those columns with dashes.
  fresh.heartbeat(store, {{"host", "web2"}});
  // This heartbeat is valid for 1 ms and the test sleeps for 20, so the instance has to be missing
  // from both listings.
  Membership gone("web3:300:1765884000900", std::chrono::milliseconds(1));
  gone.heartbeat(store, {{"host", "web3"}});
  std::this_thread::sleep_for(std::chrono::milliseconds(20));

  Outcome table = run({"instances"});
  ASSERT_EQ(table.status, 0) << table.err;
  std::istringstream lines(table.out);
  std::string header, first, second, extra;
  std::getline(lines, header);
  std::getline(lines, first);
  std::getline(lines, second);
  // Reading a fourth line has to fail: a header and two instances are all there is, so the lapsed
  // one is not shown.
  EXPECT_FALSE(std::getline(lines, extra)) << table.out;
  EXPECT_TRUE(
      std::regex_match(header, std::regex("INSTANCE +SEEN \\(s\\) +UP \\(s\\) +RULES +ELSEWHERE "
                                          "+QUERIES +FAILED +ROWS +ALERTS +WORK \\(s\\) +VERSION")))
      << header;
  // The counters follow the header's order, not that of the heartbeat: rules 7, elsewhere 5,
  // queries 7, failed 1, rows 1400, alerts 3, and the work time with three decimals. The two zeros
  // in front are the seconds since the last heartbeat and the time up.
  EXPECT_TRUE(
      std::regex_match(first, std::regex("web1:100:1765884000000 +0 +0 +7 +5 +7 +1 +1400 +3 "
                                         "+0.250 +kelpwarden 1.2")))
      << first;
  EXPECT_TRUE(
      std::regex_match(second, std::regex("web2:200:1765884000500 +0 +0 +- +- +- +- +- +- +- +-")))
      << second;

  Outcome listed = run({"instances", "--json"});
  ASSERT_EQ(listed.status, 0) << listed.err;
  const json entries = json::parse(listed.out);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0]["instance"], "web1:100:1765884000000");
  EXPECT_EQ(entries[0]["cycle"]["rows"], 1400);
  // The heartbeat time is the moment of the run, so only its type can be checked.
  EXPECT_TRUE(entries[1]["heartbeat_ms"].is_number());
}

// The bytes that drive a terminal: C0 controls but the line feeds kelpctl writes, DEL, and the C1
// controls (U+0080 to U+009F, two bytes in UTF-8).
std::string raw_controls(const std::string& text) {
  // Collects a description of each control byte with its position. An empty result means there was
  // none, and a failed comparison with "" prints where the bytes are.
  std::string found;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Without the cast, bytes from 0x80 up would be negative where char is signed, and would
    // wrongly count as below 0x20.
    const auto byte = static_cast<unsigned char>(text[i]);
    // A C1 control is the lead byte 0xc2 with 0x80 to 0x9f after it. The length is checked first,
    // so a lead byte at the very end does not read past the text. An é, 0xc3 0xa9, is not
    // reported.
    const bool c1 = byte == 0xc2 && i + 1 < text.size() &&
                    static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                    static_cast<unsigned char>(text[i + 1]) <= 0x9f;
    // The line feed is the one exception; a tab or a carriage return is reported, so the outputs
    // checked with this must align their columns with blanks.
    if ((byte < 0x20 && byte != '\n') || byte == 0x7f || c1) {
      found += fmt::format("byte {:#04x} at {}; ", byte, i);
    }
  }
  return found;
}

// Hosts, objects, alert texts and silence comments are measured or written by others: whatever
// controls they hold reach the operator's terminal escaped, in every command, and a literal
// backslash stays distinguishable from an escape.
TEST_F(KelpctlStoreTest, HostileNamesReachTheTerminalEscaped) {
  put("checks:metricquery:cpu", cpu_rule().dump());
  RedisStoreOptions options;
  options.port = server_.port();
  options.prefix = "states";
  RedisStore store(options);
  StateTracker tracker(store);
  // Holds sequences that colour text, set the window title and clear the screen, so an unescaped
  // copy would act on the terminal.
  const std::string red = "\x1b[31mRED\x1b]0;PWNED-TITLE\x07\x1b[2J";
  // The literal is split because a hex escape takes all hex digits that follow: "\x9b0" in one
  // piece would be read as a single number.
  const std::string csi_object =
      "cpu\xc2\x9b"
      "0";
  // The raw values as they are stored, and the form in which each has to appear on the terminal.
  struct Name {
    std::string host, object, text, host_shown, object_shown, text_shown;
  };
  // The second and third hosts are the pair that matters: a real line feed shows as a\nb, while
  // the same four characters typed with a backslash show as a\\nb. Accented letters are not
  // controls and stay as they are.
  const std::vector<Name> names{
      {red, csi_object, "hot \x7f\x1b]52;c;SGVsbG8=\x07",
       R"(\x1b[31mRED\x1b]0;PWNED-TITLE\x07\x1b[2J)", R"(cpu\u009b0)",
       R"(hot \x7f\x1b]52;c;SGVsbG8=\x07)"},
      {"a\nb", "tab\there", "line\r\nend", R"(a\nb)", R"(tab\there)", R"(line\r\nend)"},
      {R"(a\nb)", R"(C:\)", "caf\xc3\xa9 \\n", R"(a\\nb)", R"(C:\\)", "caf\xc3\xa9 \\\\n"},
  };
  for (const Name& name : names) {
    RowDatum datum;
    datum.host = name.host;
    datum.obj = name.object;
    tracker.add(
        object_id("metricquery:cpu", datum), "critical",
        json{{"alert_hostname", name.host}, {"alert_object", name.object}, {"rc_text", name.text}});
  }
  // The matcher itself contains an escape byte, and so do comment and author, so the silence
  // brings hostile text into the listings by a second path.
  Outcome added = run({"silence", "add", "--host", "*RED\x1b*", "--for", "1h", "--comment",
                       "\x1b]52;c;cm0gLXJmIH4=\x07 ok", "--author",
                       "\xc2\x9b"
                       "31m"});
  ASSERT_EQ(added.status, 0) << added.err;
  const std::string id = added.out.substr(0, added.out.find('\n'));

  const Outcome states = run({"states", "cpu"});
  ASSERT_EQ(states.status, 0) << states.err;
  EXPECT_EQ(raw_controls(states.out), "") << states.out;
  for (const Name& name : names) {
    SCOPED_TRACE(name.host_shown);
    // Its row: rule, host, object and state in their columns, the text last.
    bool found = false;
    std::istringstream lines(states.out);
    for (std::string line; std::getline(lines, line);) {
      // An escaped name contains no blank, since tabs and line feeds are written as escapes, so
      // the first four words of a line are its columns.
      std::istringstream fields(line);
      std::string rule, host, object, state;
      fields >> rule >> host >> object >> state;
      if (rule == "metricquery:cpu" && host == name.host_shown && object == name.object_shown) {
        // The text has to be the end of the line with two blanks before it, which shows that
        // nothing of it was cut off or moved to another line.
        found = state == "critical" && line.size() > name.text_shown.size() &&
                line.substr(line.size() - name.text_shown.size() - 2) == "  " + name.text_shown;
      }
    }
    EXPECT_TRUE(found) << states.out;
  }
  EXPECT_NE(states.out.find("3 objects\n"), std::string::npos) << states.out;

  // The names are passed raw, as they are stored; escaping happens on output only and must not get
  // in the way of the lookup.
  const Outcome why = run({"why", "cpu", red, csi_object});
  ASSERT_EQ(why.status, 0) << why.err;
  EXPECT_EQ(raw_controls(why.out), "") << why.out;
  EXPECT_NE(why.out.find("  text: " + names[0].text_shown + "\n"), std::string::npos) << why.out;
  EXPECT_NE(why.out.find("Object id: metricquery:cpu:" + names[0].host_shown + ":" +
                         names[0].object_shown + "\n"),
            std::string::npos)
      << why.out;
  EXPECT_NE(why.out.find("Silence: " + id + " until "), std::string::npos) << why.out;
  EXPECT_NE(why.out.find(R"( by \u009b31m: \x1b]52;c;cm0gLXJmIH4=\x07 ok)"), std::string::npos)
      << why.out;
  // A key name that holds no control prints as stored, its own escapes included.
  const Outcome why_plain = run({"why", "cpu", R"(a\nb)", R"(C:\)"});
  // The backslashes here belong to the key: object_id has doubled those of the names and put one
  // before the colon. They are printed as they are and not doubled a second time.
  EXPECT_NE(why_plain.out.find(R"(Object id: metricquery:cpu:a\\nb:C\:\\)"
                               "\n"),
            std::string::npos)
      << why_plain.out;

  const Outcome silences = run({"silence", "list"});
  ASSERT_EQ(silences.status, 0) << silences.err;
  EXPECT_EQ(raw_controls(silences.out), "") << silences.out;
  EXPECT_NE(silences.out.find(R"(\u009b31m)"), std::string::npos) << silences.out;
  EXPECT_NE(silences.out.find(R"(host=*RED\x1b*: \x1b]52;c;cm0gLXJmIH4=\x07 ok)"),
            std::string::npos)
      << silences.out;

  // JSON keeps the values exact and is still JSON: only the bytes JSON itself leaves raw (DEL,
  // C1) are written as \u escapes.
  const Outcome listed = run({"states", "--json", "cpu"});
  ASSERT_EQ(listed.status, 0) << listed.err;
  EXPECT_EQ(raw_controls(listed.out), "") << listed.out;
  // The pairs are compared with the raw names after parsing, so the escapes in the JSON text have
  // to decode to exactly the stored bytes.
  std::set<std::pair<std::string, std::string>> pairs;
  for (const json& row : json::parse(listed.out)) {
    pairs.emplace(row["host"], row["object"]);
    if (row["host"] == red) {
      EXPECT_EQ(row["text"], names[0].text);
    }
  }
  EXPECT_EQ(pairs.size(), 3u);
  EXPECT_EQ(pairs.count({red, csi_object}), 1u);
  EXPECT_EQ(pairs.count({"a\nb", "tab\there"}), 1u);
}

// The guard in front of every command's output: what a command did not escape is escaped there,
// whatever the pieces it is written in.
TEST(KelpctlTest, OutputGuardEscapesControlsAcrossWrites) {
  // The pieces are written one after the other, so a case can split a character between two
  // writes.
  struct Case {
    std::vector<std::string> pieces;
    bool json;
    std::string expected;
  };
  const std::vector<Case> cases{
      {{"plain caf\xc3\xa9\tand\n"}, false, "plain caf\xc3\xa9\tand\n"},
      {{"\x1b[2J\x07\x7f\r"}, false, R"(\x1b[2J\x07\x7f\x0d)"},
      {{"\x1b[2J\x7f"}, true, R"(\u001b[2J\u007f)"},
      {{"a\xc2", "\x9b", "b"}, false, R"(a\u009bb)"},
      {{"a\xc2", "\xa9", "b"},
       false,
       "a\xc2\xa9"
       "b"},
      {{"\xc2\x9b\xc2\x80\xc2\xa0"}, true, "\\u009b\\u0080\xc2\xa0"},
      {{"end\xc2"}, false, "end\xc2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    std::ostringstream target;
    {
      // The inner scope destroys the stream before the target is read; a lead byte still held back
      // is written only then.
      ControlEscapingStream out(target, c.json);
      for (const std::string& piece : c.pieces) out << piece;
    }
    EXPECT_EQ(target.str(), c.expected);
  }
  std::ostringstream target;
  ControlEscapingStream out(target, false);
  // Single characters and a flush have to pass through the guard as well. The stream is still
  // alive when the target is read, so here the flush alone must have delivered the output.
  out.put('\x1b').put('x') << std::flush;
  EXPECT_EQ(target.str(), R"(\x1bx)");
}

TEST(KelpctlCheckConfigTest, ReportsEveryFindingAndFailsOnErrors) {
  testing::TempDir dir;
  // No error, but several findings: no alerting section, a misspelled tuning key, and two stores
  // with the same host and neither port nor database given, which makes them one database.
  testing::write_file(dir.file("good.conf"), R"({
      "check_store": {"host": "h", "prefix": "c"}, "state_store": {"host": "h", "prefix": "s"},
      "timestream": {"region": "eu-west-1"},
      "metrics": {"host": "h", "port": 8086, "dbname": "k", "write_uri": "/write"},
      "tuning": {"worker_treads": 3}})");
  Outcome outcome = kelpctl({"check-config", dir.file("good.conf")});
  EXPECT_EQ(outcome.status, 0) << outcome.out;
  // The whole report is compared, so warnings come before the note and the totals use singular and
  // plural. Warnings and notes leave the status at 0.
  EXPECT_EQ(outcome.out,
            "warning: The configuration has no section alerting: alerts will not be sent\n"
            "warning: The section tuning has a key worker_treads that is not read (did you mean "
            "worker_threads?)\n"
            "note: The check_store and the state_store are one Redis server and database (h:6379, "
            "database 0): listing the rules each cycle walks every tracked state too; a database "
            "of their own for the states (state_store.database, for example 1) keeps the listing "
            "short\n" +
                dir.file("good.conf") + ": 0 errors, 2 warnings, 1 note\n");

  // Three errors: a store without a prefix, no state store, and a tuning section that is a list.
  // The three warnings counted are the two listed below and the one about alerting.
  testing::write_file(dir.file("bad.conf"), R"({"check_store": {"host": "h"}, "tuning": []})");
  outcome = kelpctl({"check-config", dir.file("bad.conf")});
  EXPECT_EQ(outcome.status, 1);
  for (const char* line : {"error: The section check_store has no key prefix\n",
                           "error: The configuration has no section state_store\n",
                           "error: The section tuning is not a JSON object\n",
                           "warning: The configuration has no section metrics: measurements are "
                           "not written\n",
                           "warning: The configuration has no section timestream: no rule can run "
                           "a query\n",
                           ": 3 errors, 3 warnings\n"}) {
    EXPECT_NE(outcome.out.find(line), std::string::npos) << line << "\n" << outcome.out;
  }
  // A file that cannot be opened is reported as a finding on standard output, like the others, and
  // gives status 1.
  outcome = kelpctl({"check-config", dir.file("none.conf")});
  EXPECT_EQ(outcome.status, 1);
  EXPECT_NE(outcome.out.find("error: Cannot open the configuration file"), std::string::npos);
}

// A store login is judged with its keys together, as the daemon's start-up judges it.
TEST(KelpctlCheckConfigTest, AStoreLoginNeedsAUserAndAPasswordTogether) {
  testing::TempDir dir;
  testing::write_file(dir.file("redis.pass"), "pass\n");
  ::chmod(dir.file("redis.pass").c_str(), 0600);
  // The path with its quotes, ready to be put into the configuration as a JSON string.
  const std::string file = "\"" + dir.file("redis.pass") + "\"";
  // Each login with the error it must cause; an empty error means it is accepted. A password alone
  // is enough, from either source, but a username needs one with it, and naming both sources is
  // refused with or without a username.
  const std::pair<std::string, std::string> cases[] = {
      {R"("username": "kelp", "password": "pass")", ""},
      {R"("username": "kelp", "password_file": )" + file, ""},
      {R"("password": "pass")", ""},
      {R"("password_file": )" + file, ""},
      {R"("username": "kelp")", "error: The section check_store has a username but no password\n"},
      {R"("password": "pass", "password_file": )" + file,
       "error: The section check_store has both password and password_file; keep one\n"},
      {R"("username": "kelp", "password": "pass", "password_file": )" + file,
       "error: The section check_store has both password and password_file; keep one\n"},
  };
  for (const auto& [login, error] : cases) {
    SCOPED_TRACE(login);
    // The rest of the configuration is free of errors, so the status depends on the login alone.
    // The states are kept in database 1, apart from the rules.
    testing::write_file(dir.file("k.conf"),
                        R"({"check_store": {"host": "h", "prefix": "c", )" + login + R"(},
          "state_store": {"host": "h", "prefix": "s", "database": 1},
          "timestream": {"region": "eu-west-1"}})");
    const Outcome outcome = kelpctl({"check-config", dir.file("k.conf")});
    EXPECT_EQ(outcome.status, error.empty() ? 0 : 1) << outcome.out;
    if (error.empty()) {
      // The search includes the colon and the blank, so the "0 errors" of the summary line does
      // not match.
      EXPECT_EQ(outcome.out.find("error: "), std::string::npos) << outcome.out;
    } else {
      EXPECT_NE(outcome.out.find(error), std::string::npos) << outcome.out;
    }
  }
}

// Rule tests judge each step at its `at`, as the daemon judges a cycle at its slot: ages of
// exactly D and 2D are outside the window, a reminder falls at exactly repeat_secs past 2D, a dip
// exactly recovery_after_secs long keeps the problem, and a change of level at D restarts the
// clock.
TEST(KelpctlRuleTest, TimelinesAtTheEdgesOfTheWindowRemindersAndDips) {
  testing::TempDir dir;
  const json rule = json::parse(R"json({
      "name": "CPU", "query": "SELECT 1", "warning": 80, "critical": 90,
      "fields": {"hostname": "h", "objectname": "o", "value": "v"}, "alert_threshold": "above",
      "messages": {"normal": "{host} ok", "warning": "{host} warm {measure}",
                   "critical": "{host} hot {measure}"},
      "alert_duration_secs": 60, "repeat_secs": 60, "recovery_after_secs": 60})json");
  // Builds one step with a single row for the object a/1. A null expected state gives an empty
  // list, which means that no alert may be sent at that step; it does not mean that the step is
  // left unchecked.
  const auto step = [](double at, double value, const char* expected) {
    json expect = json::array();
    if (expected) expect.push_back({{"host", "a"}, {"object", "1"}, {"state", expected}});
    return json{{"at", at}, {"rows", {{{"h", "a"}, {"o", "1"}, {"v", value}}}}, {"expect", expect}};
  };
  // With D = 60 s alerts go out between the ages of 60 and 120 s, and reminders fall due from 180
  // s on at every further 60. At 240 s the age is 210 and nothing new is due; at 300 s it is 270,
  // so the reminder due at 240 is sent then, although the value has dipped. The recovery and the
  // first sighting are sent at once.
  const json steps{
      step(0, 50, "normal"),      // first sighting
      step(30, 95, nullptr),      // critical from 30
      step(90, 95, nullptr),      // 60 s: exactly D, not older
      step(120, 95, "critical"),  // 90 s: inside the window
      step(150, 95, nullptr),     // 120 s: exactly 2D
      step(180, 95, nullptr),     // 150 s
      step(210, 95, "critical"),  // 180 s = 2D + repeat_secs: a reminder
      step(240, 50, nullptr),     // a dip begins
      step(300, 50, "critical"),  // normal for exactly 60 s: still critical, and reminded at 270 s
      step(330, 50, "normal"),    // normal for 90 s: the recovery
      step(360, 95, nullptr),     // critical again
      step(420, 85, nullptr),     // warning at exactly D of the critical: the clock restarts
      step(480, 85, nullptr),     // warning for exactly D
      step(510, 85, "warning"),   // 90 s of warning
  };
  testing::write_file(dir.file("edges.json"), json{{"rule", rule}, {"steps", steps}}.dump());
  // With --verbose the output, printed if the status is wrong, has more detail to go by.
  const Outcome outcome = kelpctl({"test", "--verbose", dir.file("edges.json")});
  EXPECT_EQ(outcome.status, 0) << outcome.out << outcome.err;
  EXPECT_NE(outcome.out.find("ok   "), std::string::npos) << outcome.out;
}

// Rule tests: the daemon's evaluation over a timeline, compared with what the file expects.
TEST(KelpctlRuleTest, ReportsEachDifferenceAndFailsTheRun) {
  testing::TempDir dir;
  const json rule = json::parse(R"json({
      "name": "CPU", "query": "SELECT 1", "warning": 80, "critical": 90,
      "fields": {"hostname": "h", "objectname": "o", "value": "v"}, "alert_threshold": "above",
      "messages": {"normal": "{host} ok", "warning": "{host} warm {measure}",
                   "critical": "{host} hot {measure}"},
      "alert_duration_secs": 60})json");
  // The shared rule lies beside the test files, which name it by its bare file name: it has to be
  // found relative to the test file and not to the working directory.
  testing::write_file(dir.file("rule.json"), json{{"metricquery:test", rule}}.dump());
  // Seen at 0 (first sighting), critical from 60, past the window at 150, quiet at 300.
  const json timeline = json::parse(R"json([
      {"at": 0, "rows": [{"h": "a", "o": "1", "v": 50}], "expect": [{"host": "a", "object": "1", "rc": 0}]},
      {"at": 60, "rows": [{"h": "a", "o": "1", "v": 95}], "expect": []},
      {"at": 150, "rows": [{"h": "a", "o": "1", "v": 96}],
       "expect": [{"host": "a", "object": "1", "state": "critical", "text": "a hot 96.0"}]},
      {"at": 300, "rows": [{"h": "a", "o": "1", "v": 97}], "expect": []}])json");
  // Writes a case as a file and returns its path. A body with neither rule nor rule_file is given
  // the shared one, so the cases spell out only what is particular to them.
  auto test_file = [&](const std::string& name, json body) {
    if (!body.contains("rule") && !body.contains("rule_file")) body["rule_file"] = "rule.json";
    testing::write_file(dir.file(name), body.dump());
    return dir.file(name);
  };
  struct Case {
    std::string name;
    json body;
    int status;
    std::vector<std::string> out;  // pieces of the output
  };
  // The third step expects a warning where the rule gives critical. Since the text is the same,
  // the state alone has to count as a difference, reported once as missing and once as unexpected.
  json wrong_rc = timeline;
  wrong_rc[2]["expect"][0]["state"] = "warning";
  // At 300 s the object has been critical for 240 s, past 2D = 120, so the alert expected here is
  // not sent. It is given as rc 2 and without text, and the report shows it as critical with any
  // text.
  json late = timeline;
  late[3]["expect"] = json::array({{{"host", "a"}, {"object", "1"}, {"rc", 2}}});
  // All alerts after the first are struck out, so the warning that the override causes at 150 s,
  // 90 s after the change, is the difference to be reported.
  json overridden = timeline;
  overridden[1]["expect"] = json::array();
  overridden[2]["expect"] = json::array();
  // A step can also hold a raw query result instead of rows. Its only value is "x" and cannot be
  // read; the step announces one skipped row, so the test passes.
  json as_result = json::array(
      {{{"at", 0},
        {"result",
         {{"ColumnInfo", {{{"Name", "h"}}, {{"Name", "o"}}, {{"Name", "v"}}}},
          {"Rows",
           {{{"Data",
              {{{"ScalarValue", "a"}}, {{"ScalarValue", "1"}}, {{"ScalarValue", "x"}}}}}}}}},
        {"skipped", 1}}});
  // Unseen for more than an hour, the state has expired: back, the object is a first sighting.
  const json after_an_hour = json::parse(R"json([
      {"at": 0, "rows": [{"h": "a", "o": "1", "v": 50}, {"h": "b", "o": "1", "v": 50}],
       "expect": [{"host": "a", "object": "1", "rc": 0}, {"host": "b", "object": "1", "rc": 0}]},
      {"at": 100, "rows": [{"h": "b", "o": "1", "v": 50}], "expect": []},
      {"at": 3650, "rows": [{"h": "a", "o": "1", "v": 50}, {"h": "b", "o": "1", "v": 50}],
       "expect": [{"host": "a", "object": "1", "rc": 0}]}])json");
  // The added row has no value column, so it is skipped. The step does not announce it, and that
  // has to fail the test even though the alerts are as expected.
  json unexpected_skip = timeline;
  unexpected_skip[0]["rows"].push_back({{"h", "b"}, {"o", "2"}});
  // Status 1 covers both a test whose alerts differ and a file that cannot be run; the pieces of
  // output tell which it was. In expiry.json object a was last seen 3650 s before and counts as
  // new, while b, seen 3550 s before, is still tracked and sends nothing.
  const Case cases[] = {
      {"pass.json", {{"steps", timeline}}, 0, {"ok   ", "(4 steps, 2 alerts)", "1 test, 0 failed"}},
      {"inline.json", {{"rule", rule}, {"steps", timeline}}, 0, {"ok   "}},
      {"wrong-rc.json",
       {{"steps", wrong_rc}},
       1,
       {"FAIL ",
        "  step 3 (at 150 s):\n    - expected:   a 1 warning \"a hot 96.0\"\n"
        "    + unexpected: a 1 critical \"a hot 96.0\"\n"}},
      {"late.json",
       {{"steps", late}},
       1,
       {"step 4 (at 300 s):\n    - expected:   a 1 critical (any text)\n"}},
      // An override of a (host, object) moves the thresholds: 95 and 96 are only warnings.
      {"override.json",
       {{"steps", overridden},
        {"overrides", {{"mhst:a:1", {{"upper_warning", 94}, {"upper_critical", 99}}}}}},
       1,
       {"    + unexpected: a 1 warning \"a warm 96.0\"\n"}},
      {"result.json", {{"steps", as_result}}, 0, {"ok   "}},
      {"expiry.json", {{"steps", after_an_hour}}, 0, {"ok   ", "(3 steps, 3 alerts)"}},
      {"skip.json",
       {{"steps", unexpected_skip}},
       1,
       {"! skipped row 2: ", "! 1 rows skipped, 0 expected"}},
      {"no-steps.json", json::object(), 1, {"cannot run: ", "'steps' must be a list"}},
      {"backwards.json",
       {{"steps", {timeline[1], timeline[0]}}},
       1,
       {"step 2: 'at' must be a number of seconds, later than the step before"}},
      {"bad-expect.json",
       {{"steps", {{{"at", 0}, {"rows", json::array()}, {"expect", {{{"host", "a"}}}}}}}},
       1,
       {"needs 'object' as text"}},
      // Keys the runner would not read are typos that would weaken the test in silence.
      {"typo-top.json",
       {{"steps", timeline}, {"overides", json::object()}},
       1,
       {"cannot run: ", ": unknown key 'overides'"}},
      {"typo-step.json",
       {{"steps", {{{"at", 0}, {"rows", json::array()}, {"expects", json::array()}}}}},
       1,
       {"step 1: unknown key 'expects'"}},
      {"typo-expect.json",
       {{"steps",
         {{{"at", 0},
           {"rows", json::array()},
           {"expect", {{{"host", "a"}, {"object", "1"}, {"rc", 0}, {"txt", "x"}}}}}}}},
       1,
       {"step 1: an expected alert: unknown key 'txt'"}},
      {"silence-without-end.json",
       {{"steps", {{{"at", 0}, {"rows", json::array()}, {"silences", {{{"host", "a"}}}}}}}},
       1,
       {"a silence needs its 'end'"}},
      {"expire-unknown.json",
       {{"steps", {{{"at", 0}, {"rows", json::array()}, {"expire_silences", {"nope"}}}}}},
       1,
       {"no silence \"nope\""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome outcome = kelpctl({"test", test_file(c.name, c.body)});
    EXPECT_EQ(outcome.status, c.status) << outcome.out << outcome.err;
    for (const std::string& piece : c.out) {
      EXPECT_NE(outcome.out.find(piece), std::string::npos) << piece << "\n---\n" << outcome.out;
    }
  }
  // Several files: one failure fails the run, every file is reported.
  const Outcome both = kelpctl({"test", dir.file("pass.json"), dir.file("late.json")});
  // Uses two files the loop above has written, so it has to come after it.
  EXPECT_EQ(both.status, 1);
  EXPECT_NE(both.out.find("2 tests, 1 failed"), std::string::npos) << both.out;
  // Without any file there is nothing to test, which is a usage error and not a run that passed.
  EXPECT_EQ(kelpctl({"test"}).status, 2);
}

// The sink as a real process, fed by the daemon's own event client.
TEST(KelpctlSinkTest, PrintsEventsFromVerifiedClientsAndStopsOnSigint) {
  testing::TestPki pki;
  testing::TempDir dir;
  // Both streams go to files, which the test can read while the sink is still running.
  testing::SpawnOptions spawn;
  spawn.stdout_path = dir.file("out");
  spawn.stderr_path = dir.file("err");
  // Port 0 lets the system pick a free one, so tests can run side by side. The sink reports the
  // port it got on its error stream.
  testing::ChildProcess sink(
      {KELPCTL_BINARY, "sink", "--port", "0", "--cert", pki.path("server.crt"), "--key",
       pki.path("server.key"), "--ca", pki.path("ca.crt")},
      spawn);
  // Looks for the text up to 200 times with 50 ms in between, so it gives up after about 10 s. The
  // sink is another process, and there is no other sign here of how far it has got.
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
  // Waits for the second event, the last one sent, before the file is compared as a whole.
  ASSERT_TRUE(wait_for_text(dir.file("out"), "web02"));
  // The same form as decode prints, one object for each event, so output of the sink and of decode
  // can be read by the same script.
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
    // Keeps the expected failure of this client out of the test's own output.
    testing::StderrCapture quiet;  // the client's own complaint
    VelmoraClient stranger(options);
    stranger.send_event(example_event("intruder", 2, "let me in"));
  }
  // The refusal has to be waited for before the next check: looked at earlier, the output would
  // lack the event simply because nothing had arrived yet.
  EXPECT_TRUE(wait_for_text(dir.file("err"), "refused 127.0.0.1:"));
  EXPECT_EQ(testing::read_file(dir.file("out")).find("intruder"), std::string::npos);

  // An interrupt is the normal way to stop the sink, so it has to end by itself within 5 s and
  // with status 0 instead of being killed by the signal.
  sink.send_signal(SIGINT);
  EXPECT_EQ(sink.wait_for(std::chrono::seconds(5)), 0);
}

}  // namespace
}  // namespace kelpwarden
