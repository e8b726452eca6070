/*
 * Checks which findings a configuration brings, with their wording, severity and order. The tests
 * start from good(), change some of it and compare the whole list as one text made by listed(), so
 * an extra, missing or reordered finding fails as well. check_config takes the JSON and the time
 * by which certificates are judged; read_and_check_config takes a file path and a lookup for
 * environment variables too, and returns the configuration together with its findings. The files
 * that the JSON names matter as much as its keys, so the tests also write files and set their
 * modes.
 */
#include "daemon/config_check.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "core/clock.h"
#include "support/process.h"
#include "support/tls_fixture.h"

namespace kelpwarden {
namespace {

using nlohmann::json;

// GoogleTest builds a new fixture object for each test, so files rewritten or modes changed by one
// test do not reach the next.
class ConfigCheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Open to every user, as /etc is: the files' own modes decide.
    ::chmod(dir_.path().c_str(), 0755);
    // The mode 0600 set below keeps this password file from bringing a warning in each test that
    // uses good(). Tests about readable secrets widen it to 0644 themselves.
    testing::write_file(dir_.file("secret"), "s3cret\n");
    ::chmod(dir_.file("secret").c_str(), 0600);
  }

  // Returns a new object on each call, so a caller may change it freely. Both stores name the host
  // redis, and only the port 6380 of check_store keeps them apart: state_store gives no port. A
  // change that makes the two ports equal brings the note about a shared database into the
  // expected texts.
  json good() const {
    return json{
        {"check_store",
         {{"host", "redis"},
          {"prefix", "checks"},
          {"port", 6380},
          {"password_file", dir_.file("secret")},
          {"tls", true},
          {"tls_ca_file", pki_.path("ca.crt")}}},
        {"state_store", {{"host", "redis"}, {"prefix", "states"}}},
        {"timestream", {{"region", "eu-west-1"}}},
        {"metrics", {{"host", "influx"}, {"port", 8086}, {"dbname", "k"}, {"write_uri", "/write"}}},
        {"alerting",
         {{"host", "alerts"},
          {"ssl_cert", pki_.path("client.crt")},
          {"ssl_key", pki_.path("client.key")}}},
        {"tuning", {{"worker_threads", 4}, {"cycle_secs", 60}}}};
  }

