/*
 * Checks how the daemon's JSON configuration is read from a file, overlaid with environment
 * variables and turned into typed settings, and which inputs end in a StartupError. Most tests are
 * tables whose rows start from a valid configuration and alter a detail or two, with SCOPED_TRACE
 * naming the row that failed. The environment is handed over as a lookup function that returns
 * null for an unset variable, so a test supplies its own variables without setting any in the
 * process. Two further functions serve reloading: one names the settings that differ between two
 * configurations, the other tells from a name whether a setting is taken at run time.
 */
#include "daemon/daemon_config.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <map>

#include "daemon/config_reload.h"
#include "support/process.h"

namespace kelpwarden {
namespace {

using nlohmann::json;

// The valid starting point for many tables; tests copy it before changing anything. It has no
// tuning section on purpose of the rows that need one missing, and its stores hold just host and
// prefix, so port, login and TLS keys found there later must have come from an override.
const json kFileConfig = json::parse(R"({
  "check_store": {"host": "rules.example", "prefix": "store"},
  "state_store": {"host": "states.example", "prefix": "state"},
  "metrics": {"host": "influx", "port": 8086, "dbname": "metrics", "write_uri": "write"},
  "alerting": {"host": "alerts", "ssl_cert": "c.pem", "ssl_key": "k.pem"},
  "timestream": {"region": "eu-west-1"}
})");

// One row of the override table. The expected value is the whole document, not the changed key, so
// an override that also touches something else fails the comparison.
struct OverrideCase {
  const char* name;
  // A variable absent from the map is unset, while one mapped to "" is set but empty; the first
  // two rows check that both leave the file's value alone.
  std::map<std::string, std::string> environment;
  json base;
  std::optional<json> expected;  // nothing: start-up stops
};

// Takes the configuration by value, so the shared constant passed in stays as it was. Indexing
// with a JSON pointer creates a missing last key, which is how "/tuning" can be added to a
// configuration that has no such section.
json with(json config, const json::json_pointer& where, json value) {
  config[where] = std::move(value);
  return config;
}

// Integers are parsed leniently in form but strictly in kind: " 9_086 " loses its blanks and
// underscore and becomes 9086, while "80a" and "4.0" are refused. 99999999999999999999 does not
// fit in 64 bits and ends as INT64_MAX instead of an error.
TEST(EnvironmentOverridesTest, LayVariablesOverTheFile) {
  const json no_tuning = kFileConfig;
  // An override may add a key to a section but does not create the section itself, so
  // worker_threads needs this empty object to land in; the same variable over no_tuning has to
  // throw.
  const json empty_tuning = with(kFileConfig, "/tuning"_json_pointer, json::object());
  const OverrideCase cases[] = {
      {"nothing set", {}, kFileConfig, kFileConfig},
      {"empty variable keeps the file value",
       {{"VELMORA_METRICS_HOST", ""}},
       kFileConfig,
       kFileConfig},
      {"text override",
       {{"VELMORA_CHECK_STORE_HOST", "10.0.0.9"}},
       kFileConfig,
       with(kFileConfig, "/check_store/host"_json_pointer, "10.0.0.9")},
      {"port becomes an integer",
       {{"VELMORA_METRICS_PORT", " 9_086 "}},
       kFileConfig,
       with(kFileConfig, "/metrics/port"_json_pointer, 9086)},
      {"metrics uri",
       {{"VELMORA_METRICS_URI", "/api/write"}},
       kFileConfig,
       with(kFileConfig, "/metrics/write_uri"_json_pointer, "/api/write")},
      {"region",
       {{"VELMORA_SVC_TS_REGION", "us-east-1"}},
       kFileConfig,
       with(kFileConfig, "/timestream/region"_json_pointer, "us-east-1")},
      {"key added to an empty section",
       {{"VELMORA_SVC_TS_WORK_THREADS", "-3"}},
       empty_tuning,
       with(empty_tuning, "/tuning/worker_threads"_json_pointer, -3)},
      {"an integer beyond 64 bits is a large integer",
       {{"VELMORA_SVC_TS_WORK_THREADS", "99999999999999999999"}},
       empty_tuning,
       with(empty_tuning, "/tuning/worker_threads"_json_pointer, INT64_MAX)},
      {"bad integer stops", {{"VELMORA_METRICS_PORT", "80a"}}, kFileConfig, std::nullopt},
      {"float is no integer", {{"VELMORA_SVC_TS_WORK_THREADS", "4.0"}}, empty_tuning, std::nullopt},
      {"missing section stops", {{"VELMORA_SVC_TS_WORK_THREADS", "4"}}, no_tuning, std::nullopt},
      {"section that is not an object stops",
       {{"VELMORA_ALERTING_HOST", "x"}},
       with(kFileConfig, "/alerting"_json_pointer, "text"),
       std::nullopt},
  };
  for (const OverrideCase& c : cases) {
    SCOPED_TRACE(c.name);
    json config = c.base;
    // The returned pointer refers to the string inside the row's map, which outlives the call, so
    // nothing dangles while the overrides are applied.
    auto lookup = [&](const char* name) -> const char* {
      const auto found = c.environment.find(name);
      return found == c.environment.end() ? nullptr : found->second.c_str();
    };
    if (c.expected) {
      apply_environment_overrides(config, lookup);
      EXPECT_EQ(config, *c.expected);
    } else {
      // Just the error is checked here; what the configuration holds after a failed call is left
      // open.
      EXPECT_THROW(apply_environment_overrides(config, lookup), StartupError);
    }
  }
}

TEST(EnvironmentOverridesTest, AppliedInTheFixedOrderAndNamedInErrors) {
  // Both variables point at missing sections; the first in the table's order is the one reported.
  json config = json::parse(R"({"check_store": {}, "state_store": {}})");
  // The sorting of this map has no bearing on which error comes first, because the variables are
  // asked for by name in the order the tested function chooses.
  const std::map<std::string, std::string> environment{{"VELMORA_METRICS_HOST", "m"},
                                                       {"VELMORA_ALERTING_HOST", "a"}};
  // The message itself is compared, which EXPECT_THROW cannot do, hence the explicit try and
  // catch.
  try {
    apply_environment_overrides(config, [&](const char* name) -> const char* {
      const auto found = environment.find(name);
      return found == environment.end() ? nullptr : found->second.c_str();
    });
    // Reached when nothing was thrown; without it a missing error would let the test pass
    // silently.
    FAIL() << "no error";
  } catch (const StartupError& error) {
    EXPECT_STREQ(error.what(),
                 "VELMORA_ALERTING_HOST is set, but the configuration has no section alerting");
  }
}

// The brackets of an IPv6 address are syntax, not part of the host: "[::1]:9464" gives host "::1"
// and port 9464, and text() puts the brackets back. An empty host and port 0 are both accepted,
// and text() must return exactly what was configured.
TEST(HttpListenTest, TheThreeFormsOfAnAddress) {
  struct Case {
    const char* listen;
    const char* host;
    int port;
  };
  for (const Case& c : {Case{"127.0.0.1:9464", "127.0.0.1", 9464}, Case{"[::1]:9464", "::1", 9464},
                        Case{":9464", "", 9464}, Case{"0.0.0.0:0", "0.0.0.0", 0}}) {
    const auto address = http_listen_address(nlohmann::json{{"http", {{"listen", c.listen}}}});
    // ASSERT rather than EXPECT, because the lines below dereference the optional.
    ASSERT_TRUE(address) << c.listen;
    EXPECT_EQ(address->host, c.host);
    EXPECT_EQ(address->port, c.port);
    EXPECT_EQ(address->text(), c.listen);
  }
  // No http section is a valid configuration and gives no address, unlike an address that cannot
  // be parsed, which throws.
  EXPECT_FALSE(http_listen_address(nlohmann::json::object()));
  // The refused forms are a lone port without its colon, a host name in place of a numeric
  // address, an empty port, a negative port, a bracket not followed by a colon, and brackets
  // around something that is no IPv6 address.
  for (const char* bad :
       {"9464", "localhost:9464", "127.0.0.1:", "127.0.0.1:-1", "[::1]9464", "[nope]:9464"}) {
    EXPECT_THROW(http_listen_address(nlohmann::json{{"http", {{"listen", bad}}}}), StartupError)
        << bad;
  }
}

// A section that is an object on both sides is compared key by key: cycle_secs went from 60 to 30
// and failed_query_cycles is new, so both are named, while the equal worker_threads is not. A
// section present on one side, such as http or metrics, is named as a whole, and so is the plain
// value old.
TEST(ConfigReloadTest, ChangedSettingsAreNamedBySectionAndKey) {
  const auto before = nlohmann::json::parse(
      R"({"tuning": {"cycle_secs": 60, "worker_threads": 2}, "http": {"listen": ":9464"},
          "alerting": {"host": "a"}, "old": 1})");
  const auto after = nlohmann::json::parse(
      R"({"tuning": {"cycle_secs": 30, "worker_threads": 2, "failed_query_cycles": 4},
          "alerting": {"host": "a"}, "metrics": {"host": "m"}, "old": 2})");
  const std::vector<std::string> changed = changed_settings(before, after);
  // Comparing vectors makes the order count too: the names must come out sorted, whichever of the
  // two configurations they were found in.
  EXPECT_EQ(changed, (std::vector<std::string>{"http", "metrics", "old", "tuning.cycle_secs",
                                               "tuning.failed_query_cycles"}));
  EXPECT_TRUE(changed_settings(after, after).empty());
  // Whole sections appear here next to single keys because changed_settings reports an added or
  // removed section by its bare name, and that name needs an answer as well.
  for (const char* now : {"tuning.cycle_secs", "tuning.failed_query_cycles", "http", "http.listen",
                          "alerting.ssl_cert", "metrics", "metrics.host", "timestream.region"})
    EXPECT_TRUE(taken_at_run_time(now)) << now;
  // The decision rests on the name alone, as no configuration is passed in. Connection keys of the
  // stores are taken at run time, although the bare name check_store below is not.
  for (const char* now : {"check_store.host", "state_store.port", "state_store.password_file",
                          "sources", "sources.influx"})
    EXPECT_TRUE(taken_at_run_time(now)) << now;
  // The answer can differ within one section: tuning.cycle_secs is taken at run time but
  // tuning.worker_threads is not, and alerting.ssl_cert is but alerting.outbox_limit is not.
  // Adding or removing all of alerting counts as not taken.
  for (const char* later :
       {"tuning.worker_threads", "check_store", "alerting", "alerting.outbox_limit"})
    EXPECT_FALSE(taken_at_run_time(later)) << later;
}

