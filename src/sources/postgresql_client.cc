/*
 * Runs a query over libpq without blocking in it and hands the rows over in pages. The connection
 * is opened on first use and kept between queries; each query runs in its own read-only
 * transaction, which a ROLLBACK ends. Rows arrive one by one, are gathered as JSON text in a
 * PageBuilder and become a ResultPage once enough are held. Waits go through one function that
 * watches the deadline and the shutdown callback. A connection that fails or still has unread
 * results is closed, so the next query starts on a new one.
 */
#include "sources/postgresql_client.h"

#include <fmt/format.h>
#include <libpq-fe.h>
#include <poll.h>

#include <utility>
#include <vector>

#include "sources/page_text.h"

namespace kelpwarden {
namespace {

// How long past its statement_timeout the client waits for the server to say so itself.
constexpr std::chrono::milliseconds kServerGrace{2000};
// The longest single poll, and so about how long a shutdown request can go unnoticed while waiting
// for the server.
constexpr std::chrono::milliseconds kPollSlice{100};

// Results from PQgetResult belong to the caller, so they are held in a pointer that clears them on
// every way out, exceptions included.
struct ResultCloser {
  void operator()(PGresult* result) const { PQclear(result); }
};
using Result = std::unique_ptr<PGresult, ResultCloser>;

// libpq ends its messages with a newline, which would otherwise end up inside the exception text.
std::string trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

// The server's primary message of a failed result, else libpq's whole text.
std::string error_text(const PGresult* result, pg_conn* connection) {
  if (result != nullptr) {
    if (const char* primary = PQresultErrorField(result, PG_DIAG_MESSAGE_PRIMARY)) {
      return primary;
    }
    const std::string whole = trimmed(PQresultErrorMessage(result));
    if (!whole.empty()) return whole;
  }
  return trimmed(PQerrorMessage(connection));
}

// Gathers rows into the page shape the evaluation reads.
class PageBuilder {
 public:
  // Only the first result of a query sets the header; later calls return at once, since the rows
  // of one statement share the same columns.
  void set_columns(const PGresult* result) {
    if (!header_.empty()) return;
    header_ = "{\"ColumnInfo\":[";
    for (int column = 0; column < PQnfields(result); ++column) {
      header_ += column == 0 ? "{\"Name\":" : ",{\"Name\":";
      append_page_string(header_, PQfname(result, column));
      header_.push_back('}');
    }
    header_ += "],\"Rows\":[";
  }
  // Adds the rows of `result`; the bytes of their text.
  std::size_t add_rows(const PGresult* result) {
    // The difference in buffer size is returned, so the count covers the JSON around the values as
    // well as the values themselves.
    const std::size_t before = rows_.size();
    for (int row = 0; row < PQntuples(result); ++row) {
      rows_ += count_ == 0 ? "{\"Data\":[" : ",{\"Data\":[";
      ++count_;
      for (int column = 0; column < PQnfields(result); ++column) {
        if (column > 0) rows_.push_back(',');
        if (PQgetisnull(result, row, column)) {
          rows_ += "{\"NullValue\":true}";
        } else {
          rows_ += "{\"ScalarValue\":";
          // The explicit length spares a search for the terminating zero. Values arrive in text
          // format, so they can be copied as they are.
          append_page_string(rows_, std::string_view(PQgetvalue(result, row, column),
                                                     PQgetlength(result, row, column)));
          rows_.push_back('}');
        }
      }
      rows_ += "]}";
    }
    return rows_.size() - before;
  }
  std::size_t count() const { return count_; }
  std::size_t bytes() const { return rows_.size(); }
  // Closes the page text and starts a new batch. The header stays for the next page, and the count
  // must return to zero because add_rows uses it to decide whether a row needs a comma before it.
  ResultPage take(ResultPage recycled) {
    ResultPage page = ResultPage::parse(header_ + rows_ + "]}", std::move(recycled));
    rows_.clear();
    count_ = 0;
    return page;
  }

