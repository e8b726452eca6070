/*
 * Splits an http or https URL into the fields of Url, leaving the real parsing to libcurl. The
 * scheme and the start of the host are checked on the raw text first, then libcurl parses the
 * whole, and its parts are read back one by one through part(). The port must be known before the
 * authority is built, since a default port is left out of it. Each refusal is a
 * std::invalid_argument.
 */
#include "core/url.h"

#include <curl/curl.h>

#include <charconv>
#include <memory>
#include <optional>
#include <stdexcept>

#include "core/text_codec.h"

namespace kelpwarden {
namespace {

struct UrlHandleDeleter {
  void operator()(CURLU* handle) const { curl_url_cleanup(handle); }
};
// Owns the string curl_url_get allocates, so that it is freed on both ways out of part();
// curl_free accepts null.
struct CurlText {
  char* text = nullptr;
  ~CurlText() { curl_free(text); }
};

// A part of the URL, or nothing when it has none.
std::optional<std::string> part(CURLU* handle, CURLUPart which, unsigned flags = 0) {
  CurlText value;
  if (curl_url_get(handle, which, &value.text, flags) != CURLUE_OK || value.text == nullptr) {
    return std::nullopt;
  }
  return std::string(value.text);
}

}  // namespace

Url parse_url(const std::string& text) {
  const auto scheme_end = text.find("://");
  if (scheme_end == std::string::npos) throw std::invalid_argument("not an http or https URL");
  Url url;
  url.scheme = ascii_lower(text.substr(0, scheme_end));
  if (url.scheme != "http" && url.scheme != "https") {
    throw std::invalid_argument("unsupported scheme " + url.scheme);
  }
  // libcurl would read "http:///x" as the host x.
  if (text.size() == scheme_end + 3 || text[scheme_end + 3] == '/') {
    throw std::invalid_argument("no host");
  }
  const std::unique_ptr<CURLU, UrlHandleDeleter> handle(curl_url());
  if (!handle) throw std::invalid_argument("out of memory");
  if (const CURLUcode code = curl_url_set(handle.get(), CURLUPART_URL, text.c_str(), 0);
      code != CURLUE_OK) {
    throw std::invalid_argument(curl_url_strerror(code));
  }
  if (part(handle.get(), CURLUPART_USER) || part(handle.get(), CURLUPART_PASSWORD)) {
    throw std::invalid_argument("credentials in a URL are not used");
  }
  std::string host = part(handle.get(), CURLUPART_HOST).value_or("");
  // libcurl keeps the brackets of an IPv6 literal: "[::1]" is stored as "::1".
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  if (host.empty()) throw std::invalid_argument("no host");
  url.host = host;
  // CURLU_DEFAULT_PORT makes libcurl supply 80 or 443 when the URL names no port, so an empty text
  // here is an error.
  const std::string port = part(handle.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT).value_or("");
  const auto [end, error] = std::from_chars(port.data(), port.data() + port.size(), url.port);
  if (error != std::errc() || end != port.data() + port.size() || url.port < 1 ||
      url.port > 65535) {
    throw std::invalid_argument("bad port " + port);
  }
  const std::string bracketed =
      url.host.find(':') != std::string::npos ? "[" + url.host + "]" : url.host;
  url.authority =
      url.port == (url.https() ? 443 : 80) ? bracketed : bracketed + ":" + std::to_string(url.port);
  url.path = part(handle.get(), CURLUPART_PATH).value_or("/");
  if (url.path.empty()) url.path = "/";
  url.query = part(handle.get(), CURLUPART_QUERY).value_or("");
  return url;
}

}  // namespace kelpwarden
