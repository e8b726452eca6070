#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

#include "rules/query_client.h"
#include "sources/postgresql_settings.h"

struct pg_conn;

namespace kelpwarden {

// The server refused the connection or the query, or the query ran out of time; what() is the
// server's own text where it gave one.
class PostgresqlError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct PostgresqlOptions {
  PostgresqlSettings connection;
  // Rows are handed over in pages of this many rows (the last may hold fewer), or fewer when
  // their text reaches half of max_response_bytes.
  std::size_t page_rows = 1000;
  // The server's statement_timeout; the client waits this long plus a grace for the server's own
  // answer, then abandons the connection. Also bounds connecting.
  std::chrono::milliseconds query_deadline{50000};
  std::size_t max_response_bytes = 64 * 1024 * 1024;
  // Asked while waiting for the server; true abandons the query at once (shutdown).
  std::function<bool()> cancelled = nullptr;
};

// Runs SQL queries on a PostgreSQL server through libpq, over one kept connection that is made
// again after it broke. The session has default_transaction_read_only on and the query deadline
// as its statement_timeout; each query is one statement sent with the extended query protocol
// (which refuses several statements), inside a READ ONLY transaction that is rolled back
// afterwards, so that not even a SET outlives it. Rows are read one at a time (single-row mode)
// and handed over in pages: no more than a page is held. A page's columns are the result's column
// names; a NULL is a cell without a value. A statement that returns no rows is refused. Owned and
// used by one thread.
class PostgresqlQueryClient final : public QueryClient {
 public:
  explicit PostgresqlQueryClient(PostgresqlOptions options);
  ~PostgresqlQueryClient() override;
  PostgresqlQueryClient(const PostgresqlQueryClient&) = delete;
  PostgresqlQueryClient& operator=(const PostgresqlQueryClient&) = delete;

  nlohmann::json query(const std::string& query_string) override;
  bool query_pages(const std::string& query_string, const PageHandler& on_page) override;
  std::uint64_t take_response_bytes() override;

 private:
  struct ConnectionCloser {
    void operator()(pg_conn* connection) const;
  };
  using Connection = std::unique_ptr<pg_conn, ConnectionCloser>;

  void connect(std::chrono::steady_clock::time_point deadline);
  // Waits until the connection's socket can be read (or written); throws past `deadline` or when
  // cancelled, after dropping the connection.
  void wait_socket(bool for_write, std::chrono::steady_clock::time_point deadline);
  // Sends a statement of the client's own (BEGIN, ROLLBACK) and waits for its end.
  void run_command(const char* command, std::chrono::steady_clock::time_point deadline);
  [[noreturn]] void fail(const std::string& text);

  PostgresqlOptions options_;
  Connection connection_;
  std::uint64_t response_bytes_ = 0;  // row text read since take_response_bytes() last asked
};

}  // namespace kelpwarden
