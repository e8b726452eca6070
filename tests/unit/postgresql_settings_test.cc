#include "sources/postgresql_settings.h"

#include <gtest/gtest.h>

#include "sources/source_settings.h"
#include "support/process.h"

namespace kelpwarden {
namespace {

using nlohmann::json;

json with_source(json entry) {
  return json{{"sources", {{"pg", std::move(entry)}}}};
}

TEST(PostgresqlSettingsTest, ReadsTheConnectionWithItsPassword) {
  testing::TempDir dir;
  testing::write_file(dir.file("password"), "r3ader\n");
  testing::write_file(dir.file("ca.pem"), "not checked here\n");
  const json config = with_source({{"type", "postgresql"},
                                   {"host", "db.internal"},
                                   {"port", 6432},
                                   {"dbname", "metrics"},
                                   {"user", "kelpwarden"},
                                   {"password_file", dir.file("password")},
                                   {"sslmode", "verify-full"},
                                   {"sslrootcert", dir.file("ca.pem")}});
  EXPECT_TRUE(source_problems(config).empty());
  const PostgresqlSettings settings = source_setting(config, "pg").postgresql;
  EXPECT_EQ(settings.host, "db.internal");
  EXPECT_EQ(settings.port, 6432);
  EXPECT_EQ(settings.dbname, "metrics");
  EXPECT_EQ(settings.user, "kelpwarden");
  EXPECT_EQ(settings.password, "r3ader");
  EXPECT_EQ(settings.sslmode, "verify-full");
  EXPECT_EQ(settings.sslrootcert, dir.file("ca.pem"));
  // What is absent is libpq's: port 5432, its own sslmode, no password (a .pgpass may give one).
  const PostgresqlSettings plain = source_setting(with_source({{"type", "postgresql"},
                                                               {"host", "/run/postgresql"},
                                                               {"dbname", "metrics"},
                                                               {"user", "kelpwarden"}}),
                                                  "pg")
                                       .postgresql;
  EXPECT_EQ(plain.port, 5432);
  EXPECT_FALSE(plain.sslmode);
  EXPECT_FALSE(plain.password);
  EXPECT_FALSE(plain.sslrootcert);
}

TEST(PostgresqlSettingsTest, EachMistakeIsOneProblemNamingTheSource) {
  const json base{{"type", "postgresql"}, {"host", "127.0.0.1"}, {"dbname", "d"}, {"user", "u"}};
  const auto changed = [&](const char* key, json value) {
    json entry = base;
    if (value.is_null()) {
      entry.erase(key);
    } else {
      entry[key] = std::move(value);
    }
    return entry;
  };
  const std::vector<std::pair<json, std::string>> cases{
      {changed("host", nullptr), "The source pg has no key host"},
      {changed("dbname", nullptr), "The source pg has no key dbname"},
      {changed("user", nullptr), "The source pg has no key user"},
      {changed("user", ""), "The key user of the source pg must be text, not \"\""},
      {changed("port", "5432"),
       "The port of the source pg must be a number from 1 to 65535, not \"5432\""},
      {changed("port", 70000),
       "The port of the source pg must be a number from 1 to 65535, not 70000"},
      {changed("sslmode", "verify"),
       "The sslmode of the source pg is verify, not one of disable, allow, prefer, require, "
       "verify-ca, verify-full"},
      {changed("password_file", "/nonexistent/secret"),
       "Cannot read the password_file /nonexistent/secret of the section sources.pg: "},
      {changed("sslrootcert", "/nonexistent/ca.pem"),
       "Cannot read the sslrootcert /nonexistent/ca.pem of the source pg: "},
      {changed("dbnmae", "d"),
       "The source pg of type postgresql has a key dbnmae that does not belong to it (did you "
       "mean dbname?)"},
      {changed("database", "d"),
       "The source pg of type postgresql has a key database that does not belong to it"},
      {changed("type", "postgres"),
       "The source pg has an unknown type postgres (did you mean postgresql?)"},
  };
  for (const auto& [entry, problem] : cases) {
    const std::vector<std::string> problems = source_problems(with_source(entry));
    ASSERT_EQ(problems.size(), 1u) << entry.dump();
    EXPECT_EQ(problems[0].rfind(problem, 0), 0u) << problems[0];
  }
}

}  // namespace
}  // namespace kelpwarden
