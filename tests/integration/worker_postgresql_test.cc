/*
 * Runs the worker against a live PostgreSQL, from a rule's SQL to the alerts, the log and the
 * rule's health. The fixture fills a table as the server's own user, then configures a source that
 * logs in as a role with read access only. The tests pass work items directly to a worker and
 * check what it leaves in config_. Direct queries through the fixture show what the table holds
 * afterwards.
 */
#include <gtest/gtest.h>

#include "daemon/worker.h"
#include "support/postgres_server.h"
#include "support/process.h"
#include "support/worker_fixture.h"

namespace kelpwarden {
namespace {

using nlohmann::json;

// The documentation's CPU rule written in SQL against a real PostgreSQL: the worker chooses the
// source's client by the rule's `source`, and everything after the rows is as for Timestream.
class WorkerPostgresqlTest : public testing::StoresFixture {
 protected:
  WorkerPostgresqlTest() {
    // Five rows, each with a purpose: web01 has two equal values to average, web02 is normal,
    // web03 has only a NULL, and web04 is an hour old. The times are relative to now() because the
    // rule's query looks back from the moment it runs.
    postgres_.execute(
        "CREATE ROLE reader LOGIN PASSWORD 'r3ad';"
        "CREATE TABLE cpu (ts timestamptz, host text, cpu text, usage numeric);"
        "GRANT SELECT ON cpu TO reader;"
        "INSERT INTO cpu VALUES (now() - interval '1 minute', 'web01', '0', 97.5),"
        " (now() - interval '2 minutes', 'web01', '0', 97.5),"
        " (now() - interval '1 minute', 'web02', '0', 12),"
        " (now() - interval '1 minute', 'web03', '0', NULL),"
        " (now() - interval '1 hour', 'web04', '0', 99);");
    // The file ends in a newline that the role's password does not have, so the login works only
    // if the line end is left out.
    testing::write_file(dir_.file("password"), "r3ad\n");
    config_.settings.replace(json{{"sources",
                                   {{"pg",
                                     {{"type", "postgresql"},
                                      {"host", "127.0.0.1"},
                                      {"port", postgres_.port()},
                                      {"dbname", "kelpwarden"},
                                      {"user", "reader"},
                                      {"password_file", dir_.file("password")}}}}}});
  }

  static json rule() {
    json rule = testing::cpu_rule();
    rule["source"] = "pg";
    // The placeholder stands inside the SQL quotes: filled with 15m it becomes interval '15m',
    // which PostgreSQL reads as 15 minutes. ORDER BY fixes the order of the rows.
    rule["query"] =
        "SELECT host, cpu, avg(usage) AS usage FROM cpu WHERE ts > now() - interval '{interval}'"
        " GROUP BY host, cpu ORDER BY host";
    rule["fields"] = {{"hostname", "host"}, {"objectname", "cpu"}, {"value", "usage"}};
    return rule;
  }

  testing::PostgresServer postgres_;
  testing::TempDir dir_;
  testing::QueryScript timestream_;  // never asked for a rule of a source
};

TEST_F(WorkerPostgresqlTest, ARuleOfTheSourceIsQueriedThereAndAlertedAsAnyRule) {
  Worker worker(config_, timestream_.factory());
  worker.handle(WorkItem{"metricquery:pg_cpu", rule()});
  std::map<std::string, std::pair<int, std::string>> alerts;
  for (const AlertPair& pair : drain(config_.alert_queue)) {
    alerts[pair.second.alert_hostname] = {pair.second.rc, pair.second.rc_text};
  }
  // web03's NULL average is skipped as a null cell is; web04 is older than the interval.
  ASSERT_EQ(alerts.size(), 2u);
  // The average of web01's two rows is (97.5 + 97.5) / 2 = 97.5, above the critical 95.5. One
  // group gives one alert, although two rows lie behind it.
  EXPECT_EQ(alerts["web01"], (std::pair<int, std::string>{2,
                                                          "CPU usage on web01/0 is 97.5% "
                                                          "(critical at 95.5)"}));
  EXPECT_EQ(alerts["web02"], (std::pair<int, std::string>{0,
                                                          "CPU usage on web02/0 is back to "
                                                          "12.0%"}));
  EXPECT_TRUE(timestream_.received.empty());
  const auto health = config_.query_health.rules().at("metricquery:pg_cpu");
  EXPECT_EQ(health.source, "pg");
  // Three groups came back: web01, web02 and web03. The NULL average counts as a row received even
  // though it leads to no alert, while web04 was filtered out by the server and is not counted.
  EXPECT_EQ(health.last_run->rows, 3);
}

TEST_F(WorkerPostgresqlTest, TheServersRefusalNamesTheSource) {
  Worker worker(config_, timestream_.factory());
  json writing = rule();
  // RETURNING gives the statement the same columns as the rule's own query, so if it were carried
  // out its result could be evaluated like any other.
  writing["query"] = "DELETE FROM cpu RETURNING host, cpu, usage";
  worker.handle(WorkItem{"metricquery:pg_cpu", writing});
  EXPECT_NE(log().find("An error occurred while executing the query of source pg for rule "
                       "CPU usage"),
            std::string::npos)
      << log();
  // The expected refusal is that of the read-only transaction, not of the role's missing DELETE
  // privilege.
  EXPECT_NE(log().find("The exception was: cannot execute DELETE in a read-only transaction"),
            std::string::npos)
      << log();
  // All five inserted rows are still there, which is checked in the table itself and not inferred
  // from the log.
  EXPECT_EQ(postgres_.scalar("SELECT count(*) FROM cpu"), "5");
  EXPECT_EQ(config_.query_health.rules().at("metricquery:pg_cpu").consecutive_failures, 1);
  EXPECT_TRUE(drain(config_.alert_queue).empty());
}

}  // namespace
}  // namespace kelpwarden
