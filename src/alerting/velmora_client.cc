#include "alerting/velmora_client.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <openssl/err.h>
#include <openssl/x509v3.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>

#include "alerting/tls_errors.h"

namespace kelpwarden {
namespace {

bool is_ipv4_literal(const std::string& host) {
  in_addr address{};
  return ::inet_pton(AF_INET, host.c_str(), &address) == 1;
}

// While alive, a write on a socket the peer closed cannot end the process: SIGPIPE is blocked for
// this thread, and one raised meanwhile is taken off before the old mask comes back.
class SigpipeGuard {
 public:
  SigpipeGuard() {
    sigemptyset(&sigpipe_);
    sigaddset(&sigpipe_, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &sigpipe_, &previous_);
  }
  ~SigpipeGuard() {
    if (!was_pending_) {
      const timespec no_wait{0, 0};
      while (sigtimedwait(&sigpipe_, nullptr, &no_wait) == SIGPIPE) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
  }
  SigpipeGuard(const SigpipeGuard&) = delete;
  SigpipeGuard& operator=(const SigpipeGuard&) = delete;

 private:
  sigset_t sigpipe_;
  sigset_t previous_;
  bool was_pending_ = false;
};

}  // namespace

VelmoraClient::VelmoraClient(VelmoraClientOptions options) : options_(std::move(options)) {
  reconnect();
}

VelmoraClient::~VelmoraClient() {
  close();
}

void VelmoraClient::recreate_ssl_context() {
  std::unique_ptr<SSL_CTX, ContextDeleter> ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx) throw VelmoraClientError("cannot make a TLS context: " + openssl_error_text());
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
  if (!options_.cert || options_.cert->empty()) {
    throw VelmoraClientError("no client certificate file is given");
  }
  const std::string& cert = *options_.cert;
  const std::string& key = options_.key && !options_.key->empty() ? *options_.key : cert;
  if (SSL_CTX_use_certificate_chain_file(ctx.get(), cert.c_str()) != 1) {
    throw VelmoraClientError("cannot load the client certificate from " + cert + ": " +
                             openssl_error_text());
  }
  if (SSL_CTX_use_PrivateKey_file(ctx.get(), key.c_str(), SSL_FILETYPE_PEM) != 1) {
    throw VelmoraClientError("cannot load the client key from " + key + ": " +
                             openssl_error_text());
  }
  if (SSL_CTX_check_private_key(ctx.get()) != 1) {
    throw VelmoraClientError("the client key in " + key + " does not match the certificate in " +
                             cert);
  }
  if (options_.cacert) {
    if (SSL_CTX_load_verify_locations(ctx.get(), options_.cacert->c_str(), nullptr) != 1) {
      throw VelmoraClientError("cannot load the CA certificates from " + *options_.cacert + ": " +
                               openssl_error_text());
    }
  } else if (SSL_CTX_set_default_verify_paths(ctx.get()) != 1) {
    throw VelmoraClientError("cannot load the system's trusted certificates: " +
                             openssl_error_text());
  }
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  ctx_ = std::move(ctx);
}

void VelmoraClient::reconnect() {
  close();
  if (!ctx_) recreate_ssl_context();
  ERR_clear_error();

  if (!options_.host || options_.host->empty()) return;
  const std::string& host = *options_.host;

  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const std::string port = std::to_string(options_.port);
  if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0 || found == nullptr) return;
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> addresses(found, ::freeaddrinfo);

  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return;
  std::unique_ptr<SSL, SslDeleter> ssl(SSL_new(ctx_.get()));
  bool ready = ssl != nullptr;
  if (ready) {
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl.get());
    if (is_ipv4_literal(host)) {
      ready = X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) == 1;
    } else {
      ready = SSL_set_tlsext_host_name(ssl.get(), host.c_str()) == 1 &&
              SSL_set1_host(ssl.get(), host.c_str()) == 1;
    }
  }
  if (ready) ready = ::connect(fd, addresses->ai_addr, addresses->ai_addrlen) == 0;
  if (ready) {
    // Without a bound, a server that takes the connection and never answers would hold the
    // dispatcher (and shutdown) for good.
    const timeval bound{static_cast<time_t>(options_.io_timeout.count()), 0};
    ready = ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound) == 0 &&
            ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound) == 0;
  }
  if (ready) ready = SSL_set_fd(ssl.get(), fd) == 1;
  if (ready) {
    SigpipeGuard guard;
    ready = SSL_connect(ssl.get()) == 1;
  }
  ERR_clear_error();
  if (!ready) {
    ::close(fd);
    return;
  }
  ssl_ = std::move(ssl);
  socket_ = fd;
}

void VelmoraClient::close() {
  if (!ssl_) return;
  ::shutdown(socket_, SHUT_WR);
  ::close(socket_);
  socket_ = -1;
  ssl_.reset();
}

bool VelmoraClient::write_packet(const VelmoraPacket& packet) {
  if (!ssl_) return false;
  SigpipeGuard guard;
  const int written = SSL_write(ssl_.get(), packet.data(), static_cast<int>(packet.size()));
  ERR_clear_error();
  return written == static_cast<int>(packet.size());
}

void VelmoraClient::send_event(const VelmoraEvent& event) {
  VelmoraPacket packet;
  try {
    packet = event.serialize();
  } catch (const VelmoraEncodingError& error) {
    std::fprintf(stderr, "ERROR VelmoraClient cannot encode the event: %s\n", error.what());
    return;
  }
  if (!ssl_) reconnect();
  if (write_packet(packet)) return;
  reconnect();
  if (write_packet(packet)) return;
  std::fputs("ERROR VelmoraClient reconnect attempt failed", stderr);
  std::fflush(stderr);
}

}  // namespace kelpwarden
