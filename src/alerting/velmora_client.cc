/*
 * Delivers fixed-size event packets over a mutually authenticated TLS connection on a non-blocking
 * socket. A send encodes the event, checks that the peer is still there, writes, and on failure
 * reconnects and writes once more. Connecting reuses one TLS context, rebuilt when a credential
 * file changes on disk, and ends with the server's verdict on the client certificate. socket_ and
 * ssl_ are set up and torn down together, and a present ssl_ is what marks the client as
 * connected. Failures travel back as text, either through a cause argument or
 * last_connect_failure_.
 */
#include "alerting/velmora_client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <openssl/err.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>

#include "alerting/tls_errors.h"
#include "core/sigpipe_guard.h"
#include "core/system_trust.h"

namespace kelpwarden {
namespace {

using Clock = std::chrono::steady_clock;

bool is_ipv4_literal(const std::string& host) {
  in_addr address{};
  return ::inet_pton(AF_INET, host.c_str(), &address) == 1;
}

// The reason of the newest queued OpenSSL error ("sslv3 alert certificate expired"), emptying the
// queue; `fallback` when there is none.
std::string openssl_reason(const std::string& fallback) {
  std::string reason;
  // The queue gives its oldest entry first, so each pass overwrites the reason: with A and then B
  // queued, B is returned.
  while (const unsigned long code = ERR_get_error()) {
    if (const char* text = ERR_reason_error_string(code)) {
      reason = text;
    } else {
      reason = "error " + std::to_string(ERR_GET_REASON(code));
    }
  }
  return reason.empty() ? fallback : reason;
}

// What a failed SSL call on a connection means, in words.
std::string ssl_failure(SSL* ssl, int result, const char* closed_text) {
  // Must directly follow the failed call, because SSL_get_error reads this thread's error queue.
  // errno is saved next, before other library calls can change it.
  const int error = SSL_get_error(ssl, result);
  const int saved_errno = errno;
  if (error == SSL_ERROR_ZERO_RETURN) {
    ERR_clear_error();
    return closed_text;
  }
  if (error == SSL_ERROR_SYSCALL) {
    // The sources are tried from most to least specific: a queued OpenSSL error, then errno, and
    // with neither the peer simply went away, which the caller's text describes.
    const std::string reason = openssl_reason("");
    if (!reason.empty()) return reason;
    if (saved_errno != 0) return std::strerror(saved_errno);
    return closed_text;
  }
  return openssl_reason("TLS error " + std::to_string(error));
}

// Each failing step throws with the file concerned and empties the error queue, so a failed load
// leaves nothing behind to be blamed on a later connection.
VelmoraClient::Context make_context(const VelmoraClientOptions& options) {
  VelmoraClient::Context ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx) throw VelmoraClientError("cannot make a TLS context: " + openssl_error_text());
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
  if (!options.cert || options.cert->empty()) {
    throw VelmoraClientError("no client certificate file is given");
  }
  const std::string& cert = *options.cert;
  // An empty key path counts as absent, so the key is then looked for in the certificate file.
  const std::string& key = options.key && !options.key->empty() ? *options.key : cert;
  if (SSL_CTX_use_certificate_chain_file(ctx.get(), cert.c_str()) != 1) {
    throw VelmoraClientError("cannot load the client certificate from " + cert + ": " +
                             openssl_error_text());
  }
  if (SSL_CTX_use_PrivateKey_file(ctx.get(), key.c_str(), SSL_FILETYPE_PEM) != 1) {
    throw VelmoraClientError("cannot load the client key from " + key + ": " +
                             openssl_error_text());
  }
  if (SSL_CTX_check_private_key(ctx.get()) != 1) {
    ERR_clear_error();
    throw VelmoraClientError("the client key in " + key + " does not match the certificate in " +
                             cert);
  }
  if (options.cacert) {
    if (SSL_CTX_load_verify_locations(ctx.get(), options.cacert->c_str(), nullptr) != 1) {
      throw VelmoraClientError("cannot load the CA certificates from " + *options.cacert + ": " +
                               openssl_error_text());
    }
  } else if (!use_system_trust_store(ctx.get())) {
    throw VelmoraClientError("cannot load the system's trusted certificates: " +
                             openssl_error_text());
  }
  // With this mode a server certificate that does not verify fails the handshake itself, so no
  // packet can follow it.
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  return ctx;
}

}  // namespace

