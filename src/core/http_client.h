#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace kelpwarden {

// No reply came (connection refused, reset, time-out). what() never holds credentials.
class HttpTransportError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct AwsSigningKeys {
  std::string provider;  // "aws:amz:<region>:<service>"
  std::string access_key_id;
  std::string secret_access_key;
};

struct HttpRequest {
  std::string method = "GET";  // GET, POST or PUT
  std::string url;
  std::vector<std::string> headers;  // "Name: value"
  std::string body;
  std::chrono::milliseconds timeout{10000};
  std::optional<AwsSigningKeys> sigv4;  // sign the request with SigV4 when present
  // HTTPS: the only CAs trusted when given, else the system store. Peers are always verified.
  std::optional<std::string> ca_file;
  // Asked while the request runs; true abandons it (an HttpTransportError).
  std::function<bool()> cancelled;
  // A reply whose body is larger is refused (an HttpTransportError) before it is read whole.
  std::size_t max_body_bytes = 64 * 1024 * 1024;
  // When set, the body of a 2xx reply is handed over piece by piece as it arrives instead of kept
  // (max_body_bytes then bounds only the bodies that are kept). False ends the transfer (an
  // HttpTransportError); an exception it throws ends the transfer and leaves send() unchanged.
  std::function<bool(std::string_view data)> on_body;
};

struct HttpResponse {
  long status = 0;
  std::string body;
  std::map<std::string, std::string> headers;  // names in lower case
};

// Sends HTTP requests and returns the replies; throws HttpTransportError when none comes.
// Owned and used by one thread.
class HttpClient {
 public:
  virtual ~HttpClient() = default;
  virtual HttpResponse send(const HttpRequest& request) = 0;
};

// HTTP through libcurl (HTTP/1.1, or HTTP/2 where an https server offers it), with the proxies the
// environment names; one connection kept open for the next request to the same server.
std::unique_ptr<HttpClient> make_http_client();

}  // namespace kelpwarden