 private:
  std::string header_;
  std::string rows_;
  std::size_t count_ = 0;
};

}  // namespace

void PostgresqlQueryClient::ConnectionCloser::operator()(pg_conn* connection) const {
  PQfinish(connection);
}

PostgresqlQueryClient::PostgresqlQueryClient(PostgresqlOptions options)
    : options_(std::move(options)) {}

PostgresqlQueryClient::~PostgresqlQueryClient() = default;

// Closes the connection before throwing, so no later query finds it halfway through a command.
// Errors that leave the connection usable are thrown directly instead.
void PostgresqlQueryClient::fail(const std::string& text) {
  connection_.reset();
  throw PostgresqlError(text);
}

// Waits for the socket in short slices, checking for shutdown and the deadline before each one.
// Both end in fail(), so a caller that gets control back still has its connection.
void PostgresqlQueryClient::wait_socket(bool for_write,
                                        std::chrono::steady_clock::time_point deadline) {
  while (true) {
    if (options_.cancelled && options_.cancelled()) fail("the query was abandoned at shutdown");
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      fail(fmt::format("the query did not finish within {} s",
                       std::chrono::duration<double>(options_.query_deadline).count()));
    }
    // The socket is asked for again on each round, because libpq may change it while connecting,
    // for instance when it tries another address.
    pollfd waiting{PQsocket(connection_.get()), static_cast<short>(for_write ? POLLOUT : POLLIN),
                   0};
    if (waiting.fd < 0) fail("the connection to the server is closed");
    // The cast rounds down, so 0.4 ms left would become a poll of 0 ms and the loop would spin;
    // the extra millisecond makes it 1 ms. With 5 s left the slice is 100 ms.
    const auto slice = std::min<std::chrono::milliseconds>(
        kPollSlice, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now) +
                        std::chrono::milliseconds(1));
    if (::poll(&waiting, 1, static_cast<int>(slice.count())) != 0) return;
  }
}

// Opens the connection step by step under the same deadline as the query, so a slow connect leaves
// less time for the result.
void PostgresqlQueryClient::connect(std::chrono::steady_clock::time_point deadline) {
  const PostgresqlSettings& settings = options_.connection;
  const std::string port = std::to_string(settings.port);
  // Every statement of the session is read-only unless it says otherwise, and none may outlast
  // the query deadline on the server.
  const std::string session =
      fmt::format("-c default_transaction_read_only=on -c statement_timeout={}",
                  options_.query_deadline.count());
  // Two parallel arrays, ended by a null in each. They hold bare pointers, so `port` and `session`
  // must be named variables that outlive the call below.
  std::vector<const char*> keys{
      "host", "port", "dbname", "user", "options", "client_encoding", "application_name"};
  std::vector<const char*> values{settings.host.c_str(), port.c_str(),    settings.dbname.c_str(),
                                  settings.user.c_str(), session.c_str(), "UTF8",
                                  "kelpwarden"};
  const auto add = [&](const char* key, const std::optional<std::string>& value) {
    // An unset option is left out rather than passed as empty text, so libpq applies its own
    // default.
    if (!value) return;
    keys.push_back(key);
    values.push_back(value->c_str());
  };
  add("password", settings.password);
  add("sslmode", settings.sslmode);
  add("sslrootcert", settings.sslrootcert);
  keys.push_back(nullptr);
  values.push_back(nullptr);
  // The final 0 makes libpq take dbname literally instead of expanding it as a connection string.
  connection_.reset(PQconnectStartParams(keys.data(), values.data(), 0));
  if (!connection_) throw PostgresqlError("out of memory for a connection");
  // The server's notices (a ROLLBACK after a COMMIT warns) are no failures, nor for stderr.
  PQsetNoticeProcessor(
      connection_.get(), [](void*, const char*) {}, nullptr);
  if (PQstatus(connection_.get()) == CONNECTION_BAD)
    fail(trimmed(PQerrorMessage(connection_.get())));
  // libpq asks that a new connection be treated as if the last poll had said "writing", so the
  // first wait is for a writable socket.
  PostgresPollingStatusType polling = PGRES_POLLING_WRITING;
  while (polling != PGRES_POLLING_OK) {
    if (polling == PGRES_POLLING_FAILED) fail(trimmed(PQerrorMessage(connection_.get())));
    wait_socket(polling == PGRES_POLLING_WRITING, deadline);
    polling = PQconnectPoll(connection_.get());
  }
}

// Runs a command that returns no rows and reads its results until libpq gives a null, since a new
// command cannot be sent before that. The first error is kept and raised after the loop, which
// also closes the connection.
void PostgresqlQueryClient::run_command(const char* command,
                                        std::chrono::steady_clock::time_point deadline) {
  if (PQsendQuery(connection_.get(), command) == 0) {
    fail(trimmed(PQerrorMessage(connection_.get())));
  }
  std::string error;
  while (true) {
    // PQgetResult would block while a result is incomplete, out of reach of the deadline and
    // shutdown checks, so input is consumed until it is ready.
    while (PQisBusy(connection_.get())) {
      wait_socket(false, deadline);
      if (PQconsumeInput(connection_.get()) == 0) fail(trimmed(PQerrorMessage(connection_.get())));
    }
    const Result result(PQgetResult(connection_.get()));
    if (!result) break;
    if (PQresultStatus(result.get()) != PGRES_COMMAND_OK && error.empty()) {
      error = error_text(result.get(), connection_.get());
    }
  }
  if (!error.empty()) fail(error);
}