  // The test certificates are valid for two days from now.
  static double well_before_expiry() { return wall_clock_seconds() - 60 * 86'400; }

  // Writes one line for each finding in the order given, so an empty string means no findings.
  // Comparing this text checks severity, wording, order and count at once, and a failure prints
  // the full list.
  static std::string listed(const std::vector<ConfigFinding>& findings) {
    std::string text;
    for (const ConfigFinding& finding : findings) {
      // Indexed by the number of the severity: 0 is an error, 1 a warning, 2 a note. The array
      // must follow the order of that enum, and a further severity needs a label here, or the
      // index runs past the end.
      static constexpr const char* kLabels[] = {"error: ", "warning: ", "note: "};
      text += kLabels[static_cast<int>(finding.severity)] + finding.text + "\n";
    }
    return text;
  }

  // Holds the files a test writes itself. Paths in it that are never written, such as "none",
  // serve as files that do not exist.
  testing::TempDir dir_;
  // Supplies a CA, a client certificate with its key, and other-client.key, which does not belong
  // to client.crt and so brings the mismatch error.
  testing::TestPki pki_;
};

// The other tests rest on this one: if good() had a finding of its own, their expected texts would
// lack that line and they would fail along with it.
TEST_F(ConfigCheckTest, AGoodConfigurationHasNoFindings) {
  EXPECT_EQ(listed(check_config(good(), well_before_expiry())), "");
}

// Rules and states in one logical database of one server: a note, not a fault.
TEST_F(ConfigCheckTest, StoresSharingOneDatabaseGetANote) {
  json shared = good();
  // Host and port are now equal, and neither store names a database, which counts as database 0.
  // The different prefixes and the TLS setting of only one store do not hold the note back.
  shared["state_store"]["port"] = 6380;
  EXPECT_EQ(listed(check_config(shared, well_before_expiry())),
            "note: The check_store and the state_store are one Redis server and database "
            "(redis:6380, database 0): listing the rules each cycle walks every tracked state "
            "too; a database of their own for the states (state_store.database, for example 1) "
            "keeps the listing short\n");
  // Another database number is enough to tell the stores apart, even on the same host and port.
  shared["state_store"]["database"] = 1;
  EXPECT_EQ(listed(check_config(shared, well_before_expiry())), "");
}

// Each case makes one change to a good configuration and lists all the findings that follow. What
// stops the daemon from using the configuration is an error; what it can run with, such as a
// missing alerting section, is a warning.
TEST_F(ConfigCheckTest, ReportsEveryProblemWithItsSeverity) {
  struct Case {
    const char* name;
    json::json_pointer key;
    json value;  // null removes the key
    // The time handed to check_config, so that expiry can be tested without waiting or making
    // other certificates.
    double now;
    std::vector<std::string> expected;  // "error: ..." or "warning: ..." lines, in order
  };
  // The certificates end about two days from now. Judged at before, 60 days earlier, they have
  // some 62 days left and bring no finding. At now they have two days left, which is a warning,
  // and at now plus three days they ended a day ago, which is an error.
  const double before = well_before_expiry();
  const double now = wall_clock_seconds();
  // The two expiry cases set cycle_secs to the 60 it already has, so the time is all that differs
  // from good(). Other cases that are not about certificates use before, or the expiry warnings
  // would join their lists.
  const Case cases[] = {
      {"two bad keys of one section are both reported",
       "/check_store/port"_json_pointer,
       0,
       before,
       {"error: The key port of the section check_store must be an integer from 1 to 65535, not "
        "0"}},
      {"a missing required section",
       "/state_store"_json_pointer,
       nullptr,
       before,
       {"error: The configuration has no section state_store"}},
      {"no alerting section is a warning",
       "/alerting"_json_pointer,
       nullptr,
       before,
       {"warning: The configuration has no section alerting: alerts will not be sent"}},
      {"a log format that does not exist",
       "/logging"_json_pointer,
       json{{"format", "yaml"}},
       before,
       {"error: The key format of the section logging must be \"text\" or \"json\", not "
        "\"yaml\""}},
      {"a typo in the logging section",
       "/logging"_json_pointer,
       json{{"fromat", "json"}},
       before,
       {"warning: The section logging has a key fromat that is not read (did you mean format?)"}},
      {"no worker thread",
       "/tuning/worker_threads"_json_pointer,
       0,
       before,
       {"warning: The key worker_threads of the section tuning is 0: no worker thread is started, "
        "so no rule will run"}},
      {"no worker thread, below zero",
       "/tuning/worker_threads"_json_pointer,
       -1,
       before,
       {"warning: The key worker_threads of the section tuning is -1: no worker thread is "
        "started, so no rule will run"}},
      {"clamped worker count",
       "/tuning/worker_threads"_json_pointer,
       80,
       before,
       {"warning: The key worker_threads of the section tuning is 80; 50 worker threads are "
        "started, the most there can be"}},
      {"a misspelt key",
       "/tuning/cycle_sec"_json_pointer,
       10,
       before,
       {"warning: The section tuning has a key cycle_sec that is not read (did you mean "
        "cycle_secs?)"}},
      {"problems closed at expiry", "/tuning/close_on_expiry"_json_pointer, true, before, {}},
      {"closing at expiry given as text",
       "/tuning/close_on_expiry"_json_pointer,
       "yes",
       before,
       {"error: The key close_on_expiry of the section tuning must be true or false"}},
      {"an unknown section, nothing near",
       "/extras"_json_pointer,
       json::object(),
       before,
       {"warning: The configuration has a section extras that is not read"}},
      {"a key of another certificate",
       "/alerting/ssl_key"_json_pointer,
       pki_.path("other-client.key"),
       before,
       {"error: The section alerting: cannot load the client key from " +
        pki_.path("other-client.key") +
        ": error:05800074:x509 certificate routines::key values mismatch"}},
      {"an unreadable key file",
       "/alerting/ssl_key"_json_pointer,
       dir_.file("none.key"),
       before,
       {"error: Cannot read the ssl_key of the section alerting " + dir_.file("none.key") +
        ": No such file or directory"}},
      {"certificates that expire soon",
       "/tuning/cycle_secs"_json_pointer,
       60,
       now,
       {"warning: The tls_ca_file of the section check_store " + pki_.path("ca.crt") +
            " expires in 2 days",
        "warning: The ssl_cert of the section alerting " + pki_.path("client.crt") +
            " expires in 2 days"}},
      {"certificates that have expired",
       "/tuning/cycle_secs"_json_pointer,
       60,
       now + 3 * 86'400,
       {"error: The tls_ca_file of the section check_store " + pki_.path("ca.crt") + " has expired",
        "error: The ssl_cert of the section alerting " + pki_.path("client.crt") + " has expired"}},
      {"no metrics section is a warning: the daemon runs without InfluxDB",
       "/metrics"_json_pointer,
       nullptr,
       before,
       {"warning: The configuration has no section metrics: measurements are not written"}},
      {"an HTTP port out of range",
       "/http"_json_pointer,
       json{{"listen", "127.0.0.1:70000"}},
       before,
       {"error: The key listen of the section http: the port 70000 in '127.0.0.1:70000' is out "
        "of range (0 to 65535)"}},
      {"an HTTP address without brackets around IPv6",
       "/http"_json_pointer,
       json{{"listen", "::1:9464"}},
       before,
       {"error: The key listen of the section http: '::1' is not an IPv4 address (IPv6 addresses "
        "are written in brackets)"}},
      {"an HTTP section without listen",
       "/http"_json_pointer,
       json::object(),
       before,
       {"error: The section http has no key listen"}},
      {"a store port out of range",
       "/check_store/port"_json_pointer,
       65536,
       before,
       {"error: The key port of the section check_store must be an integer from 1 to 65535, not "
        "65536"}},
      {"an unreadable password file",
       "/check_store/password_file"_json_pointer,
       dir_.file("none"),
       before,
       {"error: Cannot read the password_file " + dir_.file("none") +
        " of the section check_store: No such file or directory"}},
      {"password and password_file",
       "/check_store/password"_json_pointer,
       "x",
       before,
       {"error: The section check_store has both password and password_file; keep one"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    json config = good();
    // A null in the table means removal, so these cases cannot test a key whose value is null. For
    // a top-level key such as /state_store the parent pointer is empty and names the whole
    // document, so the same line removes a section as well as a single key.
    if (c.value.is_null()) {
      config[c.key.parent_pointer()].erase(c.key.back());
    } else {
      // Indexing with a JSON pointer creates what is missing on the way: /logging and /http, which
      // good() does not have, come into being here, and /tuning/cycle_sec is added next to the
      // correct cycle_secs.
      config[c.key] = c.value;
    }
    // Ends each line as listed() does. A case with an empty list thus expects an empty text, that
    // is, no finding at all.
    std::string expected;
    for (const std::string& line : c.expected) expected += line + "\n";
    EXPECT_EQ(listed(check_config(config, c.now)), expected);
  }
}

// A login is its keys together: a user needs a password, given inline or in a file; a password
// alone is the default user's.
TEST_F(ConfigCheckTest, AStoreLoginIsJudgedWithAllItsKeys) {
  struct Case {
    const char* name;
    json login;
    std::string expected;  // with SECTION for the store's name
  };
  // The same file serves all cases that need a readable password file; its mode 0600 keeps them
  // free of the warning about other users.
  const std::string secret = dir_.file("secret");
  const Case cases[] = {
      {"user and password", {{"username", "kelp"}, {"password", "p"}}, ""},
      {"user and password file", {{"username", "kelp"}, {"password_file", secret}}, ""},
      {"a password alone logs in as the default user", {{"password", "p"}}, ""},
      {"a password file alone", {{"password_file", secret}}, ""},
      {"no login", json::object(), ""},
      {"a user alone",
       {{"username", "kelp"}},
       "error: The section SECTION has a username but no password\n"},
      {"password and password file",
       {{"password", "p"}, {"password_file", secret}},
       "error: The section SECTION has both password and password_file; keep one\n"},
      {"user, password and password file",
       {{"username", "kelp"}, {"password", "p"}, {"password_file", secret}},
       "error: The section SECTION has both password and password_file; keep one\n"},
      {"user and a password file that is not there",
       {{"username", "kelp"}, {"password_file", dir_.file("none")}},
       "error: Cannot read the password_file " + dir_.file("none") +
           " of the section SECTION: No such file or directory\n"},
  };
  // Both stores go through the same cases, which shows that their logins follow the same rules.
  // The section name in the trace tells which of them failed.
  for (const char* section : {"check_store", "state_store"}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(section) + ": " + c.name);
      json config = good();
      // check_store starts with a password_file and would mix it into each case, so the login is
      // cleared first. Erasing a key that state_store does not have does nothing.
      for (const char* key : {"username", "password", "password_file"}) {
        config[section].erase(key);
      }
      // Merges the login keys into the section, so host, prefix and the rest stay. An empty object
      // leaves the store without a login.
      config[section].update(c.login);
      std::string expected = c.expected;
      // The cases without a finding have no placeholder, and replace throws when its position is
      // npos, hence the test. Only the first SECTION is replaced, which is enough because each
      // text holds it at most once; 7 is its length.
      if (const auto at = expected.find("SECTION"); at != std::string::npos) {
        expected.replace(at, 7, section);
      }
      EXPECT_EQ(listed(check_config(config, well_before_expiry())), expected);
    }
  }
}

// Workers without a Timestream client retry with every rule they take: the daemon starts.
TEST_F(ConfigCheckTest, WithoutAUsableRegionTheDaemonRunsButNoRuleCanQuery) {
  // The first value is what the timestream section becomes; null stands for leaving the section
  // out, as the loop below erases it instead of storing a null.
  const std::pair<json, std::string> cases[] = {
      {nullptr, "The configuration has no section timestream"},
      {"eu-west-1", "The section timestream is not a JSON object"},
      {json::object(), "The section timestream has no key region"},
      {{{"region", 5}}, "The key region of the section timestream must be text, not 5"},
      {{{"region", ""}}, "The key region of the section timestream is empty"},
  };
  for (const auto& [section, problem] : cases) {
    SCOPED_TRACE(problem);
    json config = good();
    if (section.is_null()) {
      config.erase("timestream");
    } else {
      config["timestream"] = section;
    }
    testing::write_file(dir_.file("k.conf"), config.dump());
    // The lookup finds no variable, so the environment in which the tests run cannot change the
    // values read from the file.
    const CheckedConfig checked = read_and_check_config(
        dir_.file("k.conf"), [](const char*) -> const char* { return nullptr; },
        well_before_expiry());
    // Warnings leave a configuration usable. The same kind of mistake in a required section, such
    // as a missing host in state_store, is an error instead.
    EXPECT_TRUE(checked.usable());
    EXPECT_EQ(listed(checked.findings), "warning: " + problem + ": no rule can run a query\n");
  }
}

// Others read a file when its mode lets them and every folder on its real path lets them pass.
TEST_F(ConfigCheckTest, SecretsOthersCanReadAreWarnedUnlessAFolderKeepsThemOut) {
  struct Case {
    const char* name;
    mode_t folder_mode;
    mode_t file_mode;
    bool warned;
  };
  const Case cases[] = {
      {"readable by all in an open folder", 0755, 0644, true},
      {"readable by the group only", 0755, 0640, false},
      {"readable by all in a folder closed to others, as /etc/kelpwarden", 0750, 0644, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string folder = dir_.file("etc");
    // Removes the files of the case before, so that contents and modes are those of this case
    // alone. The new folder starts as 0700 and gets its tested mode last, after the files in it
    // are written.
    std::filesystem::remove_all(folder);
    ::mkdir(folder.c_str(), 0700);
    const std::string secret = folder + "/redis.pass";
    const std::string key = folder + "/client.key";
    const std::string file = folder + "/kelpwarden.conf";
    testing::write_file(secret, "s3cret\n");
    // A copy of the real key, since the ssl_key must still match client.crt or a mismatch error
    // would be listed. The copy is needed so that the key lies in the folder whose mode is tested.
    testing::write_file(key, testing::read_file(pki_.path("client.key")));
    json config = good();
    // The password moves into the configuration itself, which makes that file a secret too. The
    // password_file has to go, because a section with both is an error.
    config["check_store"].erase("password_file");
    config["check_store"]["password"] = "inline-secret";
    config["state_store"]["password_file"] = secret;
    config["alerting"]["ssl_key"] = key;
    testing::write_file(file, config.dump());
    // Sets the modes after writing, so the umask has no say in them. With 0644 all three files
    // count as readable by others, with 0640 none does; only the folder decides between the first
    // case and the last.
    for (const std::string& path : {secret, key, file}) ::chmod(path.c_str(), c.file_mode);
    ::chmod(folder.c_str(), c.folder_mode);

    const CheckedConfig checked = read_and_check_config(
        file, [](const char*) -> const char* { return nullptr; }, well_before_expiry());
    // The warned case lists three lines: the password file, the client key, and last the
    // configuration file, which is judged only because it holds an inline password. The other two
    // cases expect an empty list.
    EXPECT_EQ(listed(checked.findings),
              c.warned ? "warning: The password_file " + secret +
                             " of the section state_store can be read by every user\n"
                             "warning: The ssl_key " +
                             key +
                             " of the section alerting can be read by every user\n"
                             "warning: The configuration file " +
                             file +
                             " can be read by every user and holds a password in the section "
                             "check_store; keep it in a password_file that only the daemon can "
                             "read, or make the file unreadable to other users\n"
                       : "");
    // A link from an open folder to the closed one: the real path is what others must pass.
    if (c.folder_mode == 0750) {
      // The link lies in dir_, which is open to all, and its target has mode 0644, so judging by
      // the path as written would bring a warning. None comes, because the folder of the target is
      // 0750.
      const std::string link = dir_.file("linked.pass");
      // create_symlink fails when the name is taken; remove does nothing when it is not.
      std::filesystem::remove(link);
      std::filesystem::create_symlink(secret, link);
      config["state_store"]["password_file"] = link;
      EXPECT_EQ(listed(check_config(config, well_before_expiry())), "");
    }
  }
}

// A password that a variable brings is not in the file: nothing to warn about the file.
TEST_F(ConfigCheckTest, APasswordFromAVariableIsNotThatOfTheFile) {
  json config = good();
  // The variable below brings a password, and together with the password_file that would be the
  // error about having both.
  config["check_store"].erase("password_file");
  testing::write_file(dir_.file("k.conf"), config.dump());
  ::chmod(dir_.file("k.conf").c_str(), 0644);
  // Answers for a single name and gives nullptr, meaning not set, for all others. The value takes
  // the place of password in check_store.
  const auto getenv = [](const char* name) -> const char* {
    return std::string(name) == "VELMORA_CHECK_STORE_PASSWORD" ? "from-env" : nullptr;
  };
  const CheckedConfig checked =
      read_and_check_config(dir_.file("k.conf"), getenv, well_before_expiry());
  // The file has mode 0644 and the configuration ends up with an inline password, yet no warning
  // comes: what counts is what the file itself holds.
  EXPECT_EQ(listed(checked.findings), "");
}

TEST_F(ConfigCheckTest, AValueSetByAVariableIsNamedAsSuch) {
  json config = good();
  testing::write_file(dir_.file("k.conf"), config.dump());
  // The variable wins over the port 8086 in the file. Its text is read as a number, 70000, and
  // then fails the range check up to 65535.
  const auto getenv = [](const char* name) -> const char* {
    return std::string(name) == "VELMORA_METRICS_PORT" ? "70000" : nullptr;
  };
  const CheckedConfig checked =
      read_and_check_config(dir_.file("k.conf"), getenv, well_before_expiry());
  // One error is enough to make the configuration unusable. The message names the variable, since
  // the file shows a correct port and would mislead whoever looks there.
  EXPECT_FALSE(checked.usable());
  EXPECT_EQ(listed(checked.findings),
            "error: The key port of the section metrics must be an integer from 1 to 65535, not "
            "70000 (out of range) (set by VELMORA_METRICS_PORT)\n");
  // Without a readable file the configuration stays null, although the lookup still offers a
  // metrics port: variables alone do not make a configuration.
  const CheckedConfig unreadable =
      read_and_check_config(dir_.file("none.conf"), getenv, well_before_expiry());
  EXPECT_TRUE(unreadable.config.is_null());
  EXPECT_FALSE(unreadable.usable());
}

// The check goes on after an error, also within one section: check_store and state_store report
// two each. A wrong value and a missing key are worded differently, and the warning about
// timestream comes after the errors.
TEST_F(ConfigCheckTest, ManyProblemsAtOnce) {
  json config = good();
  config["check_store"]["host"] = 5;
  config["check_store"]["tls"] = "yes";
  config["state_store"].erase("host");
  config["state_store"].erase("prefix");
  config["metrics"]["port"] = "http";
  config.erase("timestream");
  EXPECT_EQ(listed(check_config(config, well_before_expiry())),
            "error: The key host of the section check_store must be text\n"
            "error: The key tls of the section check_store must be true or false\n"
            "error: The section state_store has no key host\n"
            "error: The section state_store has no key prefix\n"
            "error: The key port of the section metrics must be an integer from 1 to 65535, not "
            "\"http\"\n"
            "warning: The configuration has no section timestream: no rule can run a query\n");
}

// Here the password file alone is widened, and the JSON is that of good(). The mode of a file is
// looked at even when check_config gets the JSON directly and no configuration file is involved.
TEST_F(ConfigCheckTest, APasswordFileEveryUserCanReadIsAWarning) {
  ::chmod(dir_.file("secret").c_str(), 0644);
  EXPECT_EQ(listed(check_config(good(), well_before_expiry())),
            "warning: The password_file " + dir_.file("secret") +
                " of the section check_store can be read by every user\n");
}

TEST_F(ConfigCheckTest, TheOutputSectionsAreCheckedLikeTheOthers) {
  json config = good();
  // Uses the same password file as check_store does, and the webhook below uses it once more as
  // its secret_file. That is what makes one change of mode show up in three sections further down.
  config["alertmanager"] = {{"urls", {"https://am1:9093", "https://am2:9093"}},
                            {"labels", {{"team", "db"}}},
                            {"username", "kw"},
                            {"password_file", dir_.file("secret")},
                            {"ca_file", pki_.path("ca.crt")}};
  // The first webhook has a misspelt key, the second a URL with a scheme that is not supported.
  // Findings name the element by its index from 0, and the error of webhooks[1] is listed before
  // the warning of webhooks[0].
  config["webhooks"] = json::array({{{"url", "https://hooks.example/x"},
                                     {"secret_file", dir_.file("secret")},
                                     {"timeout_sec", 5}},
                                    {{"url", "ftp://hooks.example/y"}}});
  EXPECT_EQ(listed(check_config(config, well_before_expiry())),
            "error: The key url of the section webhooks[1] is not a usable URL: unsupported scheme "
            "ftp\n"
            "warning: The section webhooks[0] has a key timeout_sec that is not read (did you mean "
            "timeout_secs?)\n");
  // Takes both mistakes away, so that only the findings about the file mode remain in the next
  // comparison.
  config["webhooks"].erase(1);
  config["webhooks"][0].erase("timeout_sec");
  ::chmod(dir_.file("secret").c_str(), 0644);
  // One file, three warnings: each section that names it is reported on its own, under the name of
  // its own key, password_file or secret_file.
  EXPECT_EQ(listed(check_config(config, well_before_expiry())),
            "warning: The password_file " + dir_.file("secret") +
                " of the section check_store can be read by every user\n"
                "warning: The password_file " +
                dir_.file("secret") +
                " of the section alertmanager can be read by every user\n"
                "warning: The secret_file " +
                dir_.file("secret") + " of the section webhooks[0] can be read by every user\n");
}

// The metrics path's bound and times: read like the other numbers, misspellings named.
TEST_F(ConfigCheckTest, TheMetricsQueueLimitAndTimesAreChecked) {
  struct Case {
    const char* key;
    json value;
    std::string expected;
  };
  // The accepted values, 500000 and 20, expect no finding. queue_limit must be an integer, so 2.5
  // is refused for its kind and 50 for being below 100, with the same message. The two times may
  // be fractions: drain_secs may be 0, while timeout_secs starts at 0.1 and refuses 0.
  const Case cases[] = {
      {"queue_limit", 500'000, ""},
      {"queue_limit", 50,
       "error: The key queue_limit of the section metrics must be an integer from 100 to "
       "10000000, not 50\n"},
      {"queue_limit", "many",
       "error: The key queue_limit of the section metrics must be an integer from 100 to "
       "10000000, not \"many\"\n"},
      {"queue_limit", 2.5,
       "error: The key queue_limit of the section metrics must be an integer from 100 to "
       "10000000, not 2.5\n"},
      {"queue_limt", 1000,
       "warning: The section metrics has a key queue_limt that is not read (did you mean "
       "queue_limit?)\n"},
      {"drain_secs", 20, ""},
      {"drain_secs", -1,
       "error: The key drain_secs of the section metrics must be a number from 0 to 3600, not "
       "-1\n"},
      {"timeout_secs", 0,
       "error: The key timeout_secs of the section metrics must be a number from 0.1 to 300, not "
       "0\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.key) + " " + c.value.dump());
    json config = good();
    // good() has none of these keys, so this adds one to a metrics section that is otherwise
    // correct, and the finding can only come from it.
    config["metrics"][c.key] = c.value;
    EXPECT_EQ(listed(check_config(config, well_before_expiry())), c.expected);
  }
}

}  // namespace
}  // namespace kelpwarden
