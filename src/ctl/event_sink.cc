/*
 * Runs a small TLS server on one thread. The constructor prepares the TLS context and the
 * listening socket; serve() then polls that socket and the open connections, accepting new clients
 * and passing readable ones to service(). A connection finishes its handshake over as many
 * wake-ups as it needs, after which its decrypted bytes collect in its own buffer until whole
 * packets can be parsed and handed to the event handler. Handlers run on the serving thread, so a
 * slow one delays every connection.
 */
#include "ctl/event_sink.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "alerting/tls_errors.h"

namespace kelpwarden {

// One client's state between wake-ups. SSL_set_fd leaves the descriptor's ownership with the
// caller, so the destructor closes it itself, after freeing the SSL object that uses it.
struct EventSink::Connection {
  struct SslDeleter {
    void operator()(SSL* ssl) const { SSL_free(ssl); }
  };
  ~Connection() {
    ssl.reset();
    if (fd >= 0) ::close(fd);
  }
  int fd = -1;  // owned
  std::unique_ptr<SSL, SslDeleter> ssl;
  std::string peer;
  bool handshaken = false;
  std::vector<std::uint8_t> pending;  // the start of a packet not yet whole
};

namespace {

// Adds O_NONBLOCK to the flags already set. A client can vanish between poll and accept, and a
// blocking accept would then stall the other connections.
void set_nonblocking(int fd) {
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
}

std::string peer_name(const sockaddr_in& address) {
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &address.sin_addr, text, sizeof text);
  return fmt::format("{}:{}", text, ntohs(address.sin_port));
}

}  // namespace

EventSink::EventSink(const EventSinkOptions& options) : ctx_(SSL_CTX_new(TLS_server_method())) {
  if (!ctx_) throw std::runtime_error("cannot make a TLS context: " + openssl_error_text());
  SSL_CTX_set_min_proto_version(ctx_.get(), TLS1_2_VERSION);
  if (SSL_CTX_use_certificate_chain_file(ctx_.get(), options.cert.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx_.get(), options.key.c_str(), SSL_FILETYPE_PEM) != 1 ||
      SSL_CTX_check_private_key(ctx_.get()) != 1) {
    throw std::runtime_error("cannot use the certificate and key: " + openssl_error_text());
  }
  if (SSL_CTX_load_verify_locations(ctx_.get(), options.ca.c_str(), nullptr) != 1) {
    throw std::runtime_error("cannot use the CA file: " + openssl_error_text());
  }
  // On a server, SSL_VERIFY_PEER alone still admits a client that sends no certificate; the second
  // flag makes the handshake fail in that case.
  SSL_CTX_set_verify(ctx_.get(), SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);

  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(options.port));
  if (::inet_pton(AF_INET, options.host.c_str(), &address.sin_addr) != 1) {
    throw std::runtime_error(fmt::format("'{}' is not an IPv4 address", options.host));
  }
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  if (listener_ < 0 || ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
      ::bind(listener_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener_, 16) != 0) {
    // The reason is copied first because close() may overwrite errno. The close is done by hand
    // since the destructor does not run when a constructor throws.
    const std::string reason = std::strerror(errno);
    if (listener_ >= 0) ::close(listener_);
    throw std::runtime_error(
        fmt::format("cannot listen on {}:{}: {}", options.host, options.port, reason));
  }
  set_nonblocking(listener_);
  // With port 0 the kernel picks the port, so the bound address is read back to learn the real
  // number.
  socklen_t length = sizeof address;
  ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
  port_ = ntohs(address.sin_port);
}

EventSink::~EventSink() {
  connections_.clear();
  if (listener_ >= 0) ::close(listener_);
}

