// kelpctl's rules as code: offline lint, apply and export of rule files, and why.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <sstream>

#include "core/clock.h"
#include "ctl/kelpctl.h"
#include "rules/row_evaluation.h"
#include "state/decision_history.h"
#include "state/state_tracker.h"
#include "store/key_slot.h"
#include "store/redis_store.h"
#include "support/process.h"
#include "support/redis_server.h"

namespace kelpwarden {
namespace {

using nlohmann::json;
using testing::write_file;

// Status 0 is success, 1 a problem found or a failure, 2 a command line that makes no sense. out
// and err are kept apart because findings and refusals go to different streams.
struct Outcome {
  int status;
  std::string out;
  std::string err;
};

// Runs the command inside the test process with string streams in place of the real ones. The
// input is empty, so a command that reads standard input would meet its end at once.
Outcome kelpctl(const std::vector<std::string>& args) {
  std::istringstream in;
  std::ostringstream out;
  std::ostringstream err;
  const int status = run_kelpctl(args, {in, out, err});
  return {status, out.str(), err.str()};
}

bool has(const std::string& text, const std::string& piece) {
  return text.find(piece) != std::string::npos;
}

// With the default arguments the rule passes lint, and tests break one part of it at a time. Both
// thresholds are doubles, so 80 is stored and printed as 80.0; a test that assigns the integer 85
// sees 85 in the diff. The window of 120 s, alert_duration_secs, is what the cycle check and the
// phases of why are measured against.
json cpu_rule(double warning = 80, double critical = 95.5) {
  return json{{"name", "CPU usage"},
              {"query", "SELECT hostname, cpu, usage FROM t WHERE time > ago({interval})"},
              {"query_interval", "15m"},
              {"warning", warning},
              {"critical", critical},
              {"fields", {{"hostname", "hostname"}, {"objectname", "cpu"}, {"value", "usage"}}},
              {"alert_threshold", "above"},
              {"messages",
               {{"normal", "{host}/{obj} ok at {measure:.1f}%"},
                {"warning", "{host}/{obj} {measure:.1f}% (warning at {warning})"},
                {"critical", "{host}/{obj} {measure:.1f}% (critical at {critical})"}}},
              {"alert_duration_secs", 120}};
}

// Offline: no store, no configuration. Every problem is named with its file and key; notes alone
// pass.
TEST(KelpctlOfflineLintTest, AFolderOfGoodAndBadFiles) {
  testing::TempDir dir;
  json good = json::object();
  good["metricquery:cpu"] = cpu_rule();
  good["mhst:web01:/var"] = {{"upper_warning", 90}, {"upper_critical", 99}};
  write_file(dir.file("good.json"), good.dump(2));
  json bad = json::object();
  bad["metricquery:reversed"] = cpu_rule(99, 95.5);
  json typo = cpu_rule();
  // The misspelt placeholder is still valid JSON and a well-formed format string; only a check of
  // the placeholder names finds it.
  typo["messages"]["critical"] = "{host} at {mesure:.1f}";
  bad["metricquery:typo"] = typo;
  // For lower bounds the order turns round: critical 10 would be reached before warning 5 as a
  // value falls.
  bad["mhst:web02:/"] = {{"lower_warning", 5}, {"lower_critical", 10}};
  // Equal bounds are allowed: this record gets a note and still counts as ok.
  bad["mhst:web03:/"] = {{"upper_warning", 90}, {"upper_critical", 90}};
  // The same key as in good.json. bad.json sorts first, so its copy passes and the one in
  // good.json is reported.
  bad["metricquery:cpu"] = cpu_rule();
  write_file(dir.file("bad.json"), bad.dump(2));

  Outcome outcome = kelpctl({"lint", dir.path()});
  EXPECT_EQ(outcome.status, 1) << outcome.err;
  const std::string bad_file = dir.file("bad.json");
  // The last entry is wrapped in std::string because a braced list in a range-for must deduce one
  // element type. The 4 problems are reversed, typo, web02 and the second cpu; the note on web03
  // is not counted.
  for (const std::string& expected : {
           "ok   " + bad_file + ": metricquery:cpu\n",
           "FAIL " + bad_file + ": metricquery:reversed\n     problem: the warning threshold 99.0",
           "FAIL " + bad_file + ": metricquery:typo\n     problem: the 'critical' message cannot",
           "FAIL " + bad_file + ": mhst:web02:/\n     problem: 'lower_warning' 5.0 is below",
           "ok   " + bad_file + ": mhst:web03:/\n     note: ",
           // Files are read in name order: the second one with a key is the one in error.
           "FAIL " + dir.file("good.json") + ": metricquery:cpu\n     problem: also in " + bad_file,
           "ok   " + dir.file("good.json") + ": mhst:web01:/var\n",
           std::string("2 files read, 3 rules checked, 4 problems\n"),
       }) {
    EXPECT_TRUE(has(outcome.out, expected)) << expected << "\n---\n" << outcome.out;
  }

  outcome = kelpctl({"lint", dir.file("good.json")});
  EXPECT_EQ(outcome.status, 0) << outcome.out;
  EXPECT_TRUE(has(outcome.out, "Assuming a cycle of 60.0 s (tuning.cycle_secs, default)"));
  // The cycle of a configuration named: a window no cycle of 300 s falls into.
  write_file(dir.file("kelpwarden.conf"), R"({"tuning": {"cycle_secs": 300}})");
  // The rule is the one that just passed with 60 s; only the cycle changes, and its window of 120
  // s is shorter than 300 s.
  outcome = kelpctl({"lint", "--config", dir.file("kelpwarden.conf"), dir.file("good.json")});
  EXPECT_EQ(outcome.status, 1) << outcome.out;
  EXPECT_TRUE(has(outcome.out, "Assuming a cycle of 300.0 s (tuning.cycle_secs)")) << outcome.out;
  // A path that is not there fails; so does a folder with nothing to check.
  EXPECT_EQ(kelpctl({"lint", dir.file("nothing")}).status, 1);
  std::filesystem::create_directory(dir.file("empty"));
  outcome = kelpctl({"lint", dir.file("empty")});
  EXPECT_EQ(outcome.status, 1);
  EXPECT_TRUE(has(outcome.out, "the folder holds no *.json files")) << outcome.out;
}

// The commands that write the check store, against a real redis-server.
class KelpctlRulesTest : public ::testing::Test {
 protected:
  // The configuration names no port, since that is known only from the running server; run adds it
  // on the command line. Both stores use one server and are kept apart by the prefixes checks and
  // states.
  void SetUp() override {
    write_file(config_path_, R"({"check_store": {"host": "127.0.0.1", "prefix": "checks"},
                                 "state_store": {"host": "127.0.0.1", "prefix": "states"}})");
    std::filesystem::create_directory(rules_);
  }