VelmoraClient::VelmoraClient(VelmoraClientOptions options) : options_(std::move(options)) {
  reconnect();
}

VelmoraClient::~VelmoraClient() {
  close();
}

// The context is freed at once; the exception is the only result.
void VelmoraClient::check_credentials(const VelmoraClientOptions& options) {
  make_context(options);
}

std::string VelmoraClient::server() const {
  return options_.host.value_or("") + ":" + std::to_string(options_.port);
}

// Give-up is asked first, so it wins even over a socket that is already ready. Ready also covers
// an error or hang-up on the socket, which the caller's next call on it then reports.
VelmoraClient::Wait VelmoraClient::wait_for(short events, Clock::time_point deadline) {
  // Short slices, so that a give-up request is heard within a tenth of a second.
  constexpr auto kSlice = std::chrono::milliseconds(100);
  while (true) {
    if (options_.give_up && options_.give_up()) return Wait::given_up;
    const auto now = Clock::now();
    if (now >= deadline) return Wait::timed_out;
    const auto slice = std::min<Clock::duration>(deadline - now, kSlice);
    pollfd fd{socket_, events, 0};
    // Rounding up matters near the deadline: 0.4 ms left becomes a 1 ms poll, where rounding down
    // to 0 would spin without sleeping.
    const int ready = ::poll(
        &fd, 1, static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(slice).count()));
    if (ready > 0) return Wait::ready;
    // An interrupted poll just goes round again, and the fixed deadline keeps signals from
    // stretching the wait.
    if (ready < 0 && errno != EINTR) return Wait::failed;
  }
}

std::vector<std::array<long long, 5>> VelmoraClient::credential_files() const {
  std::vector<std::array<long long, 5>> files;
  for (const std::optional<std::string>& path : {options_.cert, options_.key, options_.cacert}) {
    if (!path) continue;
    struct stat status {};
    if (::stat(path->c_str(), &status) != 0) {
      // A missing file gets a value no real file has, so both its disappearance and its return
      // count as a change.
      files.push_back({-1, -1, -1, -1, -1});
      continue;
    }
    files.push_back({static_cast<long long>(status.st_dev), static_cast<long long>(status.st_ino),
                     static_cast<long long>(status.st_size),
                     static_cast<long long>(status.st_mtim.tv_sec),
                     static_cast<long long>(status.st_mtim.tv_nsec)});
  }
  return files;
}

// Always drops the present connection first. Only a first context that cannot be made throws,
// which happens in the constructor; after that ctx_ stays set, and failures are returned as false
// with their reason in last_connect_failure_.
bool VelmoraClient::reconnect() {
  close();
  if (!ctx_) {
    ctx_ = make_context(options_);
    ctx_files_ = credential_files();
  } else if (std::vector<std::array<long long, 5>> files = credential_files();
             files != ctx_files_) {
    try {
      ctx_ = make_context(options_);
      // These identities were read before the files were loaded, so a file replaced during loading
      // differs again at the next connection. When loading throws, the old identities stay and
      // cause another try.
      ctx_files_ = std::move(files);
      credentials_renewed_ = true;
    } catch (const VelmoraClientError&) {
      // Caught between the certificate and its key being replaced: the pair in use serves on,
      // and the next connection looks again.
    }
  }
  // Errors left over from building a context would otherwise be taken for the cause of a handshake
  // failure.
  ERR_clear_error();
  last_connect_failure_.clear();
  if (!options_.host || options_.host->empty()) {
    last_connect_failure_ = "no alerting host is configured";
    return false;
  }
  if (connect_and_handshake(*options_.host)) return true;
  // A failed attempt can leave both a socket and an ssl_ behind. Clearing ssl_ is essential, since
  // connected() and write_packet() would take it for a live connection.
  if (socket_ >= 0) ::close(socket_);
  socket_ = -1;
  ssl_.reset();
  ERR_clear_error();
  return false;
}

