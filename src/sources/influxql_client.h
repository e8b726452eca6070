#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/http_client.h"
#include "rules/query_client.h"

namespace kelpwarden {

// The server refused the query or one of its statements; what() is the server's own text.
class InfluxqlError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct InfluxqlOptions {
  std::string url;  // the server's base URL; requests go to <url>/query
  std::string database;
  std::optional<std::string> retention_policy;
  std::optional<std::string> username;  // Basic authentication with password
  std::optional<std::string> password;
  std::optional<std::string> token;  // "Authorization: Token ..." (InfluxDB 2 and 3)
  std::optional<std::string> ca_file;
  // Points per chunk the server is asked for; 0 leaves it to the server (10,000 by default).
  std::size_t chunk_size = 0;
  // Chunks are gathered into pages of at least this many rows (the last may hold fewer).
  std::size_t page_rows = 1000;
  // Queries longer than this go in a POST body rather than the URL.
  std::size_t longest_get_query = 4096;
  // How long one query may wait for the server; the time its pages spend with the caller's
  // handler does not count.
  std::chrono::milliseconds query_deadline{50000};
  // A larger chunk of the answer (or a larger error answer) is refused before it is read whole.
  std::size_t max_response_bytes = 64 * 1024 * 1024;
  // Asked during the request; true abandons the query at once (shutdown).
  std::function<bool()> cancelled = nullptr;
};

// Runs InfluxQL queries against a server's /query endpoint with chunked answers (epoch in
// milliseconds), reading a chunk at a time and handing the rows over in pages of about page_rows
// rows (the server sends a chunk per series), so that no more than a page and a chunk are held. A
// page's columns are the series' tag keys followed by its columns, in the order they were first
// seen in the result; each value row of a series is a row, its tag values repeated on every one, a
// null a cell without a value. Every page carries the columns of the whole result so far, so a
// later page's rows are read by the same positions. A statement's `error`, or the answer's, fails
// the query with the server's text. Owned and used by one thread.
class InfluxqlQueryClient final : public QueryClient {
 public:
  InfluxqlQueryClient(InfluxqlOptions options, std::unique_ptr<HttpClient> http);

  nlohmann::json query(const std::string& query_string) override;
  bool query_pages(const std::string& query_string, const PageHandler& on_page) override;
  std::uint64_t take_response_bytes() override;

 private:
  HttpRequest request_for(const std::string& query_string) const;

  InfluxqlOptions options_;
  std::unique_ptr<HttpClient> http_;
  std::uint64_t response_bytes_ = 0;  // read since take_response_bytes() last asked
};

// Reads one chunk of an answer of /query into a page in the shape the evaluation reads, with
// `columns` the result's columns so far (extended by any this chunk brings). Throws InfluxqlError
// for an error in it, ResultPageError for a chunk that is not JSON.
ResultPage influxql_chunk_page(std::string_view chunk, std::vector<std::string>& columns,
                               ResultPage recycled = {});

}  // namespace kelpwarden