  // Appends the options after the caller's words, so tests write only the command itself. A port
  // of 0 stands for the fixture's own server.
  Outcome run(std::vector<std::string> args, int port = 0) {
    args.insert(args.end(), {"--config", config_path_, "--redis-port",
                             std::to_string(port ? port : server_.port())});
    return kelpctl(args);
  }

  // A second view of the data the command works on. The prefix is the store's to add: the key set
  // as checks:metricquery:cpu is metricquery:cpu here.
  RedisStore store(const std::string& prefix, int port = 0) {
    RedisStoreOptions options;
    options.port = port ? port : server_.port();
    options.prefix = prefix;
    return RedisStore(options);
  }

  // Every key of the check store with its value.
  std::map<std::string, json> checks(int port = 0) {
    RedisStore checks = store("checks", port);
    std::map<std::string, json> all;
    // get returns an optional that is dereferenced unchecked, so a key must not vanish between the
    // listing and the read; the tests call this only while no command runs.
    for (const std::string& name : checks.all_keys()) all[name] = *checks.get(name);
    return all;
  }

  testing::RedisServer server_;
  testing::TempDir dir_;
  // Members are initialised in the order declared, so dir_ has to stay above the two paths that
  // are made from it.
  std::string config_path_ = dir_.file("kelpwarden.conf");
  std::string rules_ = dir_.file("rules");
};

TEST_F(KelpctlRulesTest, ApplyShowsTheDiffWritesOnlyCleanFilesAndPrunesOnRequest) {
  // The store starts with one rule the files lack, one whose warning differs and one key that is
  // no rule, so each kind of key meets the apply.
  server_.command({"SET", "checks:metricquery:old", cpu_rule().dump()});
  server_.command({"SET", "checks:metricquery:cpu", cpu_rule(70).dump()});
  server_.command({"SET", "checks:silence:abc", R"({"kept": true})"});
  json rules = json::object();
  rules["metricquery:cpu"] = cpu_rule();
  rules["metricquery:new"] = cpu_rule();
  write_file(rules_ + "/rules.json", rules.dump(2));
  write_file(rules_ + "/overrides.json", R"({"mhst:web01:/var": {"upper_warning": 90,
                                                                 "upper_critical": 99}})");
  const std::map<std::string, json> before = checks();

  Outcome outcome = run({"rules", "apply", "--dry-run", rules_});
  ASSERT_EQ(outcome.status, 0) << outcome.err << outcome.out;
  for (const char* expected :
       {"~ metricquery:cpu\n    warning: 70.0 -> 80.0\n", "+ metricquery:new\n",
        "  metricquery:old (not in the files; kept without --prune)\n", "+ mhst:web01:/var\n",
        "2 added, 1 changed, 0 removed, 0 unchanged, 1 only in the store\n",
        "Dry run: nothing written\n"}) {
    EXPECT_TRUE(has(outcome.out, expected)) << expected << "\n---\n" << outcome.out;
  }
  EXPECT_EQ(checks(), before);

  // Zeroes the command counters, so that the figures read below count the next apply alone and not
  // the set-up or the dry run.
  server_.command({"CONFIG", "RESETSTAT"});
  outcome = run({"rules", "apply", rules_});
  ASSERT_EQ(outcome.status, 0) << outcome.err << outcome.out;
  EXPECT_TRUE(has(outcome.out, "3 keys written")) << outcome.out;
  // One transaction for the whole apply.
  const std::string stats = server_.command({"INFO", "commandstats"});
  // The comma ends the number: without it calls=1 would also match calls=10.
  EXPECT_TRUE(has(stats, "cmdstat_multi:calls=1,")) << stats;
  EXPECT_TRUE(has(stats, "cmdstat_exec:calls=1,")) << stats;
  std::map<std::string, json> after = checks();
  EXPECT_EQ(after.at("metricquery:cpu"), cpu_rule());
  EXPECT_EQ(after.at("metricquery:new"), cpu_rule());
  EXPECT_EQ(after.at("mhst:web01:/var")["upper_critical"], 99);
  EXPECT_EQ(after.count("metricquery:old"), 1u);

  outcome = run({"rules", "apply", rules_});
  ASSERT_EQ(outcome.status, 0);
  EXPECT_TRUE(has(outcome.out, "0 added, 0 changed, 0 removed, 3 unchanged, 1 only in the store"))
      << outcome.out;
  EXPECT_TRUE(has(outcome.out, "0 keys written")) << outcome.out;

  outcome = run({"rules", "apply", "--prune", rules_});
  ASSERT_EQ(outcome.status, 0);
  EXPECT_TRUE(has(outcome.out, "- metricquery:old\n")) << outcome.out;
  after = checks();
  EXPECT_EQ(after.count("metricquery:old"), 0u);
  EXPECT_EQ(after.count("silence:abc"), 1u);  // not a rule: never touched

  // A lint problem anywhere writes nothing, not even the clean files' changes.
  json broken = cpu_rule();
  broken.erase("fields");
  write_file(rules_ + "/broken.json", json{{"metricquery:broken", broken}}.dump());
  // A valid change in another file, there to show that the broken one holds it back. It is an
  // integer, unlike the 80.0 already stored, so the diff prints 85.
  rules["metricquery:cpu"]["warning"] = 85;
  write_file(rules_ + "/rules.json", rules.dump(2));
  const std::map<std::string, json> settled = checks();
  outcome = run({"rules", "apply", "--prune", rules_});
  EXPECT_EQ(outcome.status, 1);
  EXPECT_TRUE(has(outcome.out, "FAIL " + rules_ + "/broken.json: metricquery:broken"))
      << outcome.out;
  EXPECT_TRUE(has(outcome.err, "nothing written")) << outcome.err;
  EXPECT_EQ(checks(), settled);
  // A dry run shows the findings and the change of the readable records together.
  outcome = run({"rules", "apply", "--dry-run", rules_});
  EXPECT_EQ(outcome.status, 1);
  EXPECT_TRUE(has(outcome.out, "FAIL " + rules_ + "/broken.json: metricquery:broken"))
      << outcome.out;
  EXPECT_TRUE(has(outcome.out, "~ metricquery:cpu\n    warning: 80.0 -> 85\n")) << outcome.out;
  EXPECT_TRUE(has(outcome.out, "Dry run: nothing written\n")) << outcome.out;
  EXPECT_TRUE(has(outcome.err, "applying them would write nothing")) << outcome.err;
  EXPECT_EQ(checks(), settled);
  // Even with status 1 the output is a whole JSON document. It has no 'written' member in a dry
  // run.
  outcome = run({"rules", "apply", "--dry-run", "--json", rules_});
  EXPECT_EQ(outcome.status, 1);
  const json applied = json::parse(outcome.out);
  EXPECT_EQ(applied["problems"], 1);
  EXPECT_EQ(applied["dry_run"], true);
  EXPECT_FALSE(applied.contains("written"));
  bool cpu_changed = false;
  for (const json& change : applied["changes"]) {
    cpu_changed |= change["name"] == "metricquery:cpu" && change["change"] == "changed" &&
                   change["after"]["warning"] == 85;
  }
  EXPECT_TRUE(cpu_changed) << outcome.out;

  // A folder emptied by mistake is refused, not taken as "remove everything".
  std::filesystem::remove_all(rules_);
  std::filesystem::create_directory(rules_);
  EXPECT_EQ(run({"rules", "apply", "--prune", rules_}).status, 1);
  EXPECT_EQ(checks(), settled);
}

