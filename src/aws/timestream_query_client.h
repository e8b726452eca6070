#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "aws/credentials.h"
#include "core/clock.h"
#include "core/http_client.h"
#include "rules/query_client.h"

namespace kelpwarden {

// An error answer of the service; what() is "<code>: <message>".
class TimestreamError : public std::runtime_error {
 public:
  TimestreamError(std::string code, const std::string& message, long status)
      : std::runtime_error(code + ": " + message), code_(std::move(code)), status_(status) {}
  const std::string& code() const { return code_; }
  long status() const { return status_; }

 private:
  std::string code_;
  long status_;
};

struct TimestreamOptions {
  std::string region;
  // The final endpoint (http or https URL): no discovery. From AWS_ENDPOINT_URL_TIMESTREAM_QUERY,
  // else AWS_ENDPOINT_URL.
  std::optional<std::string> endpoint_override;
  // Where DescribeEndpoints goes, and the scheme of the addresses it returns.
  std::optional<std::string> discovery_url;  // default https://query.timestream.<region>.<domain>/
  std::string discovered_scheme = "https";
  int max_attempts = 3;
  int max_pages = 1000;
  // Above the service's own 60-second limit on a query, so that its answer arrives rather than a
  // time-out of ours that would be retried.
  std::chrono::milliseconds timeout{70000};
  // Seams for tests: random numbers in [0, 1) for the back-off, and the sleep between attempts.
  std::function<double()> random = nullptr;
  std::function<void(double seconds)> sleep = nullptr;
  WallClock clock = wall_clock_seconds;
  // How long one query may wait for the service, every page and retry included; the time its pages
  // spend with the caller's handler does not count.
  std::chrono::milliseconds query_deadline{50000};
  // Asked during requests and pauses; true abandons the query at once (shutdown).
  std::function<bool()> cancelled = nullptr;
  // A larger answer is refused before it is read whole (a page of the real service is a few MB).
  std::size_t max_response_bytes = 64 * 1024 * 1024;
  // Told of each failed attempt that will be tried again (what failed, and what happens next).
  std::function<void(const std::string&)> on_retry = nullptr;
};

// What a worker gives the clients it makes.
struct QueryClientHooks {
  std::chrono::milliseconds query_deadline{50000};
  std::size_t max_response_bytes = 64 * 1024 * 1024;
  std::function<bool()> cancelled;
  std::function<void(const std::string&)> on_retry;
};

// The Amazon Timestream Query operation over HTTPS with SigV4 (service "timestream"), endpoint
// discovery with caching, every page of a result, and the standard retry mode (3 attempts with
// jittered exponential back-off for throttling, 5xx and transport errors). The result carries the
// rows of all pages; when the page cap cut it short it carries "Truncated": true. While a page is
// handled, the next is already asked for on a helper thread of the query's own (one page ahead).
// Owned and used by one thread.
class TimestreamQueryClient final : public QueryClient {
 public:
  TimestreamQueryClient(TimestreamOptions options, std::unique_ptr<CredentialChain> credentials,
                        std::unique_ptr<HttpClient> http);

  nlohmann::json query(const std::string& query_string) override;
  bool query_pages(const std::string& query_string, const PageHandler& on_page) override;
  std::uint64_t take_response_bytes() override;

 private:
  // The answer of an operation, retried as the retry mode says; throws TimestreamError.
  HttpResponse call(const std::string& operation, const nlohmann::json& body);
  ResultPage fetch_page(const nlohmann::json& request, ResultPage recycled = {});
  TimestreamError deadline_passed() const;
  HttpResponse send_once(const std::string& url, const std::string& operation,
                         const std::string& body);
  // The cached cell address; discovered again once its period is over, but kept for another
  // minute at a time while discovery cannot be reached.
  std::string endpoint_url();
  std::string discover_endpoint();

  void set_deadline(std::chrono::steady_clock::time_point at);
  void extend_deadline(std::chrono::steady_clock::duration by);
  std::chrono::steady_clock::time_point query_deadline() const;

  // While a page is handled, the fetch of the next one runs on a helper thread and is the only
  // user of every member below but these three: all atomic, the deadline written by the owner
  // thread (extended by its work on each page), abandon_fetch_ set by it to end the fetch.
  std::atomic<std::chrono::steady_clock::rep> query_deadline_ticks_{
      std::chrono::steady_clock::time_point::max().time_since_epoch().count()};
  std::atomic<bool> abandon_fetch_{false};
  // When the owner began handling the current page (steady ticks), 0 between pages.
  std::atomic<std::chrono::steady_clock::rep> handling_since_ticks_{0};
  TimestreamOptions options_;
  std::unique_ptr<CredentialChain> credentials_;
  std::unique_ptr<HttpClient> http_;
  std::optional<std::string> discovered_;  // cached cell address
  double discovered_until_ = 0;
  std::uint64_t response_bytes_ = 0;  // read since take_response_bytes() last asked
};

// Endpoint overrides from the standard variables, unless AWS_IGNORE_CONFIGURED_ENDPOINT_URLS.
std::optional<std::string> endpoint_override_from(const EnvLookup& env);

// The region of the configuration's `timestream` section. Throws std::runtime_error, in words that
// follow "The exception was related to", when there is no section, no key region, or no text in it.
std::string timestream_region(const nlohmann::json& daemon_config);

// The factory the daemon uses: region from the `timestream` section, credentials from the default
// chain (found at creation), endpoint override from the environment.
QueryClientFactory timestream_client_factory(QueryClientHooks hooks = {});

}  // namespace kelpwarden
