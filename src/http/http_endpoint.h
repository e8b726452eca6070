#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "core/logging.h"

struct MHD_Daemon;

namespace kelpwarden {

// Where the endpoint listens: "127.0.0.1:9464", "[::1]:9464", or ":9464" for every address.
struct ListenAddress {
  std::string host;  // empty: every address, IPv4 and IPv6
  int port = 0;
  std::string text() const;
};
// Throws std::invalid_argument with a readable text when `text` is none of the forms above or
// the port is out of range.
ListenAddress parse_listen_address(const std::string& text);

// How the endpoint is served: where, and optionally over TLS (with client certificates of one
// CA) and behind basic authentication.
struct HttpSettings {
  ListenAddress listen;
  std::string tls_cert_file;  // with tls_key_file: HTTPS; both empty: plain HTTP
  std::string tls_key_file;
  std::string client_ca_file;  // with TLS: every client shows a certificate of this CA
  std::map<std::string, std::string> basic_auth_users;  // user to bcrypt hash; empty: none
  bool tls() const { return !tls_cert_file.empty(); }
};

struct HttpReply {
  int status = 200;
  std::string content_type = "text/plain; charset=utf-8";
  std::string body;
  // Empty: one that allows nothing to load; a page with its own inline style names it here.
  std::string content_security_policy;
};

class ConnectionGuard;
class PasswordCheck;
class ServerLog;

class HttpEndpointError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A read-only HTTP server for the daemon's health, metrics and status: GET (and HEAD) requests for
// a path are answered by the handler; anything else is refused, and so is a request with a body or
// with framing that could be read two ways (400). Served by libmicrohttpd with a thread per
// connection and a bounded number of connections; each request must arrive whole within a few
// seconds, and room is kept for newcomers (see ConnectionGuard), so that no client can hold up
// anything but its own reply: the handler may be called on several threads at once. Optionally
// HTTPS, with client certificates, and basic authentication. Every reply carries headers that keep
// browsers from sniffing, framing or loading anything beside the page. Owns the server, its
// certificates and the password hashes; stops it when destroyed.
class HttpEndpoint {
 public:
  using Handler = std::function<HttpReply(const std::string& path)>;

  // Starts listening; throws HttpEndpointError when it cannot (also for certificate, key or CA
  // files that cannot be read or used).
  HttpEndpoint(const HttpSettings& settings, Handler handler, Logger logger);
  HttpEndpoint(const ListenAddress& address, Handler handler, Logger logger);
  ~HttpEndpoint();
  HttpEndpoint(const HttpEndpoint&) = delete;
  HttpEndpoint& operator=(const HttpEndpoint&) = delete;

  // The port listened on (the one chosen by the system when 0 was asked for).
  int port() const { return port_; }

  // Called by the server's threads.
  HttpReply answer(const std::string& method, const std::string& path);
  ConnectionGuard& guard() { return *guard_; }
  bool wants_client_certificate() const { return !client_ca_pem_.empty(); }
  // Nothing when no basic authentication is configured.
  PasswordCheck* passwords() { return passwords_.get(); }
  const Logger& logger() const { return logger_; }
  // True when the certificate, key or client CA file no longer holds what is served (renewed in
  // place) or cannot be read any more.
  bool files_changed() const;

 private:
  struct Stop {
    void operator()(MHD_Daemon* daemon) const;
  };
  Handler handler_;  // immutable after start
  Logger logger_;
  int port_ = 0;
  // Read by the server for as long as it runs.
  std::string cert_pem_;
  std::string key_pem_;
  std::string client_ca_pem_;
  HttpSettings settings_;
  std::unique_ptr<ServerLog> server_log_;
  std::unique_ptr<PasswordCheck> passwords_;
  std::unique_ptr<ConnectionGuard> guard_;
  std::unique_ptr<MHD_Daemon, Stop> daemon_;  // last: stopped first, before what it calls
};

}  // namespace kelpwarden