TEST_F(KelpctlRulesTest, ExportThenApplyIsANoOp) {
  json weird = cpu_rule();
  weird["name"] = "disk / usage: \"root\"";
  server_.command({"SET", "checks:metricquery:cpu", cpu_rule().dump()});
  // A '/' cannot stand in a file name, and if it became '_' this key and the next would claim the
  // same file. The count of files below shows that they do not.
  server_.command({"SET", "checks:metricquery:disk/root fs", weird.dump()});
  server_.command({"SET", "checks:metricquery:disk_root fs", cpu_rule(1, 2).dump()});
  // Export may write 1.5e3 in another form, such as 1500.0; the apply below still has to count the
  // record as unchanged.
  server_.command({"SET", "checks:mhst:web01:/var/log", R"({"upper_warning": 1.5e3,
                                                             "upper_critical": 2000})"});
  // Host db:01 and object C:\, their ':' and '\' escaped as in every override key.
  server_.command(
      {"SET", R"(checks:mhst:db\:01:C\:\\)", R"({"lower_warning": 5, "lower_critical": 1})"});
  const std::string out_dir = dir_.file("exported");
  Outcome outcome = run({"rules", "export", out_dir});
  ASSERT_EQ(outcome.status, 0) << outcome.err;
  // Five records are three rules and two overrides; each rule gets its own file and the overrides
  // share overrides.json, which makes 3 + 1 = 4.
  EXPECT_TRUE(has(outcome.out, "5 records written to 4 files")) << outcome.out;
  EXPECT_TRUE(std::filesystem::exists(out_dir + "/overrides.json"));
  EXPECT_TRUE(std::filesystem::exists(out_dir + "/cpu.json"));

  // --prune makes the check two-sided: a record that export had dropped would show up as removed.
  outcome = run({"rules", "apply", "--prune", out_dir});
  ASSERT_EQ(outcome.status, 0) << outcome.err << outcome.out;
  EXPECT_TRUE(has(outcome.out, "0 added, 0 changed, 0 removed, 5 unchanged\n")) << outcome.out;
  EXPECT_EQ(kelpctl({"lint", out_dir}).status, 0);

  // A second export into the same folder would leave removed rules' files behind: refused.
  outcome = run({"rules", "export", out_dir});
  EXPECT_EQ(outcome.status, 1);
  EXPECT_TRUE(has(outcome.err, "export into an empty folder")) << outcome.err;
  EXPECT_EQ(run({"rules", "frob", out_dir}).status, 2);
}