bool PostgresqlQueryClient::query_pages(const std::string& query_string,
                                        const PageHandler& on_page) {
  // Handed-over pages do not count against the deadline: the time spent with them moves it.
  auto deadline = std::chrono::steady_clock::now() + options_.query_deadline + kServerGrace;
  // Replaces a kept connection that libpq already knows to be broken. A loss it has not noticed
  // yet shows up as a failure of the next command.
  if (connection_ && PQstatus(connection_.get()) != CONNECTION_OK) connection_.reset();
  if (!connection_) connect(deadline);
  run_command("BEGIN READ ONLY", deadline);
  // Without parameters still the extended protocol: the server takes exactly one statement.
  if (PQsendQueryParams(connection_.get(), query_string.c_str(), 0, nullptr, nullptr, nullptr,
                        nullptr, 0) == 0) {
    fail(trimmed(PQerrorMessage(connection_.get())));
  }
  // Must come right after sending the query and before its first result is read; otherwise libpq
  // would gather the whole result in memory.
  if (PQsetSingleRowMode(connection_.get()) == 0) fail("cannot read the result row by row");

  PageBuilder builder;
  ResultPage handled;  // the page before, whose memory the next one reuses
  bool stopped = false;
  bool handed_any = false;
  std::string error;
  const auto hand_over = [&] {
    const auto began = std::chrono::steady_clock::now();
    ResultPage page;
    bool go_on = false;
    try {
      page = builder.take(std::move(handled));
      go_on = on_page(page);
    } catch (...) {
      // The rest of the result would still be on its way: the connection cannot serve again.
      connection_.reset();
      throw;
    }
    // Only the handler's time and that of building the page are added back; waiting for the server
    // still counts.
    deadline += std::chrono::steady_clock::now() - began;
    handled = std::move(page);
    handed_any = true;
    return go_on;
  };
  while (true) {
    while (PQisBusy(connection_.get())) {
      wait_socket(false, deadline);
      if (PQconsumeInput(connection_.get()) == 0) fail(trimmed(PQerrorMessage(connection_.get())));
    }
    const Result result(PQgetResult(connection_.get()));
    if (!result) break;
    switch (PQresultStatus(result.get())) {
      // In single-row mode each row comes as a result of its own. After an error the remaining
      // results are still read, but no longer used.
      case PGRES_SINGLE_TUPLE:
        if (!error.empty()) break;
        builder.set_columns(result.get());
        response_bytes_ += builder.add_rows(result.get());
        if (builder.count() >= options_.page_rows ||
            builder.bytes() >= options_.max_response_bytes / 2) {
          stopped = !hand_over();
        }
        break;
      case PGRES_TUPLES_OK:  // the end of the rows; an empty result still has its columns
        if (!error.empty()) break;
        builder.set_columns(result.get());
        response_bytes_ += builder.add_rows(result.get());
        // With page_rows at 1000 and small rows, 2500 rows give pages of 1000, 1000 and 500, 2000
        // rows give two pages, and no rows give one page with columns only.
        if (builder.count() > 0 || !handed_any) hand_over();
        break;
      case PGRES_COMMAND_OK:
        if (error.empty()) error = "the statement is not a query: it returns no rows";
        break;
      default:
        // The server can fail after pages have gone out, so the handler may have seen part of a
        // result before the query throws. The loop goes on to the null result, so that the
        // ROLLBACK can be sent.
        if (error.empty()) error = error_text(result.get(), connection_.get());
        break;
    }
    if (stopped) {
      // The rest of the result is not wanted: dropping the connection ends the statement sooner
      // than reading it to its end.
      connection_.reset();
      return true;
    }
  }
  try {
    // Also needed after a failed statement, since the server refuses further queries in that
    // transaction until it is rolled back.
    run_command("ROLLBACK", deadline);
  } catch (const PostgresqlError&) {
    connection_.reset();
  }
  // Thrown last, once the connection is ready for the next query or closed; a failed ROLLBACK does
  // not hide the query's own error.
  if (!error.empty()) throw PostgresqlError(error);
  return true;
}

nlohmann::json PostgresqlQueryClient::query(const std::string& query_string) {
  return whole_result(*this, query_string);
}

std::uint64_t PostgresqlQueryClient::take_response_bytes() {
  return std::exchange(response_bytes_, 0);
}

}  // namespace kelpwarden
