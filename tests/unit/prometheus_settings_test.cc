#include <gtest/gtest.h>

#include "sources/source_settings.h"
#include "support/process.h"

namespace kelpwarden {
namespace {

using nlohmann::json;

class PrometheusSettingsTest : public ::testing::Test {
 protected:
  PrometheusSettingsTest() {
    testing::write_file(password_, "pa55\n");
    testing::write_file(token_, "tok\n");
  }
  static json with_source(json entry) { return json{{"sources", {{"prom", std::move(entry)}}}}; }

  testing::TempDir dir_;
  const std::string password_ = dir_.file("password");
  const std::string token_ = dir_.file("token");
};

TEST_F(PrometheusSettingsTest, ReadsTheConnectionTheSecretsAndTheHeaders) {
  const json config = with_source({{"type", "prometheus"},
                                   {"url", "https://mimir.example/prometheus"},
                                   {"bearer_token_file", token_},
                                   {"headers", {{"X-Scope-OrgID", "team-a"}, {"X-Extra", "1"}}}});
  EXPECT_TRUE(source_problems(config).empty());
  const SourceSettings source = source_setting(config, "prom");
  EXPECT_EQ(source.type, "prometheus");
  EXPECT_EQ(source.prometheus.url, "https://mimir.example/prometheus");
  EXPECT_EQ(source.prometheus.bearer_token, "tok");
  EXPECT_FALSE(source.prometheus.username);
  EXPECT_EQ(source.prometheus.headers, (std::vector<std::pair<std::string, std::string>>{
                                           {"X-Extra", "1"}, {"X-Scope-OrgID", "team-a"}}));
  const SourceSettings basic = source_setting(with_source({{"type", "prometheus"},
                                                           {"url", "http://127.0.0.1:9090"},
                                                           {"username", "reader"},
                                                           {"password_file", password_}}),
                                              "prom");
  EXPECT_EQ(basic.prometheus.username, "reader");
  EXPECT_EQ(basic.prometheus.password, "pa55");
  EXPECT_FALSE(basic.prometheus.bearer_token);
}

TEST_F(PrometheusSettingsTest, EachMistakeIsOneProblemNamingTheSource) {
  const json base{{"type", "prometheus"}, {"url", "http://127.0.0.1:9090"}};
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
      {changed("type", "prometeus"),
       "The source prom has an unknown type prometeus (did you mean prometheus?)"},
      {changed("url", nullptr), "The source prom has no key url"},
      {changed("url", "http://127.0.0.1:9090/?x=1"),
       "The url of the source prom is not an http or https URL: it has a query part"},
      {changed("database", "d"),
       "The source prom of type prometheus has a key database that does not belong to it"},
      {changed("baerer_token_file", token_),
       "The source prom of type prometheus has a key baerer_token_file that does not belong to it "
       "(did you mean bearer_token_file?)"},
      {changed("bearer_token_file", "/nonexistent/token"),
       "Cannot read the bearer_token_file /nonexistent/token of the section sources.prom: "},
      {changed("ca_file", "/nonexistent/ca.pem"),
       "Cannot read the ca_file /nonexistent/ca.pem of the source prom: "},
      {changed("username", "reader"), "The source prom needs username and password_file together"},
      {[&] {
         json entry = changed("username", "reader");
         entry["password_file"] = password_;
         entry["bearer_token_file"] = token_;
         return entry;
       }(),
       "The source prom has bearer_token_file and username/password_file; keep one way to log in"},
      {changed("headers", json::array({"X-Scope-OrgID: a"})),
       "The key headers of the source prom must be a JSON object of header names to values"},
      {changed("headers", {{"X Scope", "a"}}),
       "The header X Scope of the source prom is not a header name"},
      // A value that would end the header and start another is refused, not sent.
      {changed("headers", {{"X-Scope-OrgID", "a\r\nX-Admin: 1"}}),
       "The header X-Scope-OrgID of the source prom must be text on one line"},
      {changed("headers", {{"X-Scope-OrgID", 5}}),
       "The header X-Scope-OrgID of the source prom must be text on one line"},
      {[&] {
         json entry = changed("bearer_token_file", token_);
         entry["headers"] = {{"authorization", "Bearer other"}};
         return entry;
       }(),
       "The source prom has an Authorization header and a way to log in; keep one"},
  };
  for (const Case& c : cases) {
    const std::vector<std::string> problems = source_problems(with_source(c.entry));
    ASSERT_EQ(problems.size(), 1u) << c.entry.dump();
    EXPECT_EQ(problems[0].rfind(c.problem, 0), 0u) << problems[0];
  }
}

}  // namespace
}  // namespace kelpwarden
