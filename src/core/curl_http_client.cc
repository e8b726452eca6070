#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstring>
#include <ctime>
#include <exception>
#include <mutex>

#include "core/http_client.h"
#include "core/sigv4.h"
#include "core/system_trust.h"
#include "core/url.h"

namespace kelpwarden {
namespace {

// How often a request that waits on the network asks whether it is still wanted.
constexpr long kCancelCheckMs = 100;

struct EasyDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct MultiDeleter {
  void operator()(CURLM* handle) const { curl_multi_cleanup(handle); }
};
struct ListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

// What the callbacks of one request fill in.
struct Transfer {
  HttpResponse response;
  std::size_t max_body = 0;
  bool too_large = false;
  const std::function<bool()>* cancelled = nullptr;
  bool was_cancelled = false;
  const std::function<bool(std::string_view)>* on_body = nullptr;
  long status = 0;                  // of the last status line seen
  std::exception_ptr body_failure;  // thrown by on_body, rethrown once the transfer has ended
  bool body_declined = false;
};

size_t collect_body(char* data, size_t size, size_t count, void* target) {
  auto& transfer = *static_cast<Transfer*>(target);
  const size_t bytes = size * count;
  if (transfer.on_body && transfer.status >= 200 && transfer.status <= 299) {
    try {
      if ((*transfer.on_body)(std::string_view(data, bytes))) return bytes;
      transfer.body_declined = true;
    } catch (...) {
      transfer.body_failure = std::current_exception();
    }
    return 0;  // ends the transfer
  }
  if (transfer.response.body.size() + bytes > transfer.max_body) {
    transfer.too_large = true;
    return 0;  // ends the transfer
  }
  transfer.response.body.append(data, bytes);
  return bytes;
}

size_t collect_header(char* data, size_t size, size_t count, void* target) {
  auto& headers = static_cast<Transfer*>(target)->response.headers;
  const std::string line(data, size * count);
  // Each reply's headers start with its status line: those of an interim reply or of a proxy's
  // CONNECT answer are not the server's.
  if (line.rfind("HTTP/", 0) == 0) {
    headers.clear();
    const auto space = line.find(' ');
    if (space != std::string::npos) {
      auto& status = static_cast<Transfer*>(target)->status;
      status = 0;
      std::from_chars(line.data() + space + 1, line.data() + line.size(), status);
    }
    return size * count;
  }
  const auto colon = line.find(':');
  if (colon != std::string::npos) {
    auto& transfer = *static_cast<Transfer*>(target);
    std::string name = line.substr(0, colon);
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    std::string value = line.substr(colon + 1);
    value.erase(0, value.find_first_not_of(" \t"));
    value.erase(value.find_last_not_of(" \t\r\n") + 1);
    // The body's room at once, not grown chunk by chunk (up to the limit: the announcement is the
    // server's word).
    if (name == "content-length") {
      std::size_t length = 0;
      const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), length);
      if (error == std::errc() && length <= transfer.max_body)
        transfer.response.body.reserve(length);
    }
    headers[name] = value;
  }
  return size * count;
}

int abandon_when_cancelled(void* target, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto& transfer = *static_cast<Transfer*>(target);
  if (transfer.cancelled && *transfer.cancelled && (*transfer.cancelled)()) {
    transfer.was_cancelled = true;
    return 1;
  }
  return 0;
}

// The URL up to its path: a query string may carry a password.
std::string url_for_errors(const std::string& url) {
  const auto start = url.find("://");
  return url.substr(0, url.find_first_of("/?", start == std::string::npos ? 0 : start + 3));
}

// Why a request failed, in the words the rest of the daemon logs.
std::string failure_text(CURLcode code, const char* detail, const Url& url,
                         const Transfer& transfer, CURL* curl, long timeout_ms) {
  const std::string said = detail[0] != '\0' ? detail : curl_easy_strerror(code);
  long os_error = 0;
  switch (code) {
    case CURLE_COULDNT_CONNECT:
      curl_easy_getinfo(curl, CURLINFO_OS_ERRNO, &os_error);
      return fmt::format("cannot connect to {}: {}", url.host_port(),
                         os_error != 0 ? std::strerror(static_cast<int>(os_error)) : said);
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return "cannot look up the host: " + said;
    case CURLE_OPERATION_TIMEDOUT:
      return fmt::format("timed out after {} ms: {}", timeout_ms, said);
    case CURLE_GOT_NOTHING:
      return "the connection was closed before a reply";
    case CURLE_PARTIAL_FILE:
      return "the connection was closed in the middle of the reply: " + said;
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_UNSUPPORTED_PROTOCOL:
      return "not an HTTP reply: " + said;
    case CURLE_FILESIZE_EXCEEDED:
    case CURLE_WRITE_ERROR:
      if (code == CURLE_FILESIZE_EXCEEDED || transfer.too_large) {
        return fmt::format("the reply's body is larger than the limit of {} bytes",
                           transfer.max_body);
      }
      return said;
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
      return "the server's certificate cannot be verified: " + said;
    default:
      if (said.find("chunk") != std::string::npos) return "bad chunk size: " + said;
      return said;
  }
}

