#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/http_client.h"
#include "rules/query_client.h"

namespace kelpwarden {

// The server refused the query or answered with something rules cannot read; what() says which,
// in the server's words where it gave some.
class PrometheusError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct PrometheusOptions {
  std::string url;  // the server's base URL; queries go to <url>/api/v1/query
  std::optional<std::string> bearer_token;  // "Authorization: Bearer ..."
  std::optional<std::string> username;      // Basic authentication with password
  std::optional<std::string> password;
  std::optional<std::string> ca_file;
  // Sent with every request (a tenant header, say), as name and value.
  std::vector<std::pair<std::string, std::string>> headers;
  // Samples of a vector handed over per page.
  std::size_t page_rows = 1000;
  // How long one query may take; the server is told it too, so that it stops as well.
  std::chrono::milliseconds query_deadline{50000};
  std::size_t max_response_bytes = 64 * 1024 * 1024;
  // Asked during the request; true abandons the query at once (shutdown).
  std::function<bool()> cancelled = nullptr;
  // Wall-clock seconds, for a run that does not say when it is judged.
  std::function<double()> clock = nullptr;
};

// Runs PromQL instant queries against a server of the Prometheus HTTP API (Prometheus,
// VictoriaMetrics, Mimir, Thanos) at the time the run is judged. Each sample of an instant vector
// is a row whose columns are the label names of the whole result (in the order first seen) and
// `value`, a label a sample lacks a cell without a value; a scalar is one row of the column
// `value`. NaN, +Inf and -Inf stay as the server writes them. A range vector or a string result is
// refused; an answer with "status":"error" fails with its errorType and error. The answer's
// warnings go to the run's on_warnings, once. Owned and used by one thread.
class PrometheusQueryClient final : public QueryClient {
 public:
  PrometheusQueryClient(PrometheusOptions options, std::unique_ptr<HttpClient> http);

  void begin_run(const QueryRun& run) override { run_ = run; }
  nlohmann::json query(const std::string& query_string) override;
  bool query_pages(const std::string& query_string, const PageHandler& on_page) override;
  std::uint64_t take_response_bytes() override;

 private:
  HttpRequest request_for(const std::string& query_string, double at) const;

  PrometheusOptions options_;
  std::unique_ptr<HttpClient> http_;
  QueryRun run_;
  std::uint64_t response_bytes_ = 0;  // read since take_response_bytes() last asked
};

// Reads an answer of /api/v1/query into pages of at most page_rows rows handed to on_page (at
// least one, empty for an empty vector); the warnings, joined by "; ", into `warnings`. Throws
// PrometheusError for an error answer or a result type rules cannot read, ResultPageError for an
// answer that is not JSON of that shape.
void prometheus_answer_pages(std::string_view answer, std::size_t page_rows,
                             const QueryClient::PageHandler& on_page, std::string& warnings);

}  // namespace kelpwarden
