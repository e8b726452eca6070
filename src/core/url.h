#pragma once

#include <string>

namespace kelpwarden {

// An http or https URL split into what a request needs.
struct Url {
  std::string scheme;     // "http" or "https"
  std::string host;       // without the brackets of an IPv6 literal
  int port = 0;           // the scheme's default when the URL names none
  std::string authority;  // host[:port] as the Host header carries it
  std::string path;       // from the first '/', without the query; "/" when empty
  std::string query;      // after '?', without it; may be empty
  bool https() const { return scheme == "https"; }
  std::string target() const { return query.empty() ? path : path + "?" + query; }
  // host:port with the port always given, as a CONNECT request names its server.
  std::string host_port() const {
    return (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" +
           std::to_string(port);
  }
};

// Throws std::invalid_argument naming what is wrong (another scheme, no host, a bad port,
// credentials in the URL).
Url parse_url(const std::string& text);

}  // namespace kelpwarden
