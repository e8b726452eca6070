#include "core/url.h"
#include "core/text_codec.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <stdexcept>

namespace kelpwarden {

Url parse_url(const std::string& text) {
  Url url;
  const auto scheme_end = text.find("://");
  if (scheme_end == std::string::npos) throw std::invalid_argument("not an http or https URL");
  url.scheme = ascii_lower(text.substr(0, scheme_end));
  if (url.scheme != "http" && url.scheme != "https") {
    throw std::invalid_argument("unsupported scheme " + url.scheme);
  }
  const auto authority_start = scheme_end + 3;
  const auto authority_end = std::min(text.find_first_of("/?#", authority_start), text.size());
  const std::string authority = text.substr(authority_start, authority_end - authority_start);
  if (authority.find('@') != std::string::npos) {
    throw std::invalid_argument("credentials in a URL are not used");
  }
  std::string port_text;
  if (!authority.empty() && authority.front() == '[') {
    const auto close = authority.find(']');
    if (close == std::string::npos) throw std::invalid_argument("unclosed IPv6 address");
    url.host = authority.substr(1, close - 1);
    if (close + 1 < authority.size()) {
      if (authority[close + 1] != ':') throw std::invalid_argument("bad address " + authority);
      port_text = authority.substr(close + 2);
    }
  } else {
    const auto colon = authority.find(':');
    url.host = authority.substr(0, colon);
    if (colon != std::string::npos) port_text = authority.substr(colon + 1);
  }
  if (url.host.empty()) throw std::invalid_argument("no host");
  url.port = url.https() ? 443 : 80;
  if (!port_text.empty()) {
    int port = 0;
    const auto [end, error] =
        std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
    if (error != std::errc() || end != port_text.data() + port_text.size() || port < 1 ||
        port > 65535) {
      throw std::invalid_argument("bad port " + port_text);
    }
    url.port = port;
  }
  const std::string bracketed =
      url.host.find(':') != std::string::npos ? "[" + url.host + "]" : url.host;
  url.authority =
      url.port == (url.https() ? 443 : 80) ? bracketed : bracketed + ":" + std::to_string(url.port);
  std::string rest = text.substr(authority_end);
  rest = rest.substr(0, rest.find('#'));
  const auto question = rest.find('?');
  url.path = rest.substr(0, question);
  if (question != std::string::npos) url.query = rest.substr(question + 1);
  if (url.path.empty()) url.path = "/";
  return url;
}

}  // namespace kelpwarden