// In a Redis Cluster a transaction may only touch keys of a single slot, so this apply cannot be
// one transaction as it is on a lone server. The test adds up the EXEC calls of all nodes.
TEST(KelpctlClusterRulesTest, ApplyWritesEveryKeyOnItsNodeOneTransactionPerSlot) {
  testing::RedisCluster cluster;
  testing::TempDir dir;
  write_file(dir.file("kelpwarden.conf"),
             R"({"check_store": {"host": "127.0.0.1", "prefix": "checks"},
                 "state_store": {"host": "127.0.0.1", "prefix": "states"}})");
  std::filesystem::create_directory(dir.file("rules"));
  json rules = json::object();
  for (int i = 0; i < 40; ++i) {
    // Warnings run from 50 to 89 and stay below 99, and the overrides' from 0 to 39 stay below
    // 100, so all 80 records pass lint.
    rules["metricquery:r" + std::to_string(i)] = cpu_rule(50 + i, 99);
    rules["mhst:h" + std::to_string(i) + ":o"] = {{"upper_warning", i}, {"upper_critical", 100}};
  }
  write_file(dir.file("rules/all.json"), rules.dump());
  // Only one node's port is given; the command has to find the others from there.
  const std::string port = std::to_string(cluster.nodes()[1]->port());
  auto run = [&](std::vector<std::string> args) {
    args.insert(args.end(), {"--config", dir.file("kelpwarden.conf"), "--redis-port", port});
    return kelpctl(args);
  };
  Outcome outcome = run({"rules", "apply", dir.file("rules")});
  ASSERT_EQ(outcome.status, 0) << outcome.err << outcome.out;
  EXPECT_TRUE(has(outcome.out, "80 added, 0 changed")) << outcome.out;
  // Overrides go first, then rules: one transaction per slot of each.
  std::set<std::pair<char, int>> slots;
  for (const auto& [name, record] : rules.items()) {
    slots.insert({name[0], key_slot("checks:" + name)});
  }
  long long transactions = 0;
  for (const auto& node : cluster.nodes()) {
    const std::string stats = node->command({"INFO", "commandstats"});
    // A node that ran no EXEC has no such line and adds nothing. The 19 is the length of the
    // search text, so stoll starts at the number and stops at the comma.
    const std::size_t at = stats.find("cmdstat_exec:calls=");
    if (at != std::string::npos) transactions += std::stoll(stats.substr(at + 19));
  }
  EXPECT_EQ(transactions, static_cast<long long>(slots.size()));

  outcome = run({"rules", "apply", dir.file("rules")});
  EXPECT_TRUE(has(outcome.out, "0 added, 0 changed, 0 removed, 80 unchanged")) << outcome.out;
  // One rule is left of 80 records, so 39 rules and 40 overrides go: 79 removed.
  json fewer = json::object();
  fewer["metricquery:r0"] = rules["metricquery:r0"];
  write_file(dir.file("rules/all.json"), fewer.dump());
  outcome = run({"rules", "apply", "--prune", dir.file("rules")});
  ASSERT_EQ(outcome.status, 0) << outcome.err << outcome.out;
  EXPECT_TRUE(has(outcome.out, "0 added, 0 changed, 79 removed, 1 unchanged")) << outcome.out;
  outcome = run({"rules", "export", dir.file("out")});
  ASSERT_EQ(outcome.status, 0) << outcome.err;
  EXPECT_TRUE(has(outcome.out, "1 record written to 1 file")) << outcome.out;
}

}  // namespace
}  // namespace kelpwarden

