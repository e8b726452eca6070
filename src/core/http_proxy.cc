/*
 * Picks a proxy for a URL from environment variables. The scheme decides which variables are
 * consulted, then the bypass list may rule the proxy out. What remains is split into a server URL
 * and a ready Basic authorization value.
 */
#include "core/http_proxy.h"
#include "core/text_codec.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <stdexcept>

namespace kelpwarden {
namespace {

// An empty variable counts as unset, so the search moves on to the next name.
const char* setting(std::initializer_list<const char*> names) {
  for (const char* name : names) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') return value;
  }
  return nullptr;
}

// A '%' without two hex digits after it is kept as it stands.
std::string percent_decoded(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() &&
        std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
      out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

bool bypassed(const std::string& host) {
  const char* list = setting({"no_proxy", "NO_PROXY"});
  if (list == nullptr) return false;
  const std::string name = ascii_lower(host);
  const std::string entries = list;
  std::size_t from = 0;
  // With `<=`, an empty list or one ending in a comma gives a last empty entry, which is skipped;
  // `from` then passes the end and the loop stops.
  while (from <= entries.size()) {
    const std::size_t end = std::min(entries.find(',', from), entries.size());
    std::string entry = ascii_lower(trim(entries.substr(from, end - from)));
    from = end + 1;
    if (entry == "*") return true;
    // Without its leading dot, an entry matches the domain itself as well as its subdomains.
    if (!entry.empty() && entry.front() == '.') entry.erase(0, 1);
    if (entry.empty()) continue;
    if (name == entry) return true;
    // The character before the suffix must be a dot: for entry "lan", "db.lan" matches with the
    // dot at index 2, while "wlan" does not.
    if (name.size() > entry.size() &&
        name.compare(name.size() - entry.size(), entry.size(), entry) == 0 &&
        name[name.size() - entry.size() - 1] == '.') {
      return true;
    }
  }
  return false;
}

}  // namespace

std::optional<HttpProxy> proxy_for(const Url& url) {
  const char* chosen = url.https()
                           ? setting({"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
                           : setting({"http_proxy", "all_proxy", "ALL_PROXY"});
  if (chosen == nullptr || bypassed(url.host)) return std::nullopt;
  std::string text = chosen;
  if (text.find("://") == std::string::npos) text = "http://" + text;
  HttpProxy proxy;
  // Credentials come out before the URL is read, so that no message can show them.
  const auto authority_start = text.find("://") + 3;
  const auto authority_end = std::min(text.find('/', authority_start), text.size());
  // The last '@' of the authority ends the credentials, so a password may hold an unescaped '@'.
  const auto at = text.rfind('@', authority_end);
  if (at != std::string::npos && at >= authority_start) {
    const std::string credentials = text.substr(authority_start, at - authority_start);
    // Split at the first colon and before decoding, so an encoded colon in the user name does not
    // end it. Without a colon, the password is empty.
    const auto colon = credentials.find(':');
    proxy.authorization =
        "Basic " +
        base64(percent_decoded(credentials.substr(0, colon)) + ":" +
               (colon == std::string::npos ? "" : percent_decoded(credentials.substr(colon + 1))));
    text.erase(authority_start, at + 1 - authority_start);
  }
  try {
    proxy.server = parse_url(text);
  } catch (const std::invalid_argument& error) {
    throw std::invalid_argument("the proxy " + text + ": " + error.what());
  }
  if (proxy.server.https()) {
    throw std::invalid_argument("the proxy " + proxy.server.authority +
                                " is https, which is not spoken");
  }
  return proxy;
}

}  // namespace kelpwarden
