#pragma once

#include <functional>
#include <memory>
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

struct HttpReply {
  int status = 200;
  std::string content_type = "text/plain; charset=utf-8";
  std::string body;
};

class HttpEndpointError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A read-only HTTP server for the daemon's health, metrics and status: GET (and HEAD) requests for
// a path are answered by the handler; anything else is refused. Served by libmicrohttpd on a thread
// of its own, with a bounded number of connections and a time-out for idle or slow clients, so that
// no client can hold up anything but its own reply. Owns the server; stops it when destroyed.
class HttpEndpoint {
 public:
  using Handler = std::function<HttpReply(const std::string& path)>;

  // Starts listening; throws HttpEndpointError when it cannot.
  HttpEndpoint(const ListenAddress& address, Handler handler, Logger logger);
  ~HttpEndpoint();
  HttpEndpoint(const HttpEndpoint&) = delete;
  HttpEndpoint& operator=(const HttpEndpoint&) = delete;

  // The port listened on (the one chosen by the system when 0 was asked for).
  int port() const { return port_; }

  // Called by the server thread.
  HttpReply answer(const std::string& method, const std::string& path);

 private:
  struct Stop {
    void operator()(MHD_Daemon* daemon) const;
  };
  Handler handler_;  // immutable after start
  Logger logger_;
  int port_ = 0;
  std::unique_ptr<MHD_Daemon, Stop> daemon_;
};

}  // namespace kelpwarden