// Being valid JSON is not enough: an array or a string at the top level is refused just like
// broken text. An empty file is an error too, not an empty configuration.
TEST(ConfigFileTest, ReadsAnObjectAndRejectsEverythingElse) {
  testing::TempDir dir;
  struct Case {
    const char* content;
    bool ok;
  };
  const Case cases[] = {
      {R"({"check_store": {"host": "h", "prefix": "p"}})", true},
      {"[1, 2]", false},
      {"\"text\"", false},
      {"{\"unclosed\": ", false},
      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    testing::write_file(dir.file("k.conf"), c.content);
    if (c.ok) {
      EXPECT_TRUE(read_config_file(dir.file("k.conf")).is_object());
    } else {
      EXPECT_THROW(read_config_file(dir.file("k.conf")), StartupError);
    }
  }
  // An absent file must raise the same error type as a malformed one, so a caller can handle both
  // in one place.
  EXPECT_THROW(read_config_file(dir.file("missing.conf")), StartupError);
}

TEST(StoreSettingsTest, BothKeysAreRequiredText) {
  EXPECT_EQ(store_settings(kFileConfig, "state_store").host, "states.example");
  EXPECT_EQ(store_settings(kFileConfig, "state_store").prefix, "state");
  // In turn: the section is missing, the prefix is missing, the host is missing, the host is a
  // number, and the section is a string instead of an object.
  const json broken[] = {
      json::parse(R"({})"),
      json::parse(R"({"check_store": {"host": "h"}})"),
      json::parse(R"({"check_store": {"prefix": "p"}})"),
      json::parse(R"({"check_store": {"host": 5, "prefix": "p"}})"),
      json::parse(R"({"check_store": "h"})"),
  };
  for (const json& config : broken) {
    SCOPED_TRACE(config.dump());
    EXPECT_THROW(store_settings(config, "check_store"), StartupError);
  }
}