bool VelmoraClient::connect_and_handshake(const std::string& host) {
  // One deadline serves the connect and the handshake: with the default 10 s, a handshake starting
  // after 4 s has 6 s left.
  const auto deadline = Clock::now() + options_.connect_timeout;
  std::string& cause = last_connect_failure_;

  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const std::string port = std::to_string(options_.port);
  if (const int status = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found);
      status != 0 || found == nullptr) {
    cause = "cannot resolve " + host + ": " + (status != 0 ? ::gai_strerror(status) : "no address");
    return false;
  }
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> addresses(found, ::freeaddrinfo);

  // Non-blocking, so that connect, handshake and writes return at once and all waiting happens in
  // wait_for(), where the deadline and give-up apply.
  socket_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (socket_ < 0) {
    cause = std::string("cannot make a socket: ") + std::strerror(errno);
    return false;
  }
  if (::connect(socket_, addresses->ai_addr, addresses->ai_addrlen) != 0) {
    if (errno != EINPROGRESS) {
      cause = std::string("cannot connect: ") + std::strerror(errno);
      return false;
    }
    const Wait waited = wait_for(POLLOUT, deadline);
    if (waited != Wait::ready) {
      cause = waited == Wait::given_up ? "connecting was abandoned" : "connecting timed out";
      return false;
    }
    // Ready for writing only means that the connect has finished; SO_ERROR tells whether it
    // succeeded.
    int error = 0;
    socklen_t size = sizeof error;
    ::getsockopt(socket_, SOL_SOCKET, SO_ERROR, &error, &size);
    if (error != 0) {
      cause = std::string("cannot connect: ") + std::strerror(error);
      return false;
    }
  }

  ssl_.reset(SSL_new(ctx_.get()));
  bool ready = ssl_ != nullptr;
  if (ready) {
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl_.get());
    // An address is matched against the IP addresses in the certificate and sent without a server
    // name, since that TLS extension carries host names only. A host name is both sent and
    // checked; without SSL_set1_host any certificate from a trusted CA would pass.
    if (is_ipv4_literal(host)) {
      ready = X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) == 1;
    } else {
      ready = SSL_set_tlsext_host_name(ssl_.get(), host.c_str()) == 1 &&
              SSL_set1_host(ssl_.get(), host.c_str()) == 1;
    }
  }
  if (ready) ready = SSL_set_fd(ssl_.get(), socket_) == 1;
  if (!ready) {
    cause = "cannot prepare TLS: " + openssl_reason("unknown error");
    return false;
  }

  // Held until this method returns, so a peer closing during the handshake shows up as an error
  // from the call instead of a signal.
  SigpipeGuard guard;
  while (true) {
    const int result = SSL_connect(ssl_.get());
    if (result == 1) break;
    const int error = SSL_get_error(ssl_.get(), result);
    // Not a failure: the handshake needs the socket in the named direction, and calling
    // SSL_connect again resumes where it stopped.
    if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
      const Wait waited = wait_for(error == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline);
      if (waited == Wait::ready) continue;
      cause = waited == Wait::given_up ? "the TLS handshake was abandoned"
                                       : "the TLS handshake timed out";
      return false;
    }
    // Looked at before the general failure text, because a rejected server certificate has a more
    // exact reason here than in the error queue.
    const long verify = SSL_get_verify_result(ssl_.get());
    if (verify != X509_V_OK) {
      ERR_clear_error();
      cause = std::string("the server's certificate does not verify: ") +
              X509_verify_cert_error_string(verify);
    } else {
      cause = "the TLS handshake failed: " +
              ssl_failure(ssl_.get(), result, "the server closed the connection");
    }
    return false;
  }
  return accepted_by_server(cause);
}

// Runs after a completed handshake, while the connection can still be refused. A server that stays
// silent costs the whole acceptance_wait on each new TLS 1.3 connection, 2 s by default.
bool VelmoraClient::accepted_by_server(std::string& cause) {
  // Before TLS 1.3 the server has judged our certificate within the handshake itself.
  if (SSL_version(ssl_.get()) < TLS1_3_VERSION) return true;
  const auto deadline = Clock::now() + options_.acceptance_wait;
  const Wait waited = wait_for(POLLIN, deadline);
  if (waited == Wait::given_up) {
    cause = "waiting for the server to accept the client certificate was abandoned";
    return false;
  }
  if (waited != Wait::ready) return true;  // a quiet server has not refused us
  char discard[512];
  // Reading makes OpenSSL process what has arrived: a refusal comes out as an error, while session
  // tickets are consumed inside and leave only a wish for more data.
  const int result = SSL_read(ssl_.get(), discard, sizeof discard);
  if (result > 0) return true;  // the server speaks first: it took us, whatever it says
  const int error = SSL_get_error(ssl_.get(), result);
  if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
    ERR_clear_error();
    return true;  // session tickets: sent only to an accepted client
  }
  cause = "the server refused the connection: " +
          ssl_failure(ssl_.get(), result, "it closed the connection after the handshake");
  return false;
}