void EventSink::serve(const std::atomic<bool>& stop, const EventHandler& on_event,
                      const NoticeHandler& on_notice) {
  while (!stop.load()) {
    // Rebuilt on every turn: slot 0 is the listener and connection i sits in slot i + 1.
    std::vector<pollfd> watched{{listener_, POLLIN, 0}};
    for (const auto& connection : connections_) watched.push_back({connection->fd, POLLIN, 0});
    if (::poll(watched.data(), watched.size(), 200) < 0 && errno != EINTR) {
      throw std::runtime_error(fmt::format("poll failed: {}", std::strerror(errno)));
    }
    // Serve every connection whose socket woke up; a read may leave bytes in OpenSSL's buffer,
    // so service() reads until OpenSSL wants more from the socket.
    for (std::size_t i = connections_.size(); i-- > 0;) {
      // Any event counts, not just POLLIN: poll also reports hang-ups and errors unasked, and
      // service() finds out what happened.
      if (watched[i + 1].revents == 0) continue;
      if (!service(*connections_[i], on_event, on_notice)) {
        // Going backwards keeps the slots matched. With three connections, erasing number 1 moves
        // only number 2, which was already handled; number 0 still belongs to slot 1.
        connections_.erase(connections_.begin() + static_cast<long>(i));
      }
    }
    // Accepting comes last because a new connection has no slot in this turn's watched list.
    if (watched[0].revents & POLLIN) accept_connection(on_notice);
  }
}

void EventSink::accept_connection(const NoticeHandler& on_notice) {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  const int fd = ::accept4(listener_, reinterpret_cast<sockaddr*>(&address), &length,
                           SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (fd < 0) return;
  auto connection = std::make_unique<Connection>();
  // Owned from here on, so the early return below closes the socket too.
  connection->fd = fd;
  connection->peer = peer_name(address);
  connection->ssl.reset(SSL_new(ctx_.get()));
  if (!connection->ssl || SSL_set_fd(connection->ssl.get(), fd) != 1) {
    on_notice(fmt::format("cannot serve {}: {}", connection->peer, openssl_error_text()));
    return;
  }
  SSL_set_accept_state(connection->ssl.get());
  connections_.push_back(std::move(connection));
}

bool EventSink::service(Connection& connection, const EventHandler& on_event,
                        const NoticeHandler& on_notice) {
  SSL* ssl = connection.ssl.get();
  if (!connection.handshaken) {
    // SSL_get_error also looks at the thread's error queue, which all connections share here; an
    // old entry could make this call look failed.
    ERR_clear_error();
    const int rc = SSL_do_handshake(ssl);
    if (rc != 1) {
      const int error = SSL_get_error(ssl, rc);
      if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) return true;
      on_notice(fmt::format("refused {}: {}", connection.peer, openssl_error_text()));
      return false;
    }
    // Falls through to reading, since the client's first data may have arrived together with the
    // end of the handshake.
    connection.handshaken = true;
    on_notice(fmt::format("connection from {}", connection.peer));
  }
  std::uint8_t buffer[4096];
  while (true) {
    ERR_clear_error();
    const int got = SSL_read(ssl, buffer, sizeof buffer);
    if (got > 0) {
      connection.pending.insert(connection.pending.end(), buffer, buffer + got);
      std::size_t used = 0;
      // Reads need not match packet borders: 4096 pending bytes give ten packets of 408 (4080
      // bytes), and the last 16 wait for the next read.
      while (connection.pending.size() - used >= VELMORA_EVENT_PACKET_SIZE) {
        VelmoraPacket packet;
        std::memcpy(packet.data(), connection.pending.data() + used, packet.size());
        on_event(parse_velmora_packet(packet));
        used += packet.size();
      }
      connection.pending.erase(connection.pending.begin(),
                               connection.pending.begin() + static_cast<long>(used));
      continue;
    }
    const int error = SSL_get_error(ssl, got);
    if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) return true;
    if (!connection.pending.empty()) {
      on_notice(fmt::format("{} closed the connection with {} bytes of a packet unread",
                            connection.peer, connection.pending.size()));
    } else {
      on_notice(fmt::format("{} closed the connection", connection.peer));
    }
    return false;
  }
}

}  // namespace kelpwarden