TEST(WorkerCountTest, ConfiguredValueIsCappedAt50AndKeptAsGivenBelowOne) {
  // The second argument of worker_count is the fallback, used when the key or its whole section is
  // absent; a configured 80 comes back as 50. 18446744073709551615 is the largest unsigned 64-bit
  // number and would turn into -1 if read as signed, so the cap has to be applied before any such
  // conversion.
  const std::pair<const char*, std::int64_t> cases[] = {
      {R"({})", 2},
      {R"({"tuning": {}})", 2},
      {R"({"tuning": {"worker_threads": 8}})", 8},
      {R"({"tuning": {"worker_threads": 50}})", 50},
      {R"({"tuning": {"worker_threads": 80}})", 50},
      {R"({"tuning": {"worker_threads": 18446744073709551615}})", 50},
      {R"({"tuning": {"worker_threads": 1}})", 1},
  };
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(worker_count(json::parse(text), 2), expected);
  }
  // A value of the wrong type does not fall back to the default. That includes null: the key is
  // present, so it is an error, whereas leaving the key out gives 2.
  for (const char* text :
       {R"({"tuning": {"worker_threads": "4"}})", R"({"tuning": {"worker_threads": 4.5}})",
        R"({"tuning": {"worker_threads": null}})"}) {
    SCOPED_TRACE(text);
    EXPECT_THROW(worker_count(json::parse(text), 2), StartupError);
  }
  // No worker runs then; the value stays as given, for the log line that reports it.
  const std::pair<const char*, std::int64_t> none[] = {
      {R"({"tuning": {"worker_threads": 0}})", 0},
      {R"({"tuning": {"worker_threads": -4}})", -4},
      {R"({"tuning": {"worker_threads": -9999999999}})", -9999999999},
  };
  // -9999999999 lies below the 32-bit range, so the count must stay 64 bits wide all the way to
  // the result.
  for (const auto& [text, expected] : none) {
    SCOPED_TRACE(text);
    EXPECT_EQ(worker_count(json::parse(text), 2), expected);
  }
}

