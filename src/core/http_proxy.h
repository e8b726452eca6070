#pragma once

#include <optional>
#include <string>

#include "core/url.h"

namespace kelpwarden {

struct HttpProxy {
  Url server;                                // the proxy itself, spoken to in plain HTTP
  std::optional<std::string> authorization;  // "Basic ..." when the setting names a user
};

// The proxy the environment names for `url`, by the usual conventions: http_proxy for http URLs
// (lower case only), https_proxy or HTTPS_PROXY for https ones, else all_proxy or ALL_PROXY; none
// when no_proxy or NO_PROXY lists the host ("*" for every host, a name for it and its
// subdomains). Throws std::invalid_argument for a proxy setting that cannot be used (an https
// proxy, a bad URL); its text never holds the setting's password.
std::optional<HttpProxy> proxy_for(const Url& url);

}  // namespace kelpwarden