namespace kelpwarden {
namespace {

// An override key joined without escapes could mean more than one host and object: export says
// so and writes it as stored; apply refuses it with the key written for each reading.
TEST_F(KelpctlRulesTest, AnAmbiguousOverrideKeyIsNamedOnExportAndRefusedOnApply) {
  server_.command({"SET", "checks:metricquery:cpu", cpu_rule().dump()});
  server_.command(
      {"SET", "checks:mhst:10.0.0.1:9100:cpu0", R"({"upper_warning": 90, "upper_critical": 99})"});
  const std::string out_dir = dir_.file("exported");
  Outcome outcome = run({"rules", "export", out_dir});
  ASSERT_EQ(outcome.status, 0) << outcome.err;
  EXPECT_TRUE(has(outcome.err, "mhst:10.0.0.1:9100:cpu0: the key name is ambiguous"))
      << outcome.err;
  outcome = run({"rules", "apply", out_dir});
  EXPECT_EQ(outcome.status, 1);
  EXPECT_TRUE(has(outcome.out,
                  R"(mhst:10.0.0.1:9100\:cpu0 for host 10.0.0.1 and object 9100:cpu0; )"
                  R"(mhst:10.0.0.1\:9100:cpu0 for host 10.0.0.1:9100 and object cpu0)"))
      << outcome.out;

  // Written for one of them, it applies, and the daemon's lookup for that pair finds it.
  write_file(out_dir + "/overrides.json",
             R"({"mhst:10.0.0.1\\:9100:cpu0": {"upper_warning": 90, "upper_critical": 99}})");
  outcome = run({"rules", "apply", "--prune", out_dir});
  ASSERT_EQ(outcome.status, 0) << outcome.out << outcome.err;
  RowDatum datum;
  datum.host = "10.0.0.1:9100";
  datum.obj = "cpu0";
  EXPECT_TRUE(store("checks").get(override_key(datum)).has_value());
  EXPECT_FALSE(store("checks").exists("mhst:10.0.0.1:9100:cpu0"));
}

TEST_F(KelpctlRulesTest, WhyExplainsThresholdsTimingSilencesAndHistory) {
  server_.command({"SET", "checks:metricquery:cpu", cpu_rule().dump()});  // window 120 s
  server_.command({"SET", "checks:mhst:web01:3", R"({"upper_warning": 90, "upper_critical": 99})"});
  RedisStore states = store("states");
  // One reading of the clock serves all the times below, so the distances between them are exact.
  const double now = wall_clock_seconds();
  auto data = [](const std::string& text) { return json{{"rc", 2}, {"rc_text", text}}; };
  // Trackers with a clock set back write states of known age. Against the window of 120 s, 150 s
  // is past it and alerting, 600 s is long past and quiet, 10 s is still pending.
  StateTracker alerting(states, [now] { return now - 150; });
  alerting.add("metricquery:cpu:web01:3", "critical", data("web01/3 99.5%"));
  StateTracker long_ago(states, [now] { return now - 600; });
  long_ago.add("metricquery:cpu:web02:0", "critical", data("web02/0 97%"));
  StateTracker just_now(states, [now] { return now - 10; });
  just_now.add("metricquery:cpu:web03:1", "warning", data("web03/1 85%"));
  DecisionHistory history(states);
  HistoryEntry first;
  first.objid = "metricquery:cpu:web01:3";
  first.time = now - 150;
  first.value = 99.5;
  first.warning = 90;
  first.critical = 99;
  first.thresholds_from = "mhst:web01:3";
  first.from = "normal";
  first.to = "critical";
  first.decision = "none";
  first.reason = "pending";
  // The second entry copies the first, so value and thresholds stay, and differs in time and
  // outcome: the state was critical already, and the packet went out.
  HistoryEntry second = first;
  second.time = now - 30;
  second.from = "critical";
  second.decision = "sent";
  second.reason = "inside the window";
  ASSERT_FALSE(history.append({first, second}));

  Outcome outcome = run({"why", "cpu", "web01", "3"});
  ASSERT_EQ(outcome.status, 0) << outcome.err;
  for (const char* expected :
       {"Rule metricquery:cpu (CPU usage): above, warning 80.0, critical 95.5, "
        "alert_duration_secs 120\n",
        "Thresholds now: warning 90, critical 99 from the override mhst:web01:3\n",
        "State: critical since ", "alerting: a packet with every row until ",
        "Silence: none matches\n", "History, newest first:\n"}) {
    EXPECT_TRUE(has(outcome.out, expected)) << expected << "\n---\n" << outcome.out;
  }
  const std::size_t newest = outcome.out.find("critical -> critical at 99.5");
  const std::size_t oldest = outcome.out.find("normal -> critical at 99.5");
  EXPECT_LT(newest, oldest) << outcome.out;
  EXPECT_TRUE(has(outcome.out, "(warning 90, critical 99, mhst:web01:3): sent, inside the window"))
      << outcome.out;

  // No override exists for web02, so why names the key it looked for and falls back to the rule's
  // thresholds. Its history is empty as only web01 has entries.
  outcome = run({"why", "cpu", "web02", "0"});
  EXPECT_TRUE(has(outcome.out, "Thresholds now: the rule's (no override mhst:web02:0)"))
      << outcome.out;
  EXPECT_TRUE(has(outcome.out, "Next packet: quiet since ")) << outcome.out;
  EXPECT_TRUE(has(outcome.out, "History: none kept")) << outcome.out;

  outcome = run({"why", "cpu", "web03", "1"});
  EXPECT_TRUE(has(outcome.out, "Next packet: pending: a packet with the first row after "))
      << outcome.out;

  // The full key works as well as the short name cpu. An object without a state is an answer, not
  // an error, so the status stays 0.
  outcome = run({"why", "--json", "metricquery:cpu", "web09", "9"});
  ASSERT_EQ(outcome.status, 0) << outcome.err;
  const json never = json::parse(outcome.out);
  EXPECT_EQ(never["state"], nullptr);
  EXPECT_EQ(never["phase"], "never seen");
  EXPECT_EQ(never["next_packet"], "never seen: its first row is alerted (first sighting)");
  EXPECT_EQ(never["thresholds"]["from"], "rule");

  // A silence of the host holds web01's packets back, and why says so.
  ASSERT_EQ(
      run({"silence", "add", "--host", "web01", "--for", "1h", "--comment", "patching"}).status, 0);
  outcome = run({"why", "--json", "cpu", "web01", "3"});
  const json silenced = json::parse(outcome.out);
  // The extra parentheses keep the commas inside the braces from splitting the macro's arguments.
  EXPECT_EQ(silenced["thresholds"],
            (json{{"warning", 90}, {"critical", 99}, {"from", "mhst:web01:3"}}));
  // The silence leaves the phase alone and only changes what happens to the next packet.
  EXPECT_EQ(silenced["phase"], "alerting");
  ASSERT_EQ(silenced["silences"].size(), 1u);
  EXPECT_EQ(silenced["silences"][0]["comment"], "patching");
  EXPECT_EQ(silenced["next_packet"].get<std::string>().rfind("held back by silence ", 0), 0u);
  ASSERT_EQ(silenced["history"].size(), 2u);
  EXPECT_EQ(silenced["history"][0]["decision"], "sent");
  EXPECT_EQ(silenced["history"][1]["from"], "normal");

  outcome = run({"why", "nosuch", "h", "o"});
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(outcome.err, "kelpctl why: no rule metricquery:nosuch exists\n");
}

}  // namespace
}  // namespace kelpwarden