TEST(StoreSettingsTest, ConnectionKeysLoginAndTls) {
  testing::TempDir dir;
  testing::write_file(dir.file("secret"), "file-secret\n");
  const json base = {{"host", "redis.internal"}, {"prefix", "state"}};
  // Lays the extra keys over a fresh copy of the two required ones, so settings from one call
  // cannot leak into the next.
  auto section = [&](json extra) {
    json config = base;
    config.update(extra);
    return json{{"state_store", config}};
  };
  // With host and prefix alone, the password and TLS settings stay unset rather than empty, and
  // the settings remember the name of the section they were read from.
  const StoreSettings defaults = store_settings(section(json::object()), "state_store");
  EXPECT_EQ(defaults.port, 6379);
  EXPECT_EQ(defaults.database, 0);
  EXPECT_FALSE(defaults.password.has_value());
  EXPECT_FALSE(defaults.tls.has_value());
  EXPECT_EQ(defaults.section, "state_store");

  const StoreSettings full = store_settings(section({{"port", 6380},
                                                     {"database", 2},
                                                     {"username", "kelp"},
                                                     {"password_file", dir.file("secret")},
                                                     {"tls", true},
                                                     {"tls_ca_file", "ca.crt"},
                                                     {"tls_server_name", "redis.example"}}),
                                            "state_store");
  EXPECT_EQ(full.port, 6380);
  EXPECT_EQ(full.database, 2);
  EXPECT_EQ(full.username, "kelp");
  EXPECT_EQ(full.password, "file-secret");  // without the line end
  ASSERT_TRUE(full.tls.has_value());
  EXPECT_EQ(full.tls->ca_file, "ca.crt");
  EXPECT_EQ(full.tls->server_name, "redis.example");
  // An explicit false wins over other TLS keys: the CA file given beside it does not switch TLS
  // on.
  EXPECT_FALSE(store_settings(section({{"tls", false}, {"tls_ca_file", "x"}}), "state_store")
                   .tls.has_value());

  // Pairs the offending keys with a part of the message they must produce. Some rows have valid
  // values that clash: a username without a password, two sources for the password, or a client
  // certificate without its key.
  const std::pair<json, std::string> refused[] = {
      {{{"port", 0}}, "port"},
      {{{"port", "6379"}}, "port"},
      {{{"database", -1}}, "database"},
      {{{"database", "1"}}, "database"},
      {{{"database", 1.5}}, "database"},
      {{{"username", "kelp"}}, "has a username but no password"},
      {{{"password", "inline-secret"}, {"password_file", dir.file("secret")}},
       "has both password and password_file"},
      {{{"password_file", dir.file("missing")}},
       "Cannot read the password_file " + dir.file("missing")},
      {{{"tls", "yes"}}, "must be true or false"},
      {{{"tls", true}, {"tls_cert", "c.crt"}}, "needs both tls_cert and tls_key"},
  };
  for (const auto& [extra, message] : refused) {
    SCOPED_TRACE(extra.dump());
    try {
      store_settings(section(extra), "state_store");
      // Records the failure and goes on, so one wrongly accepted row does not hide the results of
      // those after it.
      ADD_FAILURE() << "accepted";
    } catch (const StartupError& error) {
      EXPECT_NE(std::string(error.what()).find(message), std::string::npos) << error.what();
      // No message may repeat a password. The word is part of the inline password and of the
      // file's name and content, so quoting any of them would be caught, while the path of the
      // unreadable file is expected in its message.
      EXPECT_EQ(std::string(error.what()).find("secret"), std::string::npos) << error.what();
    }
  }
}

