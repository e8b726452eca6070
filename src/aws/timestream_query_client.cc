/*
 * Runs Timestream queries over signed HTTP requests and hands the result on page by page.
 * query_pages() drives the work: fetch_page() parses what call() brings, call() retries around
 * send_once(), and endpoint_url() finds the address to send to. While the handler works on one
 * page, the next is fetched on a second thread; there is at most one such fetch, and it is joined
 * before another starts. The two threads coordinate through the deadline ticks and abandon_fetch_.
 * query() collects the pages into one JSON value.
 */
#include "aws/timestream_query_client.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <future>
#include <random>
#include <thread>
#include <utility>

namespace kelpwarden {
namespace {

// The operation name is appended to form the X-Amz-Target header, as in
// "Timestream_20181101.Query".
const char* kTargetPrefix = "Timestream_20181101.";

// Compares the whole code, including case, so it needs the bare name that error_of() cuts out.
bool retryable_code(const std::string& code) {
  static const char* kCodes[] = {"ThrottlingException",      "Throttling",
                                 "TooManyRequestsException", "RequestLimitExceeded",
                                 "LimitExceededException",   "SlowDown",
                                 "RequestTimeout",           "RequestTimeoutException",
                                 "PriorRequestNotComplete",  "InternalServerException"};
  return std::find(std::begin(kCodes), std::end(kCodes), code) != std::end(kCodes);
}

// How long a cell address outlives its period while discovery cannot be reached.
constexpr double kStaleEndpointSeconds = 60;

bool retryable_status(long status) {
  return status == 500 || status == 502 || status == 503 || status == 504;
}

// Builds an error even from an answer that is not the service's own, such as a plain-text page:
// code and message then fall back to the HTTP status. A field of the wrong type throws inside the
// try block and leads to the same fallback.
TimestreamError error_of(const HttpResponse& response) {
  std::string code;
  std::string message;
  try {
    const nlohmann::json body = nlohmann::json::parse(response.body);
    if (body.is_object()) {
      code = body.value("__type", "");
      message = body.value("message", body.value("Message", ""));
    }
  } catch (const nlohmann::json::exception&) {
  }
  // Leaves the bare name: "ns#ThrottlingException:extra" becomes "ThrottlingException", which
  // retryable_code() can match.
  if (const auto hash = code.rfind('#'); hash != std::string::npos) code = code.substr(hash + 1);
  if (const auto colon = code.find(':'); colon != std::string::npos) code = code.substr(0, colon);
  if (code.empty()) code = fmt::format("HTTP {}", response.status);
  if (message.empty())
    message = fmt::format("the service answered with status {}", response.status);
  return TimestreamError(code, message, response.status);
}

// send_once() lets only 2xx answers through, so the status here is one of those and the error does
// not count as retryable.
TimestreamError not_json(const HttpResponse& response) {
  return TimestreamError("InvalidResponse", "the service's answer is not JSON", response.status);
}

std::string with_slash(std::string url) {
  if (url.find('/', url.find("://") == std::string::npos ? 0 : url.find("://") + 3) ==
      std::string::npos) {
    url += "/";
  }
  return url;
}

}  // namespace

// The variable for this service wins over the general one, and an empty value counts as unset. The
// switch that ignores both is compared without regard to case.
std::optional<std::string> endpoint_override_from(const EnvLookup& env) {
  std::string ignore = env("AWS_IGNORE_CONFIGURED_ENDPOINT_URLS").value_or("");
  std::transform(ignore.begin(), ignore.end(), ignore.begin(), ::tolower);
  if (ignore == "true") return std::nullopt;
  for (const char* name : {"AWS_ENDPOINT_URL_TIMESTREAM_QUERY", "AWS_ENDPOINT_URL"}) {
    if (auto value = env(name); value && !value->empty()) return value;
  }
  return std::nullopt;
}

TimestreamQueryClient::TimestreamQueryClient(TimestreamOptions options,
                                             std::unique_ptr<CredentialChain> credentials,
                                             std::unique_ptr<HttpClient> http)
    : options_(std::move(options)), credentials_(std::move(credentials)), http_(std::move(http)) {
  // The generator lives inside the function object, which is mutable so that each call advances
  // it.
  if (!options_.random) {
    options_.random = [engine = std::mt19937_64(std::random_device{}())]() mutable {
      return std::uniform_real_distribution<double>(0.0, 1.0)(engine);
    };
  }
  if (!options_.sleep) {
    options_.sleep = [](double seconds) {
      std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    };
  }
}

// A configured address bypasses discovery. Otherwise the discovered one is used until its period
// ends. If renewal then fails for a passing reason, the old address serves for another 60 seconds;
// with no old address, or after a lasting error, the exception goes to call(), which decides about
// a retry.
std::string TimestreamQueryClient::endpoint_url() {
  if (options_.endpoint_override) return with_slash(*options_.endpoint_override);
  const double now = options_.clock();
  if (discovered_ && now < discovered_until_) return *discovered_;
  try {
    return discover_endpoint();
  } catch (const HttpTransportError&) {
    if (!discovered_) throw;
  } catch (const TimestreamError& error) {
    if (!discovered_ || !(retryable_code(error.code()) || retryable_status(error.status()))) throw;
  }
  // Discovery is down but the cell most likely is not: keep the last address a while longer
  // rather than fail every query.
  discovered_until_ = now + kStaleEndpointSeconds;
  return *discovered_;
}

std::string TimestreamQueryClient::discover_endpoint() {
  const std::string domain =
      options_.region.rfind("cn-", 0) == 0 ? "amazonaws.com.cn" : "amazonaws.com";
  const std::string discovery = options_.discovery_url.value_or(
      "https://query.timestream." + options_.region + "." + domain + "/");
  nlohmann::json answer;
  const HttpResponse response = send_once(with_slash(discovery), "DescribeEndpoints", "{}");
  try {
    answer = nlohmann::json::parse(response.body);
  } catch (const nlohmann::json::exception&) {
    throw not_json(response);
  }
  const auto endpoints = answer.find("Endpoints");
  if (endpoints == answer.end() || !endpoints->is_array() || endpoints->empty() ||
      !(*endpoints)[0].contains("Address")) {
    throw TimestreamError("EndpointDiscoveryFailed", "DescribeEndpoints returned no address", 0);
  }
  const nlohmann::json& first = (*endpoints)[0];
  // The period comes in minutes and the clock counts seconds: 1440 minutes keep the address for
  // 86400 seconds. An answer without a period counts as one minute.
  const double minutes = first.value("CachePeriodInMinutes", 1.0);
  discovered_ =
      with_slash(options_.discovered_scheme + "://" + first.at("Address").get<std::string>());
  discovered_until_ = options_.clock() + minutes * 60;
  return *discovered_;
}

// Makes a single signed attempt. Credentials are asked for each time, so a long query picks up
// renewed ones between attempts. Failure to get them is a CredentialsError, which call() does not
// catch or retry.
HttpResponse TimestreamQueryClient::send_once(const std::string& url, const std::string& operation,
                                              const std::string& body) {
  const AwsCredentials credentials = credentials_->credentials();
  HttpRequest request;
  request.method = "POST";
  request.url = url;
  request.body = body;
  // Measured after the credentials were fetched, so the time that took counts against the
  // deadline. Less than one whole millisecond is cut to 0 and ends the query here.
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      query_deadline() - std::chrono::steady_clock::now());
  if (left <= std::chrono::milliseconds(0)) throw deadline_passed();
  request.timeout = std::min(options_.timeout, left);
  request.max_body_bytes = options_.max_response_bytes;
  // Two signals stop a transfer: query_pages() no longer wants the page fetched ahead, or the
  // caller cancelled the work.
  request.cancelled = [this] {
    return abandon_fetch_.load() || (options_.cancelled && options_.cancelled());
  };
  request.headers = {"Content-Type: application/x-amz-json-1.0",
                     std::string("X-Amz-Target: ") + kTargetPrefix + operation};
  // AWS refuses temporary keys that come without their session token.
  if (credentials.session_token) {
    request.headers.push_back("X-Amz-Security-Token: " + *credentials.session_token);
  }
  request.sigv4 = AwsSigningKeys{"aws:amz:" + options_.region + ":timestream",
                                 credentials.access_key_id, credentials.secret_access_key};
  const HttpResponse response = http_->send(request);
  // Counted before the status check, so failed answers and endpoint discovery are included.
  response_bytes_ += response.body.size();
  if (response.status < 200 || response.status > 299) throw error_of(response);
  return response;
}

