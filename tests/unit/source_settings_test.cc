/*
 * Checks how the sources section of the configuration is read and judged. Each test builds a small
 * JSON configuration and passes it to the reader, which yields settings with the secrets already
 * loaded from their files, or to the checker, which yields a list of problem texts. The last test
 * sends the same kind of mistake through the whole configuration check. A fixture supplies real
 * secret files in a temporary directory, so the file keys can be followed for real.
 */
#include "sources/source_settings.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include "daemon/config_check.h"
#include "daemon/daemon_config.h"
#include "support/process.h"

namespace kelpwarden {
namespace {

using nlohmann::json;

class SourceSettingsTest : public ::testing::Test {
 protected:
  SourceSettingsTest() {
    // The files end in a newline, as an editor would leave them, yet the tests expect "pa55" and
    // "tok": the line end is not part of a secret.
    testing::write_file(password_, "pa55\n");
    testing::write_file(token_, "tok\n");
  }
  // The doubled braces matter: nlohmann::json turns a list of pairs that start with a string into
  // an object, so this gives {"sources": {"influx": entry}}.
  json with_source(json entry) const { return json{{"sources", {{"influx", std::move(entry)}}}}; }

  // Members are initialised in the order of declaration, so the directory must stay above the two
  // paths that are built from it.
  testing::TempDir dir_;
  const std::string password_ = dir_.file("password");
  const std::string token_ = dir_.file("token");
};

TEST_F(SourceSettingsTest, ReadsAnInfluxqlSourceWithItsSecrets) {
  const json config = with_source({{"type", "influxql"},
                                   {"url", "https://influx.example:8086"},
                                   {"database", "telegraf"},
                                   {"retention_policy", "weekly"},
                                   {"username", "reader"},
                                   {"password_file", password_}});
  EXPECT_TRUE(source_problems(config).empty());
  const SourceSettings source = source_setting(config, "influx");
  EXPECT_EQ(source.type, "influxql");
  EXPECT_EQ(source.influxql.url, "https://influx.example:8086");
  EXPECT_EQ(source.influxql.database, "telegraf");
  EXPECT_EQ(source.influxql.retention_policy, "weekly");
  EXPECT_EQ(source.influxql.username, "reader");
  EXPECT_EQ(source.influxql.password, "pa55");
  // The other way to log in stays unset when its file key is absent.
  EXPECT_FALSE(source.influxql.token);
  const json with_token = with_source({{"type", "influxql"},
                                       {"url", "http://127.0.0.1:8086"},
                                       {"database", "d"},
                                       {"token_file", token_}});
  EXPECT_EQ(source_setting(with_token, "influx").influxql.token, "tok");
  // No section, no sources: every rule is a Timestream rule.
  EXPECT_TRUE(source_settings(json::object()).empty());
  // Asking for a name that is not configured throws, and the close name is offered as a
  // suggestion. FAIL catches the case where nothing is thrown.
  try {
    source_setting(config, "influks");
    FAIL() << "no error";
  } catch (const StartupError& error) {
    EXPECT_STREQ(error.what(), "the configuration has no source influks (did you mean influx?)");
  }
}

TEST_F(SourceSettingsTest, EachMistakeIsOneProblemNamingTheSource) {
  const json base{{"type", "influxql"}, {"url", "http://127.0.0.1:8086"}, {"database", "d"}};
  // Returns a copy of the valid entry with one key altered: null removes the key, any other value
  // sets or adds it. The base stays valid, so whatever is reported comes from that one change.
  const auto changed = [&](const char* key, json value) {
    json entry = base;
    if (value.is_null()) {
      entry.erase(key);
    } else {
      entry[key] = std::move(value);
    }
    return entry;
  };
  struct Case {
    json entry;
    std::string problem;
  };
  const std::vector<Case> cases{
      {changed("type", "influxdb"),
       "The source influx has an unknown type influxdb (did you mean "
       "influxql?)"},
      {changed("type", nullptr), "The source influx has no key type (one of influxql"},
      {changed("url", "ftp://host/"), "The url of the source influx is not an http or https URL: "},
      {changed("url", nullptr), "The source influx has no key url"},
      {changed("database", nullptr), "The source influx has no key database"},
      {changed("databse", "d"),
       "The source influx of type influxql has a key databse that does not belong to it (did you "
       "mean database?)"},
      {[&] {
         // The username goes in along with the password file, because one without the other is a
         // problem of its own and would hide the unreadable file this case is about.
         json entry = changed("password_file", "/nonexistent/secret");
         entry["username"] = "reader";
         return entry;
       }(),
       "Cannot read the password_file /nonexistent/secret of the section sources.influx: "},
      {changed("token_file", "/nonexistent/token"),
       "Cannot read the token_file /nonexistent/token of the section sources.influx: "},
      {changed("ca_file", "/nonexistent/ca.pem"),
       "Cannot read the ca_file /nonexistent/ca.pem of the source influx: "},
      {changed("username", "reader"),
       "The source influx needs username and password_file together"},
      {changed("database", 5), "The key database of the source influx must be text, not 5"},
      {"not an object", "The source influx is not a JSON object"},
  };
  for (const Case& c : cases) {
    const std::vector<std::string> problems = source_problems(with_source(c.entry));
    // An assertion that stops the test, since the next line reads element 0. Exactly one problem
    // also shows that a mistake does not set off follow-up messages.
    ASSERT_EQ(problems.size(), 1u) << c.entry.dump();
    // Only the start is compared: several expected texts break off before a tail, such as the
    // reason a file could not be read.
    EXPECT_EQ(problems[0].rfind(c.problem, 0), 0u) << problems[0];
  }
  EXPECT_EQ(
      source_problems(json{{"sources", json::array()}}),
      std::vector<std::string>{"The section sources is not a JSON object of sources by name"});
}

// check-config and start-up (which judges with the same check) see the same problems, as errors,
// and a valid sources section is no "section that is not read".
TEST_F(SourceSettingsTest, CheckConfigTellsTheProblemsAsErrors) {
  json config = with_source({{"type", "influxql"},
                             {"url", "http://127.0.0.1:8086"},
                             {"database", "d"},
                             {"tokn_file", token_}});
  // Runs the full check and keeps the texts of one severity, so errors and warnings can be looked
  // at separately.
  const auto texts = [](const json& checked, ConfigFinding::Severity severity) {
    std::vector<std::string> found;
    for (const ConfigFinding& finding : check_config(checked, 0)) {
      if (finding.severity == severity) found.push_back(finding.text);
    }
    return found;
  };
  const std::vector<std::string> errors = texts(config, ConfigFinding::Severity::error);
  // Searched for rather than compared as a whole list, because this configuration holds nothing
  // but a sources section and other findings may stand beside it.
  EXPECT_NE(std::find(errors.begin(), errors.end(),
                      "The source influx of type influxql has a key tokn_file that does not belong "
                      "to it (did you mean token_file?)"),
            errors.end());
  // With the misspelt key gone the source is valid again. Other errors may remain, but none may
  // mention a source.
  config["sources"]["influx"].erase("tokn_file");
  for (const std::string& text : texts(config, ConfigFinding::Severity::error)) {
    EXPECT_EQ(text.find("source"), std::string::npos) << text;
  }
  for (const std::string& text : texts(config, ConfigFinding::Severity::warning)) {
    EXPECT_EQ(text.find("sources"), std::string::npos) << text;
  }
}

}  // namespace
}  // namespace kelpwarden