// Needs a present ssl_. The zero poll time-out keeps it from blocking, and the loop goes on past
// dropped data, because a close may be queued behind it.
bool VelmoraClient::peer_still_listening(std::string& cause) {
  while (true) {
    pollfd fd{socket_, POLLIN, 0};
    if (::poll(&fd, 1, 0) <= 0) return true;
    char discard[512];
    const int result = SSL_read(ssl_.get(), discard, sizeof discard);
    if (result > 0) continue;  // nothing is expected from the server; what it says is dropped
    const int error = SSL_get_error(ssl_.get(), result);
    if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
      ERR_clear_error();
      return true;
    }
    cause = "the server ended the connection: " +
            ssl_failure(ssl_.get(), result, "it closed the connection");
    return false;
  }
}

// May be called repeatedly, as by reconnect() and then the destructor. Resetting socket_ to -1
// prevents a second close of a descriptor number that may by then belong to something else.
void VelmoraClient::close() {
  if (socket_ < 0) {
    ssl_.reset();
    return;
  }
  ::shutdown(socket_, SHUT_WR);
  ::close(socket_);
  socket_ = -1;
  ssl_.reset();
}

bool VelmoraClient::write_packet(const VelmoraPacket& packet, std::string& cause) {
  if (!ssl_) {
    // Callers ignore the result of reconnect(), so this is where the reason for a failed
    // connection attempt reaches the outcome.
    cause = last_connect_failure_.empty() ? "not connected" : last_connect_failure_;
    return false;
  }
  // A write to a peer that has already closed can still succeed locally, and the event would be
  // reported as sent though lost.
  if (!peer_still_listening(cause)) return false;
  const auto deadline = Clock::now() + options_.io_timeout;
  SigpipeGuard guard;
  while (true) {
    // Without partial writes, a write that wants to be repeated takes the same whole packet.
    const int written = SSL_write(ssl_.get(), packet.data(), static_cast<int>(packet.size()));
    if (written == static_cast<int>(packet.size())) return true;
    const int error = SSL_get_error(ssl_.get(), written);
    if (error == SSL_ERROR_WANT_WRITE || error == SSL_ERROR_WANT_READ) {
      const Wait waited = wait_for(error == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline);
      if (waited == Wait::ready) continue;
      cause = waited == Wait::given_up ? "the write was abandoned" : "the write timed out";
      return false;
    }
    cause =
        "the write failed: " + ssl_failure(ssl_.get(), written, "the server closed the connection");
    return false;
  }
}

// Encoding comes first, so an event that cannot be encoded leaves the connection alone and is
// marked as not worth retrying. Starting unconnected, a failed attempt is followed by a second
// one: a server that never answers the connect can hold the call for about 20 s with the default
// time-out.
DeliveryOutcome VelmoraClient::send_event(const VelmoraEvent& event) {
  VelmoraPacket packet;
  try {
    packet = event.serialize();
  } catch (const VelmoraEncodingError& error) {
    return DeliveryOutcome{false, false,
                           std::string("the event cannot be encoded: ") + error.what(), ""};
  }
  std::string cause;
  const bool was_connected = ssl_ != nullptr;
  if (!was_connected) reconnect();
  if (write_packet(packet, cause)) return DeliveryOutcome{true, true, "", ""};
  // The write failed or the connection was found gone before it: one fresh connection, one more
  // write. The caller hears of it: what went into the old connection may not have arrived.
  const std::string replaced = was_connected ? cause : std::string();
  reconnect();
  if (write_packet(packet, cause)) return DeliveryOutcome{true, true, "", replaced};
  return DeliveryOutcome{false, true, cause, replaced};
}

// A loss is reported once: close() clears ssl_, so the next call returns false until send_event()
// has connected again.
bool VelmoraClient::connection_lost(std::string& cause) {
  if (!ssl_) return false;
  if (peer_still_listening(cause)) return false;
  close();
  return true;
}

}  // namespace kelpwarden