// Returns the bytes received since the last call and starts again from 0.
std::uint64_t TimestreamQueryClient::take_response_bytes() {
  return std::exchange(response_bytes_, 0);
}

// Sends the same text until an attempt succeeds, the attempts are used up, or an error comes that
// a retry cannot mend. Transport errors leave here as a TimestreamError with the status 0.
// Endpoint discovery runs inside the try block, so its failures are retried by the same rules.
HttpResponse TimestreamQueryClient::call(const std::string& operation, const nlohmann::json& body) {
  const std::string text = body.dump();
  for (int attempt = 1;; ++attempt) {
    try {
      return send_once(endpoint_url(), operation, text);
    } catch (const TimestreamError& error) {
      const bool invalid_endpoint =
          error.code() == "InvalidEndpointException" || error.status() == 421;
      // Dropped before the attempts are checked, so that even after the last attempt the next call
      // does not start with the refused address.
      if (invalid_endpoint) discovered_.reset();
      if (attempt >= options_.max_attempts) throw;
      if (invalid_endpoint) continue;  // rediscover and send again at once
      if (!retryable_code(error.code()) && !retryable_status(error.status())) throw;
      if (options_.on_retry) options_.on_retry(std::string(error.what()) + "; trying again");
    } catch (const HttpTransportError& error) {
      if (attempt >= options_.max_attempts || (options_.cancelled && options_.cancelled())) {
        throw TimestreamError("RequestFailed", error.what(), 0);
      }
      if (options_.on_retry) options_.on_retry(std::string(error.what()) + "; trying again");
    }
    // A random share of a limit that doubles: up to 1 s after the first attempt, 2 s after the
    // second, 16 s after the fifth, and 20 s from the sixth on, where 32 is capped. The random
    // share keeps clients that failed together from returning together.
    const double pause = options_.random() * std::min(std::pow(2.0, attempt - 1), 20.0);
    const auto after_pause = std::chrono::steady_clock::now() +
                             std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                 std::chrono::duration<double>(pause));
    // No attempt that could not even begin before the deadline.
    if (after_pause >= query_deadline()) throw deadline_passed();
    options_.sleep(pause);
    // Checked again because the wish to stop may have come during the pause.
    if (abandon_fetch_ || (options_.cancelled && options_.cancelled())) {
      throw TimestreamError("RequestFailed", "the query was abandoned", 0);
    }
  }
}

