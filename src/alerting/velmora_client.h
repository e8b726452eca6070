#pragma once

#include <openssl/ssl.h>

#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "alerting/velmora_event.h"

namespace kelpwarden {

// The TLS context could not be made (a certificate, key or CA file missing or unusable).
class VelmoraClientError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct VelmoraClientOptions {
  std::optional<std::string> host;
  int port = 5011;
  std::optional<std::string> cert;    // PEM certificate chain of the client
  std::optional<std::string> key;     // PEM private key; read from `cert` when absent
  std::optional<std::string> cacert;  // the only trusted CAs when given; else the system store
  // Once connected, how long the handshake and a write may wait on a server that stopped
  // answering; the TCP connect itself is bounded by the operating system alone.
  std::chrono::seconds io_timeout{60};
};

// Writes event packets over one mutually authenticated TLS connection to the alerting server.
// The server's certificate is always verified, against its host name or IPv4 address. A failed
// write reconnects once and writes again; if that fails too the event is dropped with a message on
// standard error. Nothing is ever read from the server, and no failure reaches the caller; a peer
// that closed the connection never raises SIGPIPE. Owns its TLS context, connection and socket.
// Used by one thread at a time.
class VelmoraClient {
 public:
  // Makes one connection attempt. Throws VelmoraClientError when the TLS context cannot be made.
  explicit VelmoraClient(VelmoraClientOptions options);
  ~VelmoraClient();

  VelmoraClient(const VelmoraClient&) = delete;
  VelmoraClient& operator=(const VelmoraClient&) = delete;

  void send_event(const VelmoraEvent& event);
  // Half-closes and closes the connection, if any, without a TLS closing alert.
  void close();
  bool connected() const { return ssl_ != nullptr; }

 private:
  struct ContextDeleter {
    void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
  };
  struct SslDeleter {
    void operator()(SSL* ssl) const { SSL_free(ssl); }
  };

  void reconnect();
  void recreate_ssl_context();
  bool write_packet(const VelmoraPacket& packet);

  VelmoraClientOptions options_;
  std::unique_ptr<SSL_CTX, ContextDeleter> ctx_;  // made at the first attempt, kept for life
  std::unique_ptr<SSL, SslDeleter> ssl_;          // present only while connected
  int socket_ = -1;                               // owned; -1 while unconnected
};

}  // namespace kelpwarden
