/*
 * Runs the PostgreSQL query client against a real server and checks what comes back as text. The
 * fixture's server handle sets up the data and later looks at the table from outside, while the
 * client under test logs in as the table's owner. Queries reach the client through its paged call,
 * whose handler returns true to go on or false to stop, and the helpers flatten the pages or the
 * exception into strings to compare. Between them the tests cover result shape, refusal of writes,
 * the deadline, paging and early stops, and connection errors.
 */
#include "sources/postgresql_client.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "sources/source_clients.h"
#include "sources/source_settings.h"
#include "support/postgres_server.h"

namespace kelpwarden {
namespace {

// Every page's rows as "column=text" cells joined by spaces, one line a row; a cell without a
// value reads "column=-".
std::string rows_text(ResultPage& page) {
  std::string text;
  for (std::size_t row = 0; row < page.rows(); ++row) {
    for (std::size_t column = 0; column < page.column_info().size(); ++column) {
      const ResultPage::Cell cell = page.cell(row, column);
      text += fmt::format(
          "{}{}={}", column == 0 ? "" : " ", page.column_info()[column]["Name"].get<std::string>(),
          cell.kind == ResultPage::Cell::Kind::kScalar ? std::string(cell.text) : "-");
    }
    text += "\n";
  }
  return text;
}

// Returning true from the handler asks for the next page, so the text covers the whole result and
// page boundaries leave no trace in it.
std::string all_rows(QueryClient& client, const std::string& query) {
  std::string text;
  client.query_pages(query, [&](ResultPage& page) {
    text += rows_text(page);
    return true;
  });
  return text;
}

// Rows are thrown away; only the exception's text is kept. An empty string means that the query
// ran through.
std::string failure(QueryClient& client, const std::string& query) {
  try {
    all_rows(client, query);
  } catch (const std::exception& error) {
    return error.what();
  }
  return "";
}

// A cluster with a table of measurements owned by the role the daemon logs in as, so that only
// the read-only session and transaction stand between a query and the rows.
class PostgresqlClientTest : public ::testing::Test {
 protected:
  PostgresqlClientTest() {
    // The role has to exist before anything can be given to it. wipe() hides a DELETE behind a
    // plain SELECT, so looking at a statement's first word would not reveal the write. The values
    // of n add up to 1 + 2 + 3 = 6, which table() reports.
    server_.execute(
        "CREATE ROLE owner LOGIN PASSWORD 'own3r';"
        "CREATE TABLE measurements (host text, metric text, value double precision, n integer);"
        "ALTER TABLE measurements OWNER TO owner;"
        "INSERT INTO measurements VALUES ('web01', 'cpu', 99.5, 1), ('web02', 'cpu', NULL, 2),"
        " (NULL, 'disk', 0.25, 3);"
        "CREATE FUNCTION wipe() RETURNS bigint LANGUAGE sql AS"
        " 'WITH gone AS (DELETE FROM measurements RETURNING 1) SELECT count(*) FROM gone';"
        "ALTER FUNCTION wipe() OWNER TO owner;");
    // The file ends in a newline that is not part of the role's password, so a login succeeds only
    // if the newline is left out.
    testing::write_file(dir_.file("password"), "own3r\n");
  }

  // The changes are applied as a JSON merge patch: a key given replaces the default, a null
  // removes it, the rest stays. With {"dbname": "nope"} the host, port and user are still the
  // working ones.
  nlohmann::json config(nlohmann::json changes = nlohmann::json::object()) const {
    nlohmann::json entry{{"type", "postgresql"},   {"host", "127.0.0.1"},
                         {"port", server_.port()}, {"dbname", "kelpwarden"},
                         {"user", "owner"},        {"password_file", dir_.file("password")},
                         {"sslmode", "disable"}};
    entry.merge_patch(changes);
    return nlohmann::json{{"sources", {{"pg", entry}}}};
  }

  // The name passed to the factory must be the key that config() writes under "sources".
  std::unique_ptr<QueryClient> client(std::chrono::milliseconds deadline = std::chrono::seconds(10),
                                      nlohmann::json changes = nlohmann::json::object()) const {
    QueryClientHooks hooks;
    hooks.query_deadline = deadline;
    return source_client_factory(hooks)("pg", config(std::move(changes)));
  }

  // Reads the table through the server handle, not the client under test, so it sees only what was
  // committed. One stray row with n = 100 would turn "3 rows, 6 n" into "4 rows, 106 n". The
  // coalesce is needed because sum over no rows is NULL, which would make the whole string NULL.
  std::string table() const {
    return server_.scalar(
        "SELECT count(*) || ' rows, ' || coalesce(sum(n), 0) || ' n' FROM measurements");
  }