// Names the configured limit, without the time added for handling pages. The status 0 and this
// code are not retryable, so call() passes the error straight on.
TimestreamError TimestreamQueryClient::deadline_passed() const {
  return TimestreamError(
      "QueryDeadline",
      fmt::format("the query did not finish within {} s",
                  std::chrono::duration<double>(options_.query_deadline).count()),
      0);
}

// Runs on the caller's thread for the first page and on the second thread for pages fetched ahead.
// Parsing happens after call() has returned, so an unreadable page is not requested again.
ResultPage TimestreamQueryClient::fetch_page(const nlohmann::json& request, ResultPage recycled) {
  const HttpResponse response = call("Query", request);
  try {
    return ResultPage::parse(response.body, std::move(recycled));
  } catch (const ResultPageError&) {
    throw not_json(response);
  }
}

nlohmann::json TimestreamQueryClient::query(const std::string& query_string) {
  nlohmann::json result{{"ColumnInfo", nlohmann::json::array()}, {"Rows", nlohmann::json::array()}};
  bool first = true;
  // The handler never stops early, so false can only mean that the page limit was reached with
  // more pages to come.
  const bool complete = query_pages(query_string, [&](ResultPage& page) {
    if (first) result["ColumnInfo"] = page.column_info();
    first = false;
    for (std::size_t row = 0; row < page.rows(); ++row) {
      result["Rows"].push_back(page.row_json(row));
    }
    return true;
  });
  if (!complete) result["Truncated"] = true;
  return result;
}