// One easy handle in a multi handle of its own: the multi handle keeps the connection between
// requests, and its poll wakes often enough to notice a cancelled request soon.
class CurlHttpClient final : public HttpClient {
 public:
  CurlHttpClient() {
    static std::once_flag initialised;
    std::call_once(initialised, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    easy_.reset(curl_easy_init());
    multi_.reset(curl_multi_init());
    if (!easy_ || !multi_) throw HttpTransportError("cannot create an HTTP client");
    curl_multi_setopt(multi_.get(), CURLMOPT_MAXCONNECTS, 1L);
  }

  HttpResponse send(const HttpRequest& request) override {
    Url url;
    try {
      url = parse_url(request.url);
    } catch (const std::invalid_argument& error) {
      throw HttpTransportError("request to " + url_for_errors(request.url) +
                               " failed: " + error.what());
    }
    const auto fail = [&](const std::string& why) -> HttpTransportError {
      return HttpTransportError("request to " + url.authority + " failed: " + why);
    };
    std::vector<std::string> headers = request.headers;
    if (request.sigv4) {
      try {
        sign_sigv4(request.method, url, headers, request.body, *request.sigv4, std::time(nullptr));
      } catch (const std::invalid_argument& error) {
        throw fail(error.what());
      }
    }
    // The Host header that was signed is the one sent; nothing is added that the caller did not
    // ask for (curl's Accept, its Expect: 100-continue before a large body).
    std::unique_ptr<curl_slist, ListDeleter> list;
    for (const std::string& header : std::vector<std::string>{"Host: " + url.authority}) {
      list.reset(curl_slist_append(list.release(), header.c_str()));
    }
    for (const std::string& header : headers) {
      list.reset(curl_slist_append(list.release(), header.c_str()));
    }
    for (const char* removed : {"Accept:", "Expect:"}) {
      list.reset(curl_slist_append(list.release(), removed));
    }
    if (!list) throw fail("out of memory");

    CURL* curl = easy_.get();
    curl_easy_reset(curl);
    Transfer transfer;
    transfer.max_body = request.max_body_bytes;
    transfer.cancelled = request.cancelled ? &request.cancelled : nullptr;
    transfer.on_body = request.on_body ? &request.on_body : nullptr;
    char detail[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, detail);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(std::min<long long>(request.timeout.count(), 10000)));
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list.get());
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect_body);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, collect_header);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &transfer);
    curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE,
                     static_cast<curl_off_t>(request.on_body ? 0 : request.max_body_bytes));
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, abandon_when_cancelled);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &transfer);
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, transfer.cancelled ? 0L : 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(curl, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    if (url.https()) trust(request.ca_file);
    if (request.method == "POST" || request.method == "PUT") {
      curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE,
                       static_cast<curl_off_t>(request.body.size()));
      curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body.data());
      if (request.method == "PUT") curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, "PUT");
    } else if (request.method != "GET") {
      curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }

    const CURLcode code = perform(transfer);
    if (transfer.body_failure) std::rethrow_exception(transfer.body_failure);
    if (transfer.body_declined) throw fail("abandoned");
    if (code != CURLE_OK) {
      if (code == CURLE_ABORTED_BY_CALLBACK || transfer.was_cancelled) throw fail("abandoned");
      throw fail(failure_text(code, detail, url, transfer, curl,
                              static_cast<long>(request.timeout.count())));
    }
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &transfer.response.status);
    return std::move(transfer.response);
  }

 private:
  // The request's own CA file, else the system's trust store: SSL_CERT_FILE when set, else the
  // hashed certificate folder, whose certificates are read only as a chain needs them.
  void trust(const std::optional<std::string>& ca_file) {
    CURL* curl = easy_.get();
    if (ca_file) {
      curl_easy_setopt(curl, CURLOPT_CAINFO, ca_file->c_str());
      curl_easy_setopt(curl, CURLOPT_CAPATH, nullptr);
      return;
    }
    // Looked up once: the folder is listed to find hashed names.
    if (!system_trust_) system_trust_ = system_trust_location();
    const SystemTrust& system = *system_trust_;
    if (system.file) {
      curl_easy_setopt(curl, CURLOPT_CAINFO, system.file->c_str());
      curl_easy_setopt(curl, CURLOPT_CAPATH, nullptr);
    } else if (system.hashed_folder) {
      curl_easy_setopt(curl, CURLOPT_CAINFO, nullptr);
      curl_easy_setopt(curl, CURLOPT_CAPATH, system.hashed_folder->c_str());
    }
  }

  // Runs the transfer, waking at least every kCancelCheckMs to ask whether it is still wanted.
  CURLcode perform(Transfer& transfer) {
    CURL* curl = easy_.get();
    CURLM* multi = multi_.get();
    if (curl_multi_add_handle(multi, curl) != CURLM_OK) return CURLE_FAILED_INIT;
    CURLcode result = CURLE_OK;
    for (int running = 1; running > 0;) {
      if (curl_multi_perform(multi, &running) != CURLM_OK) {
        result = CURLE_RECV_ERROR;
        break;
      }
      if (running > 0 && abandon_when_cancelled(&transfer, 0, 0, 0, 0) != 0) {
        result = CURLE_ABORTED_BY_CALLBACK;
        break;
      }
      if (running > 0) curl_multi_poll(multi, nullptr, 0, kCancelCheckMs, nullptr);
    }
    int pending = 0;
    while (CURLMsg* message = curl_multi_info_read(multi, &pending)) {
      if (message->msg == CURLMSG_DONE && message->easy_handle == curl) {
        result = message->data.result;
      }
    }
    curl_multi_remove_handle(multi, curl);
    return result;
  }

  std::unique_ptr<CURL, EasyDeleter> easy_;
  std::unique_ptr<CURLM, MultiDeleter> multi_;
  std::optional<SystemTrust> system_trust_;
};

}  // namespace

std::unique_ptr<HttpClient> make_http_client() {
  return std::make_unique<CurlHttpClient>();
}

}  // namespace kelpwarden