// Values are converted to the type the key needs: ports and databases become numbers, and "true"
// and "off" become JSON booleans. A password stays text.
TEST(EnvironmentOverridesTest, ConnectionKeysOfTheStores) {
  json config = kFileConfig;
  const std::map<std::string, std::string> environment{{"VELMORA_CHECK_STORE_PORT", "6380"},
                                                       {"VELMORA_CHECK_STORE_TLS", "true"},
                                                       {"VELMORA_STATE_STORE_PASSWORD", "pw"},
                                                       {"VELMORA_STATE_STORE_DATABASE", "3"},
                                                       {"VELMORA_STATE_STORE_TLS", "off"}};
  apply_environment_overrides(config, [&](const char* name) -> const char* {
    const auto found = environment.find(name);
    return found == environment.end() ? nullptr : found->second.c_str();
  });
  EXPECT_EQ(config["check_store"]["port"], 6380);
  EXPECT_EQ(config["check_store"]["tls"], true);
  EXPECT_EQ(config["state_store"]["password"], "pw");
  EXPECT_EQ(config["state_store"]["database"], 3);
  EXPECT_EQ(config["state_store"]["tls"], false);
  json bad = kFileConfig;
  // A word that is not understood as a boolean stops start-up instead of counting as false, which
  // would leave the connection without TLS unnoticed.
  EXPECT_THROW(apply_environment_overrides(bad,
                                           [](const char* name) -> const char* {
                                             return std::string(name) == "VELMORA_CHECK_STORE_TLS"
                                                        ? "maybe"
                                                        : nullptr;
                                           }),
               StartupError);
}