// Returns true when the last page was handled or the handler asked to stop, and false when
// max_pages ran out first. An error from the fetch ahead surfaces at the next ahead.get(), after
// the page before it was handled.
bool TimestreamQueryClient::query_pages(const std::string& query_string,
                                        const PageHandler& on_page) {
  set_deadline(std::chrono::steady_clock::now() + options_.query_deadline);
  abandon_fetch_ = false;
  nlohmann::json columns = nlohmann::json::array();
  nlohmann::json request{{"QueryString", query_string}};
  // The next page is asked for while this one is handled: at most one page ahead, so that the
  // service's time per page and our own work on the pages overlap and memory stays two pages.
  std::future<ResultPage> ahead;
  ResultPage handled;  // the page before, whose memory the next fetch reuses
  // Ends a fetch still under way (the handler stopped, or threw) without waiting for the service.
  const auto abandon = [&] {
    if (!ahead.valid()) return;
    // The flag must be up before get(), which blocks until the fetch ends, and may come down only
    // afterwards, or the fetch could miss it. Whatever the fetch brings or throws is no longer
    // wanted.
    abandon_fetch_ = true;
    try {
      ahead.get();
    } catch (const std::exception&) {
    }
    abandon_fetch_ = false;
  };
  for (int page = 1;; ++page) {
    ResultPage handed = ahead.valid() ? ahead.get() : fetch_page(request);
    // Every page repeats the columns; the first page's are the ones the rows are read by.
    if (page == 1) {
      columns = handed.column_info();
    } else {
      handed.set_column_info(columns);
    }
    const bool more = handed.next_token().has_value();
    if (more) request["NextToken"] = *handed.next_token();
    // On the last permitted page nothing is fetched ahead, as no one would read it.
    if (more && page < options_.max_pages) {
      // The request is copied into the task, so this thread may change its own for the next token.
      // Page memory rotates: the fetch of page 3 reuses what page 1 held, while page 2 is being
      // handled.
      ahead =
          std::async(std::launch::async, [this, request, recycled = std::move(handled)]() mutable {
            return fetch_page(request, std::move(recycled));
          });
    }
    // The deadline bounds the wait for the service beyond our own work on its pages: it stands
    // still while a page is handled, for the fetch ahead as well.
    const auto handling = std::chrono::steady_clock::now();
    // From here until it is set back to 0, query_deadline() moves along with the clock.
    handling_since_ticks_ = handling.time_since_epoch().count();
    bool go_on = false;
    try {
      go_on = on_page(handed);
    } catch (...) {
      handling_since_ticks_ = 0;
      abandon();
      throw;
    }
    // Extend first, then clear. In between, the fetch thread may see the handling time counted
    // twice, which only makes the deadline briefly late; the other order would make it briefly too
    // early and could fail a good fetch.
    extend_deadline(std::chrono::steady_clock::now() - handling);
    handling_since_ticks_ = 0;
    handled = std::move(handed);
    if (!go_on || !more) {
      abandon();
      return true;
    }
    // Reached only when there are more pages and the handler wants them.
    if (page >= options_.max_pages) return false;
  }
}

// The time is kept as a bare tick count so that the fetch thread can load it while this one
// changes it.
void TimestreamQueryClient::set_deadline(std::chrono::steady_clock::time_point at) {
  query_deadline_ticks_ = at.time_since_epoch().count();
}

void TimestreamQueryClient::extend_deadline(std::chrono::steady_clock::duration by) {
  query_deadline_ticks_ += by.count();
}

// A start of 0 means that no page is being handled. With a deadline at 100 s and handling since 40
// s, the result is 105 s at 45 s and 110 s at 50 s, so the time left stays at 60 s.
std::chrono::steady_clock::time_point TimestreamQueryClient::query_deadline() const {
  const auto since = handling_since_ticks_.load();
  const auto pause = since == 0 ? std::chrono::steady_clock::duration::zero()
                                : std::chrono::steady_clock::now().time_since_epoch() -
                                      std::chrono::steady_clock::duration(since);
  return std::chrono::steady_clock::time_point(
             std::chrono::steady_clock::duration(query_deadline_ticks_.load())) +
         pause;
}

// Each way the setting can be wrong has its own message. For a value that is not text the message
// shows it as JSON, so a region of 7 is reported as "not 7".
std::string timestream_region(const nlohmann::json& daemon_config) {
  const auto section = daemon_config.find("timestream");
  if (section == daemon_config.end()) {
    throw std::runtime_error("the configuration has no section timestream");
  }
  if (!section->is_object())
    throw std::runtime_error("the section timestream is not a JSON object");
  const auto region = section->find("region");
  if (region == section->end())
    throw std::runtime_error("the section timestream has no key region");
  if (!region->is_string()) {
    throw std::runtime_error(fmt::format(
        "the key region of the section timestream must be text, not {}", region->dump()));
  }
  if (region->get<std::string>().empty()) {
    throw std::runtime_error("the key region of the section timestream is empty");
  }
  return region->get<std::string>();
}

// The hooks are copied into the returned function, which can therefore outlive the caller's object
// and be called more than once.
QueryClientFactory timestream_client_factory(QueryClientHooks hooks) {
  return [hooks](const nlohmann::json& daemon_config) -> std::unique_ptr<QueryClient> {
    TimestreamOptions options;
    options.region = timestream_region(daemon_config);
    const EnvLookup env = process_environment();
    options.endpoint_override = endpoint_override_from(env);
    options.query_deadline = hooks.query_deadline;
    options.max_response_bytes = hooks.max_response_bytes;
    options.cancelled = hooks.cancelled;
    options.on_retry = hooks.on_retry;
    CredentialSourceOptions sources;
    sources.region = options.region;
    auto credentials = std::make_unique<CredentialChain>(std::move(sources));
    // The answer is dropped, but it stays in the chain's cache for the first query; a lack of
    // credentials throws here.
    credentials->credentials();  // no client without credentials
    return std::make_unique<TimestreamQueryClient>(std::move(options), std::move(credentials),
                                                   make_http_client());
  };
}

}  // namespace kelpwarden
