#pragma once

#include <openssl/ssl.h>

#include <array>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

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
  // The TCP connect and the TLS handshake together.
  std::chrono::milliseconds connect_timeout{10'000};
  // One packet write on a server that stopped reading.
  std::chrono::milliseconds io_timeout{60'000};
  // Under TLS 1.3 the server judges our certificate after the handshake has completed on our side:
  // this long we listen for its verdict (an alert means refused; session tickets or silence mean
  // accepted).
  std::chrono::milliseconds acceptance_wait{2'000};
  // Asked while any wait is under way; true ends that wait at once as a failure (used to bound
  // shutdown). Absent: waits run to their time-outs.
  std::function<bool()> give_up;
};

// The outcome of one send: delivered, or why not.
struct DeliveryOutcome {
  bool sent = false;
  bool retryable = true;  // false when retrying the same event cannot help (it cannot be encoded)
  std::string failure;    // empty when sent
  // Set when the connection in use had failed (or the server had closed it) and a new one was
  // made during this send: why. What was written into the old one may be lost.
  std::string replaced_connection;
};

// Writes event packets over one mutually authenticated TLS connection to the alerting server.
// The server's certificate is always verified, against its host name or IPv4 address. A connection
// counts as up only once the server has accepted our certificate; before each write a closed or
// refusing connection is noticed without blocking and replaced. A failed write reconnects once and
// writes again; the outcome, with its cause, goes back to the caller, who decides whether to keep
// the event. Every wait is bounded. Application data is never read; a peer that closed the
// connection never raises SIGPIPE. Owns its TLS context, connection and socket. Used by one thread
// at a time; logs nothing.
class VelmoraClient {
 public:
  // Makes one connection attempt. Throws VelmoraClientError when the TLS context cannot be made.
  explicit VelmoraClient(VelmoraClientOptions options);
  ~VelmoraClient();

  VelmoraClient(const VelmoraClient&) = delete;
  VelmoraClient& operator=(const VelmoraClient&) = delete;

  DeliveryOutcome send_event(const VelmoraEvent& event);
  // Looks, without waiting, whether the server has closed or broken the connection; if so closes
  // it, says why in `cause` and returns true. False while connected and while unconnected.
  bool connection_lost(std::string& cause);
  // Half-closes and closes the connection, if any, without a TLS closing alert.
  void close();
  bool connected() const { return ssl_ != nullptr; }
  // Why the last connection attempt failed; empty after a successful one.
  const std::string& last_connect_failure() const { return last_connect_failure_; }
  // "host:port", as failures name the server.
  std::string server() const;
  // True once after a new connection was made with a certificate, key or CA file that changed on
  // disk since the last (a rotation needs no restart).
  bool take_credentials_renewed() { return std::exchange(credentials_renewed_, false); }

  // Makes (and discards) the TLS context the options describe: throws VelmoraClientError naming
  // the file that cannot be used. For checks at start-up.
  static void check_credentials(const VelmoraClientOptions& options);

  struct ContextDeleter {
    void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
  };
  using Context = std::unique_ptr<SSL_CTX, ContextDeleter>;

 private:
  struct SslDeleter {
    void operator()(SSL* ssl) const { SSL_free(ssl); }
  };
  enum class Wait { ready, timed_out, given_up, failed };

  bool reconnect();
  bool connect_and_handshake(const std::string& host);
  bool accepted_by_server(std::string& cause);
  bool peer_still_listening(std::string& cause);
  bool write_packet(const VelmoraPacket& packet, std::string& cause);
  // Waits until the socket is ready for `events` (poll flags) or the deadline passes.
  Wait wait_for(short events, std::chrono::steady_clock::time_point deadline);

  // The identity (device, inode, size, modification time) of each credential file, to notice one
  // replaced on disk.
  std::vector<std::array<long long, 5>> credential_files() const;

  VelmoraClientOptions options_;
  Context ctx_;  // made at the first attempt, made again when a credential file has changed
  std::vector<std::array<long long, 5>> ctx_files_;  // credential_files() when ctx_ was made
  bool credentials_renewed_ = false;
  std::unique_ptr<SSL, SslDeleter> ssl_;  // present only while connected
  int socket_ = -1;                       // owned; -1 while unconnected
  std::string last_connect_failure_;
};

}  // namespace kelpwarden