TEST(AlertingSettingsTest, OptionalKeysHaveDefaultsAndBadValuesStopStartUp) {
  const json section = kFileConfig.at("alerting");
  struct Case {
    const char* name;
    json alerting;  // null: no section
    bool valid;
    std::size_t outbox_limit;
    long long drain_ms;
  };
  // drain_secs is given in seconds, fractions allowed, and kept in milliseconds, so 0.5 becomes
  // 500. Zero is valid for the drain but not for the outbox limit, which must be a whole number of
  // at least 1. Left out, they come to 10000 messages and 10000 ms.
  const Case cases[] = {
      {"defaults", section, true, 10'000, 10'000},
      {"both set",
       with(with(section, "/outbox_limit"_json_pointer, 5), "/drain_secs"_json_pointer, 0.5), true,
       5, 500},
      {"no drain at all", with(section, "/drain_secs"_json_pointer, 0), true, 10'000, 0},
      {"outbox of none", with(section, "/outbox_limit"_json_pointer, 0), false, 0, 0},
      {"outbox as text", with(section, "/outbox_limit"_json_pointer, "5"), false, 0, 0},
      {"fractional outbox", with(section, "/outbox_limit"_json_pointer, 2.5), false, 0, 0},
      {"negative drain", with(section, "/drain_secs"_json_pointer, -1), false, 0, 0},
      {"no host", json{{"ssl_cert", "c"}, {"ssl_key", "k"}}, false, 0, 0},
      {"key not text", with(section, "/ssl_key"_json_pointer, 1), false, 0, 0},
      {"not an object", json::array(), false, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    json config = kFileConfig;
    // Replaces the whole section instead of merging into it, so the row without a host really has
    // none.
    config["alerting"] = c.alerting;
    if (!c.valid) {
      EXPECT_THROW(alerting_settings(config), StartupError);
      continue;
    }
    const auto settings = alerting_settings(config);
    ASSERT_TRUE(settings.has_value());
    EXPECT_EQ(settings->host, "alerts");
    EXPECT_EQ(settings->outbox_limit, c.outbox_limit);
    EXPECT_EQ(settings->drain_time.count(), c.drain_ms);
  }
  // Leaving the section out is allowed and yields no settings; a section that is present but
  // malformed throws, as the rows above show.
  json without = kFileConfig;
  without.erase("alerting");
  EXPECT_FALSE(alerting_settings(without).has_value());
}

TEST(TuningSettingsTest, CycleAndFailureCountAreCheckedWhenGiven) {
  struct Case {
    json tuning;
    bool valid;
    double cycle_secs;
    int failed_query_cycles;
  };
  // An empty section gives the defaults of 60 seconds and 3 cycles. The cycle may be fractional
  // but not below 1, so 2.5 passes and 0.5 does not; the failure count must be a whole number from
  // 1 up. The zeros in refused rows are not compared.
  const Case cases[] = {
      {json::object(), true, 60, 3},
      {json{{"cycle_secs", 1}, {"failed_query_cycles", 1}}, true, 1, 1},
      {json{{"cycle_secs", 2.5}}, true, 2.5, 3},
      {json{{"cycle_secs", 0.5}}, false, 0, 0},
      {json{{"cycle_secs", "60"}}, false, 0, 0},
      {json{{"failed_query_cycles", 0}}, false, 0, 0},
      {json{{"failed_query_cycles", 1.5}}, false, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tuning.dump());
    const json config = with(kFileConfig, "/tuning"_json_pointer, c.tuning);
    if (!c.valid) {
      EXPECT_THROW(tuning_settings(config), StartupError);
      continue;
    }
    const TuningSettings settings = tuning_settings(config);
    EXPECT_EQ(settings.cycle_secs, c.cycle_secs);
    EXPECT_EQ(settings.failed_query_cycles, c.failed_query_cycles);
  }
}

// The flag accepts real JSON booleans and nothing that merely resembles one: "true", 1 and null
// all throw. Leaving out the key, or the whole tuning section, means false.
TEST(DaemonConfigTest, ClosingAtExpiryIsOffUnlessTuningSaysTrue) {
  EXPECT_FALSE(tuning_settings(json::object()).close_on_expiry);
  EXPECT_TRUE(tuning_settings(json{{"tuning", {{"close_on_expiry", true}}}}).close_on_expiry);
  EXPECT_FALSE(tuning_settings(json{{"tuning", {{"close_on_expiry", false}}}}).close_on_expiry);
  for (const json& wrong : {json("true"), json(1), json(nullptr)}) {
    EXPECT_THROW(tuning_settings(json{{"tuning", {{"close_on_expiry", wrong}}}}), StartupError)
        << wrong.dump();
  }
}

TEST(ConfigFileTest, ShippedExamplesAreComplete) {
  for (const char* file : {"/deploy/kelpwarden.conf", "/deploy/demo/kelpwarden.conf"}) {
    SCOPED_TRACE(file);
    const nlohmann::json config = read_config_file(std::string(KELPWARDEN_SOURCE_DIR) + file);
    EXPECT_NO_THROW(store_settings(config, "check_store"));
    EXPECT_NO_THROW(store_settings(config, "state_store"));
    // The fallback passed here is 0, so a positive result proves that the example file sets a
    // worker count itself.
    EXPECT_GT(worker_count(config, 0), 0);
    for (const char* section : {"timestream", "alerting", "metrics"}) {
      EXPECT_TRUE(config.contains(section)) << section;
    }
  }
}

// Each variable alone changes exactly its own key of its own section, and nothing else: a variable
// applied to the wrong store would otherwise go unnoticed.
TEST(EnvironmentOverridesTest, EachVariableChangesExactlyItsOwnKey) {
  // text is what the variable holds and expected is the JSON value it must turn into, so "8087"
  // has to arrive as a number and "yes" as true.
  struct Case {
    const char* variable;
    const char* section;
    const char* key;
    const char* text;
    json expected;
  };
  const std::vector<Case> cases{
      {"VELMORA_ALERTING_HOST", "alerting", "host", "alerts.example", "alerts.example"},
      {"VELMORA_ALERTING_SSL_CERT", "alerting", "ssl_cert", "/c.pem", "/c.pem"},
      {"VELMORA_ALERTING_SSL_KEY", "alerting", "ssl_key", "/k.pem", "/k.pem"},
      {"VELMORA_CHECK_STORE_HOST", "check_store", "host", "redis-c", "redis-c"},
      {"VELMORA_CHECK_STORE_PREFIX", "check_store", "prefix", "pc", "pc"},
      {"VELMORA_STATE_STORE_HOST", "state_store", "host", "redis-s", "redis-s"},
      {"VELMORA_STATE_STORE_PREFIX", "state_store", "prefix", "ps", "ps"},
      {"VELMORA_METRICS_HOST", "metrics", "host", "influx", "influx"},
      {"VELMORA_METRICS_PORT", "metrics", "port", "8087", 8087},
      {"VELMORA_METRICS_DBNAME", "metrics", "dbname", "db2", "db2"},
      {"VELMORA_METRICS_URI", "metrics", "write_uri", "/w2", "/w2"},
      {"VELMORA_SVC_TS_REGION", "timestream", "region", "us-east-2", "us-east-2"},
      {"VELMORA_SVC_TS_WORK_THREADS", "tuning", "worker_threads", "7", 7},
      {"VELMORA_CHECK_STORE_PORT", "check_store", "port", "6390", 6390},
      {"VELMORA_CHECK_STORE_DATABASE", "check_store", "database", "4", 4},
      {"VELMORA_CHECK_STORE_USERNAME", "check_store", "username", "cu", "cu"},
      {"VELMORA_CHECK_STORE_PASSWORD", "check_store", "password", "cp", "cp"},
      {"VELMORA_CHECK_STORE_PASSWORD_FILE", "check_store", "password_file", "/cpf", "/cpf"},
      {"VELMORA_CHECK_STORE_TLS", "check_store", "tls", "yes", true},
      {"VELMORA_CHECK_STORE_TLS_CA_FILE", "check_store", "tls_ca_file", "/cca", "/cca"},
      {"VELMORA_CHECK_STORE_TLS_CERT", "check_store", "tls_cert", "/cc", "/cc"},
      {"VELMORA_CHECK_STORE_TLS_KEY", "check_store", "tls_key", "/ck", "/ck"},
      {"VELMORA_CHECK_STORE_TLS_SERVER_NAME", "check_store", "tls_server_name", "cn", "cn"},
      {"VELMORA_STATE_STORE_PORT", "state_store", "port", "6391", 6391},
      {"VELMORA_STATE_STORE_DATABASE", "state_store", "database", "5", 5},
      {"VELMORA_STATE_STORE_USERNAME", "state_store", "username", "su", "su"},
      {"VELMORA_STATE_STORE_PASSWORD", "state_store", "password", "sp", "sp"},
      {"VELMORA_STATE_STORE_PASSWORD_FILE", "state_store", "password_file", "/spf", "/spf"},
      {"VELMORA_STATE_STORE_TLS", "state_store", "tls", "off", false},
      {"VELMORA_STATE_STORE_TLS_CA_FILE", "state_store", "tls_ca_file", "/sca", "/sca"},
      {"VELMORA_STATE_STORE_TLS_CERT", "state_store", "tls_cert", "/sc", "/sc"},
      {"VELMORA_STATE_STORE_TLS_KEY", "state_store", "tls_key", "/sk", "/sk"},
      {"VELMORA_STATE_STORE_TLS_SERVER_NAME", "state_store", "tls_server_name", "sn", "sn"},
  };
  // The number has to change together with the table, so a row dropped by accident does not go
  // unnoticed.
  ASSERT_EQ(cases.size(), 33u);
  // Has all sections the table names, because a variable whose section is missing throws. tls
  // starts as true in both stores, so the "off" row has a value to change.
  const json base{{"alerting", {{"host", "a"}}},
                  {"check_store", {{"host", "c"}, {"prefix", "c"}, {"tls", true}}},
                  {"state_store", {{"host", "s"}, {"prefix", "s"}, {"tls", true}}},
                  {"metrics", {{"host", "m"}}},
                  {"timestream", {{"region", "r"}}},
                  {"tuning", json::object()}};
  for (const Case& test : cases) {
    SCOPED_TRACE(test.variable);
    json config = base;
    apply_environment_overrides(config, [&](const char* name) -> const char* {
      return std::string(name) == test.variable ? test.text : nullptr;
    });
    // Built from the untouched base by setting a single key, so a value written to the other store
    // shows up as a difference. On failure the printed diff lists what the override really
    // changed.
    json expected = base;
    expected[test.section][test.key] = test.expected;
    EXPECT_EQ(config, expected) << json::diff(base, config).dump();
  }
}

// Fractions below one second are refused along with zero and negative values; a deadline of 1 is
// accepted.
TEST(TuningSettingsTest, AQueryDeadlineOfZeroIsRefused) {
  for (const json& deadline : {json(0), json(-1), json(0.5)}) {
    SCOPED_TRACE(deadline.dump());
    EXPECT_THROW(tuning_settings(json{{"tuning", {{"query_deadline_secs", deadline}}}}),
                 StartupError);
  }
  EXPECT_EQ(tuning_settings(json{{"tuning", {{"query_deadline_secs", 1}}}}).query_deadline_secs, 1);
}

}  // namespace
}  // namespace kelpwarden
