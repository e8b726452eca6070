#pragma once

#include <openssl/ssl.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "alerting/velmora_event.h"

namespace kelpwarden {

struct EventSinkOptions {
  std::string host = "127.0.0.1";  // IPv4 address to listen on
  int port = 5011;                 // 0: any free port
  std::string cert;                // PEM certificate chain of the sink
  std::string key;                 // PEM private key
  std::string ca;                  // CAs that client certificates must chain to
};

// An alerting server for trying a daemon out: accepts TLS connections whose client certificate
// chains to the given CAs, cuts what they send into 408-byte packets and hands over each event.
// Owns its TLS context, listening socket and connections; one thread serves them all.
class EventSink {
 public:
  // Listens at once; throws std::runtime_error when the certificates or the address are unusable.
  explicit EventSink(const EventSinkOptions& options);
  ~EventSink();
  EventSink(const EventSink&) = delete;
  EventSink& operator=(const EventSink&) = delete;

  int port() const { return port_; }

  using EventHandler = std::function<void(const VelmoraEvent&)>;
  using NoticeHandler = std::function<void(const std::string&)>;
  // Serves until `stop` is true, looking at it at least every 200 ms. Connections that come and
  // go, and refused handshakes, are told to `on_notice`.
  void serve(const std::atomic<bool>& stop, const EventHandler& on_event,
             const NoticeHandler& on_notice);

 private:
  struct ContextDeleter {
    void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
  };
  struct Connection;

  void accept_connection(const NoticeHandler& on_notice);
  // False when the connection is over.
  bool service(Connection& connection, const EventHandler& on_event,
               const NoticeHandler& on_notice);

  std::unique_ptr<SSL_CTX, ContextDeleter> ctx_;
  int listener_ = -1;  // owned
  int port_ = 0;
  std::vector<std::unique_ptr<Connection>> connections_;
};

}  // namespace kelpwarden