  // GoogleTest builds a new fixture for each test, so the table starts out with its three rows
  // every time.
  testing::PostgresServer server_;
  testing::TempDir dir_;
};

TEST_F(PostgresqlClientTest, RowsHaveTheResultsColumnNamesAndANullIsACellWithoutValue) {
  const auto pg = client(std::chrono::milliseconds(2500));
  EXPECT_EQ(all_rows(*pg, "SELECT host, metric, value AS usage, n FROM measurements ORDER BY n"),
            "host=web01 metric=cpu usage=99.5 n=1\n"
            "host=web02 metric=cpu usage=- n=2\n"
            "host=- metric=disk usage=0.25 n=3\n");
  // The rule's view: the NULL is no scalar, the evaluation skips its row.
  pg->query_pages("SELECT value FROM measurements WHERE n = 2", [](ResultPage& page) {
    EXPECT_EQ(page.rows(), 1u);
    EXPECT_NE(page.cell(0, 0).kind, ResultPage::Cell::Kind::kScalar);
    return true;
  });
  // An empty result still has its columns.
  int pages = 0;
  // The handler must run once even without rows, since the column names reach the caller only
  // through a page.
  pg->query_pages("SELECT host, value FROM measurements WHERE false", [&](ResultPage& page) {
    ++pages;
    EXPECT_EQ(page.rows(), 0u);
    EXPECT_EQ(page.column_info().dump(), R"([{"Name":"host"},{"Name":"value"}])");
    return true;
  });
  EXPECT_EQ(pages, 1);
  // The session and the transaction are read-only; the deadline is the server's time-out.
  EXPECT_EQ(all_rows(*pg,
                     "SELECT current_setting('default_transaction_read_only') AS session,"
                     " current_setting('transaction_read_only') AS tx,"
                     " current_setting('statement_timeout') AS timeout"),
            "session=on tx=on timeout=2500ms\n");
  // The whole-result form reads the same rows.
  EXPECT_EQ(pg->query("SELECT n FROM measurements WHERE n > 1 ORDER BY n").dump(),
            R"({"ColumnInfo":[{"Name":"n"}],"Rows":[{"Data":[{"ScalarValue":"2"}]},)"
            R"({"Data":[{"ScalarValue":"3"}]}]})");
}

TEST_F(PostgresqlClientTest, WritingQueriesAreRefusedAndTheTableStaysAsItWas) {
  const std::string before = table();
  // Later checks compare with this value, so the test stops here if the starting rows are not the
  // expected ones.
  ASSERT_EQ(before, "3 rows, 6 n");
  // One client serves all the cases in order, so a setting that outlived its own query would show
  // in the ones after it.
  const auto pg = client();
  struct Case {
    const char* query;
    const char* error;  // the start of the failure; empty: the query works (and writes nothing)
  };
  // The refusal of multiple commands comes when the server parses the string, before any part of
  // it runs, so a leading COMMIT cannot end the read-only transaction for the INSERT behind it.
  const std::vector<Case> cases{
      // A writing CTE is refused as its SELECT.
      {"WITH gone AS (DELETE FROM measurements RETURNING *) SELECT count(*) FROM gone",
       "cannot execute SELECT in a read-only transaction"},
      {"SELECT 1; COMMIT; INSERT INTO measurements VALUES ('x', 'y', 1, 100)",
       "cannot insert multiple commands into a prepared statement"},
      {"SET TRANSACTION READ WRITE; INSERT INTO measurements VALUES ('x', 'y', 1, 100)",
       "cannot insert multiple commands into a prepared statement"},
      {"INSERT INTO measurements VALUES ('x', 'y', 1, 100) RETURNING n",
       "cannot execute INSERT in a read-only transaction"},
      {"SELECT wipe()", "cannot execute SELECT in a read-only transaction"},
      {"SELECT n FROM measurements FOR UPDATE",
       "cannot execute SELECT FOR UPDATE in a read-only transaction"},
      {"COMMIT", "the statement is not a query: it returns no rows"},
      {"SET TRANSACTION READ WRITE", "the statement is not a query: it returns no rows"},
      // What a statement sets for the session ends with its transaction, rolled back...
      {"SET SESSION CHARACTERISTICS AS TRANSACTION READ WRITE",
       "the statement is not a query: it returns no rows"},
      {"SELECT set_config('default_transaction_read_only', 'off', false) AS was", ""},
      {"SELECT set_config('statement_timeout', '0', false) AS was", ""},
      // ...so that the next query is read-only still.
      {"CREATE TABLE probe (x integer)", "cannot execute CREATE TABLE in a read-only transaction"},
      {"TRUNCATE measurements", "cannot execute TRUNCATE TABLE in a read-only transaction"},
  };
  for (const Case& c : cases) {
    const std::string error = failure(*pg, c.query);
    // Searching backwards from position 0 can match only at the start, which makes this a prefix
    // test.
    EXPECT_EQ(error.rfind(c.error, 0), 0u) << c.query << ": " << error;
    // Checked after each case, so that a write is pinned to the query that made it.
    EXPECT_EQ(table(), before) << c.query;
  }
  // set_config with false as its last argument acts on the session and would survive a commit.
  // Seeing "on" and the default deadline of 10s again shows that the rollback undid both calls.
  EXPECT_EQ(all_rows(*pg,
                     "SELECT current_setting('default_transaction_read_only') AS session,"
                     " current_setting('statement_timeout') AS timeout"),
            "session=on timeout=10s\n");
  EXPECT_EQ(server_.scalar("SELECT count(*) FROM pg_tables WHERE tablename = 'probe'"), "0");
}

TEST_F(PostgresqlClientTest, AStatementLongerThanTheDeadlineIsCancelledByTheServer) {
  const auto pg = client(std::chrono::milliseconds(300));
  // The time-out aborts the statement but not the session, which is why the same client can answer
  // the next query.
  EXPECT_EQ(failure(*pg, "SELECT pg_sleep(20)"), "canceling statement due to statement timeout");
  // The connection goes on serving.
  EXPECT_EQ(all_rows(*pg, "SELECT 1 AS one"), "one=1\n");
}

TEST_F(PostgresqlClientTest, ALargeResultIsHandedOverInPagesWhileTheServerStillSends) {
  // Built directly instead of through client(), because the page size is set here in the options.
  PostgresqlOptions options;
  options.connection = source_setting(config(), "pg").postgresql;
  options.page_rows = 1000;
  PostgresqlQueryClient pg(options);
  std::vector<std::size_t> sizes;
  // The next n to arrive, kept across pages: a lost, repeated or swapped row at a page boundary
  // breaks the sequence.
  long long expected = 1;
  bool in_order = true;
  pg.query_pages("SELECT n, n * 2 AS twice FROM generate_series(1, 25500) AS n",
                 [&](ResultPage& page) {
                   sizes.push_back(page.rows());
                   EXPECT_EQ(page.column_info().dump(), R"([{"Name":"n"},{"Name":"twice"}])");
                   for (std::size_t row = 0; row < page.rows(); ++row) {
                     // Once a row is wrong the flag stays false, so one check after the query
                     // stands for all 25500 rows.
                     in_order = in_order && page.cell(row, 0).text == std::to_string(expected) &&
                                page.cell(row, 1).text == std::to_string(expected * 2);
                     ++expected;
                   }
                   return true;
                 });
  EXPECT_TRUE(in_order);
  EXPECT_EQ(expected, 25501);
  // 25500 rows at 1000 a page make 25 full pages and one of 500. The assertion also keeps front()
  // and back() from being called on an empty vector.
  ASSERT_EQ(sizes.size(), 26u);
  EXPECT_EQ(sizes.front(), 1000u);
  EXPECT_EQ(sizes.back(), 500u);

  // Far more rows than the socket buffers hold: the first page arrives while the statement still
  // runs, and the client that wants no more ends it.
  std::string state_then;
  int pages = 0;
  // The padding alone comes to about 200 MB.
  pg.query_pages("SELECT n, repeat('x', 100) AS pad FROM generate_series(1, 2000000) AS n",
                 [&](ResultPage& page) {
                   ++pages;
                   EXPECT_EQ(page.rows(), 1000u);
                   // Asked over another connection from inside the handler, while the client's
                   // statement is halfway. A statement already finished would not be "active", and
                   // a second client session would add its own state to the list.
                   state_then = server_.scalar(
                       "SELECT string_agg(state, ',') FROM pg_stat_activity"
                       " WHERE application_name = 'kelpwarden'");
                   return false;
                 });
  EXPECT_EQ(pages, 1);
  EXPECT_EQ(state_then, "active");
  // The next query makes its connection again.
  EXPECT_EQ(all_rows(pg, "SELECT 2 AS two"), "two=2\n");
  // So it does after a page's handler failed halfway through a result.
  EXPECT_THROW(pg.query_pages("SELECT n FROM generate_series(1, 5000) AS n",
                              [](ResultPage&) -> bool { throw std::runtime_error("handler"); }),
               std::runtime_error);
  EXPECT_EQ(all_rows(pg, "SELECT 3 AS three"), "three=3\n");
}

TEST_F(PostgresqlClientTest, ConnectionFailuresCarryLibpqsText) {
  const int closed_port = testing::free_loopback_port();
  testing::write_file(dir_.file("wrong"), "wrong\n");
  // Each case pairs a JSON object of settings to change with a piece of the expected error.
  const std::vector<std::pair<nlohmann::json, std::string>> cases{
      {{{"password_file", dir_.file("wrong")}},
       "password authentication failed for user \"owner\""},
      {{{"dbname", "nope"}}, "database \"nope\" does not exist"},
      {{{"port", closed_port}}, "Connection refused"},
      {{{"sslmode", "require"}}, "server does not support SSL, but SSL was required"},
  };
  for (const auto& [changes, text] : cases) {
    // Constructing the client lies outside failure(), so the connection error has to surface with
    // the query, not here.
    const auto pg = client(std::chrono::seconds(10), changes);
    const std::string error = failure(*pg, "SELECT 1");
    // Searched for anywhere in the message, since libpq may put the server's address and port in
    // front of the reason.
    EXPECT_NE(error.find(text), std::string::npos) << changes.dump() << ": " << error;
    // The password must not leak into an error text, whichever setting was wrong.
    EXPECT_EQ(error.find("own3r"), std::string::npos);
  }
}

}  // namespace
}  // namespace kelpwarden
