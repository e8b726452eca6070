/*
 * Sends HTTP/1.1 requests over TCP or TLS, directly or through a proxy, and keeps the last
 * connection for the next request that fits it. The client turns a request into one string, writes
 * it to a Connection and lets a ReplyReader take the reply apart. Sockets are non-blocking, and
 * waits go through a Deadline, which throws when time runs out or the caller gives up. Failures
 * reach the caller as HttpTransportError; StaleConnection stays inside and decides whether the
 * request is sent a second time. The client's members change without a lock, so one client serves
 * one request at a time.
 */
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <map>

#include "core/host_lookup.h"
#include "core/http_client.h"
#include "core/http_proxy.h"
#include "core/sigpipe_guard.h"
#include "core/sigv4.h"
#include "core/system_trust.h"
#include "core/text_codec.h"
#include "core/unique_fd.h"
#include "core/url.h"

namespace kelpwarden {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Bounds connecting (with the host lookup) and the TLS handshake separately, each within the
// request's own time-out: with a 3 s time-out the 3 s count, with 60 s each phase gets 10 s.
constexpr milliseconds kLongestConnect{10000};
// The longest single sleep, and so about how long a cancelled request goes unnoticed while it
// waits.
constexpr milliseconds kCancelCheck{100};
// Also the limit for a chunk-size line and a trailer line, which are read by the same method as
// the head.
constexpr std::size_t kLongestHead = 64 * 1024;

// A context is reference-counted: a live SSL made from it holds its own reference, so freeing it
// here cannot pull it from under a session.
struct ContextDeleter {
  void operator()(SSL_CTX* context) const { SSL_CTX_free(context); }
};
struct SslDeleter {
  void operator()(SSL* ssl) const { SSL_free(ssl); }
};
using ContextPtr = std::unique_ptr<SSL_CTX, ContextDeleter>;

// The newest OpenSSL error's reason, emptying the queue; `fallback` when there is none.
std::string tls_reason(const std::string& fallback) {
  std::string reason;
  // ERR_get_error takes the oldest error first, so the last one kept is the newest. The queue has
  // to end up empty because SSL_get_error consults it, and a leftover entry would make a later
  // call look failed.
  while (const unsigned long code = ERR_get_error()) {
    const char* text = ERR_reason_error_string(code);
    reason = text != nullptr ? text : "error " + std::to_string(ERR_GET_REASON(code));
  }
  return reason.empty() ? fallback : reason;
}

// A connection the server may have closed while it was idle: the request goes once more on a
// fresh one.
class StaleConnection : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// When the request must end: its time-out, or the caller giving it up.
class Deadline {
 public:
  // The clock starts here, so the host lookup, proxy tunnel, handshake and a second attempt all
  // share one time-out. The request must outlive this object, which keeps a reference to its
  // `cancelled` function.
  Deadline(const HttpRequest& request, std::string authority)
      : start_(Clock::now()),
        end_(start_ + request.timeout),
        cancelled_(request.cancelled),
        authority_(std::move(authority)) {}

  Clock::time_point end() const { return end_; }
  [[noreturn]] void fail(const std::string& reason) const {
    throw HttpTransportError("request to " + authority_ + " failed: " + reason);
  }

  // True when the caller gave the request up or `until` has passed.
  bool over(Clock::time_point until) const {
    // Does not throw, unlike check(), so that it can serve as the give-up callback of the host
    // lookup.
    return (cancelled_ && cancelled_()) || Clock::now() >= until;
  }

  // Fails when the caller gave the request up, or with `what` timed out when `until` has passed.
  void check(Clock::time_point until, const std::string& what) const {
    // Cancellation is looked at before the time, so a request that is both given up and late is
    // reported as abandoned.
    if (cancelled_ && cancelled_())
      throw HttpTransportError("request to " + authority_ + " abandoned");
    const auto now = Clock::now();
    if (now >= until) {
      // The time shown counts from the start of the request, not of the phase: a handshake begun
      // after 300 ms and stopped at its 10 s limit reports about 10300 ms.
      fail(what + " timed out after " +
           std::to_string(std::chrono::duration_cast<milliseconds>(now - start_).count()) + " ms");
    }
  }

  // Waits until `fd` is ready for `events` or `until` passes (then fails with `what`).
  void wait(int fd, short events, Clock::time_point until, const char* what) const {
    for (;;) {
      check(until, what);
      const auto now = Clock::now();
      // The cast drops fractions, so one millisecond is added: with 0.4 ms left poll gets 1 rather
      // than 0, which would spin. With 250 ms left it gets 100, and the loop then checks for
      // cancellation again.
      const auto slice = std::min(
          std::chrono::duration_cast<milliseconds>(until - now) + milliseconds(1), kCancelCheck);
      pollfd entry{fd, events, 0};
      const int ready = ::poll(&entry, 1, static_cast<int>(slice.count()));
      // An error or hang-up on the socket also counts as ready; the caller's next socket or TLS
      // call then reports it.
      if (ready > 0) return;
      if (ready < 0 && errno != EINTR) fail(std::string("poll: ") + std::strerror(errno));
    }
  }

 private:
  // Declared before end_, which the constructor computes from it.
  Clock::time_point start_;
  Clock::time_point end_;
  // A reference to the request's function, which may be empty; it is tested before each call.
  const std::function<bool()>& cancelled_;
  std::string authority_;
};

// One open TCP connection, with TLS over it for https. Owns its socket and TLS session.
class Connection {
 public:
  // A TCP connection to `server`; TLS is started over it with start_tls.
  Connection(const Url& server, const Deadline& deadline) {
    // Leaves fd_ holding a connected socket or throws, so a Connection that exists is connected.
    connect(server, deadline, std::min(deadline.end(), Clock::now() + kLongestConnect));
  }

  // TLS with `url`'s server, its certificate checked for `url`'s host.
  void start_tls(const Url& url, SSL_CTX* context, const Deadline& deadline) {
    handshake(url, context, deadline, std::min(deadline.end(), Clock::now() + kLongestConnect));
  }

  // True when the server has sent nothing and closed nothing since the last reply.
  bool idle() const {
    // A zero time-out makes this a look without waiting. Unread bytes, a close and a failed poll
    // all give a result other than 0 and count as not idle, which costs no more than a new
    // connection.
    pollfd entry{fd_.get(), POLLIN, 0};
    return ::poll(&entry, 1, 0) == 0;
  }

  void write_all(const std::string& data, const Deadline& deadline) {
    // SSL_write writes to the socket without MSG_NOSIGNAL, so a peer that has closed would
    // otherwise raise SIGPIPE; the plain path passes the flag itself.
    SigpipeGuard no_sigpipe;
    std::size_t sent = 0;
    while (sent < data.size()) {
      const std::size_t left = data.size() - sent;
      if (ssl_) {
        const int n = SSL_write(ssl_.get(), data.data() + sent, static_cast<int>(left));
        if (n > 0) {
          sent += static_cast<std::size_t>(n);
          continue;
        }
        // Either returns once the socket is ready or throws. `sent` has not moved, so the next
        // turn repeats SSL_write with the same buffer and length, as OpenSSL requires after an
        // unfinished write.
        wait_or_fail(SSL_get_error(ssl_.get(), n), deadline, "sending");
      } else {
        const ssize_t n = ::send(fd_.get(), data.data() + sent, left, MSG_NOSIGNAL);
        if (n >= 0) {
          sent += static_cast<std::size_t>(n);
        } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
          deadline.wait(fd_.get(), POLLOUT, deadline.end(), "the request");
        } else if (errno != EINTR) {
          // Not a final failure yet: send() decides whether a fresh connection may be tried.
          throw StaleConnection(std::strerror(errno));
        }
      }
    }
  }

  // Appends what arrives to `into`; false at the end of the stream.
  bool read_some(std::string& into, const Deadline& deadline) {
    char buffer[16384];
    for (;;) {
      if (ssl_) {
        const int n = SSL_read(ssl_.get(), buffer, sizeof buffer);
        if (n > 0) {
          into.append(buffer, static_cast<std::size_t>(n));
          return true;
        }
        const int error = SSL_get_error(ssl_.get(), n);
        // The server ended the TLS stream; this matches recv returning 0 on the plain path.
        if (error == SSL_ERROR_ZERO_RETURN) return false;
        wait_or_fail(error, deadline, "receiving");
      } else {
        const ssize_t n = ::recv(fd_.get(), buffer, sizeof buffer, 0);
        if (n > 0) {
          into.append(buffer, static_cast<std::size_t>(n));
          return true;
        }
        if (n == 0) return false;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
          deadline.wait(fd_.get(), POLLIN, deadline.end(), "the request");
        } else if (errno != EINTR) {
          throw StaleConnection(std::strerror(errno));
        }
      }
    }
  }

 private:
  void connect(const Url& url, const Deadline& deadline, Clock::time_point until) {
    // The lookup has no socket to wait on, so it is given a callback to ask whether to stop, with
    // the same `until` that bounds connecting.
    const auto found = look_up_host(
        url.host, std::to_string(url.port), [&] { return deadline.over(until); }, kCancelCheck);
    if (!found) {
      // Throws the fitting message for a cancelled or late request; the line below covers a lookup
      // that ended without a result for neither reason.
      deadline.check(until, "resolving " + url.host);
      deadline.fail("resolving " + url.host + " was given up");
    }
    if (found->status != 0) {
      deadline.fail("cannot resolve " + url.host + ": " + ::gai_strerror(found->status));
    }
    // Holds the reason of the last address that failed, and keeps this text when the list is
    // empty.
    std::string cause = "no address";
    for (const addrinfo* address = found->list.get(); address != nullptr;
         address = address->ai_next) {
      // Non-blocking, so that connecting, reading and writing can be interrupted by the deadline.
      // The socket stays local until it is connected; a failed one never reaches fd_.
      UniqueFd fd(::socket(address->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
      if (fd.get() < 0) {
        cause = std::strerror(errno);
        continue;
      }
      if (::connect(fd.get(), address->ai_addr, address->ai_addrlen) != 0) {
        if (errno != EINPROGRESS) {
          cause = std::strerror(errno);
          continue;
        }
        // Throws when `until` passes, so the next address is tried after a refusal or another
        // error, not after a time-out. All addresses share the one limit.
        deadline.wait(fd.get(), POLLOUT, until, "connecting");
        // Writable means only that the attempt has ended; SO_ERROR tells whether it succeeded.
        int error = 0;
        socklen_t size = sizeof error;
        ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &size);
        if (error != 0) {
          cause = std::strerror(error);
          continue;
        }
      }
      // Turns off Nagle's algorithm, so a small last segment is not held back until earlier data
      // is acknowledged.
      const int on = 1;
      ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
      fd_ = std::move(fd);
      return;
    }
    deadline.fail("cannot connect to " + url.authority + ": " + cause);
  }

  void handshake(const Url& url, SSL_CTX* context, const Deadline& deadline,
                 Clock::time_point until) {
    ssl_.reset(SSL_new(context));
    // SSL_set_fd does not hand over the socket: fd_ still owns it.
    if (!ssl_ || SSL_set_fd(ssl_.get(), fd_.get()) != 1) {
      deadline.fail("cannot start TLS: " + tls_reason("out of memory"));
    }
    // Large enough for either family; only whether the text parses matters, and the bytes are not
    // used.
    in6_addr ip{};
    const bool literal = ::inet_pton(AF_INET, url.host.c_str(), &ip) == 1 ||
                         ::inet_pton(AF_INET6, url.host.c_str(), &ip) == 1;
    // An address is compared with the certificate's IP entries and sent without SNI, which carries
    // DNS names only. A name is sent as SNI, so the server can pick its certificate, and is then
    // checked against that certificate. Without these settings a valid certificate for another
    // host would pass.
    const bool named =
        literal ? X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_.get()), url.host.c_str()) == 1
                : SSL_set_tlsext_host_name(ssl_.get(), url.host.c_str()) == 1 &&
                      SSL_set1_host(ssl_.get(), url.host.c_str()) == 1;
    if (!named) deadline.fail("cannot check the server's name " + url.host);
    SigpipeGuard no_sigpipe;
    for (;;) {
      const int result = SSL_connect(ssl_.get());
      if (result == 1) return;
      const int error = SSL_get_error(ssl_.get(), result);
      if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
        deadline.wait(fd_.get(), error == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, until,
                      "the TLS handshake");
        continue;
      }
      // A rejected certificate also ends SSL_connect with an error; asking for the verify result
      // first gives the operator the actual cause instead of a general handshake failure.
      const long verify = SSL_get_verify_result(ssl_.get());
      if (verify != X509_V_OK) {
        ERR_clear_error();
        deadline.fail(std::string("the server's certificate does not verify: ") +
                      X509_verify_cert_error_string(verify));
      }
      const int saved_errno = errno;
      deadline.fail("TLS handshake failed: " + tls_reason(saved_errno != 0
                                                              ? std::strerror(saved_errno)
                                                              : "connection closed"));
    }
  }

  // Shared by sending and receiving. The direction to wait for comes from OpenSSL, not from the
  // caller, since a TLS write may need to read first and the reverse.
  void wait_or_fail(int error, const Deadline& deadline, const char* doing) {
    if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
      deadline.wait(fd_.get(), error == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline.end(),
                    "the request");
      return;
    }
    // Saved before the message is built, as the calls that build it may change errno.
    const int saved_errno = errno;
    throw StaleConnection(std::string(doing) + ": " +
                          tls_reason(error == SSL_ERROR_SYSCALL && saved_errno != 0
                                         ? std::strerror(saved_errno)
                                         : "connection closed"));
  }

  // Declared before ssl_, so that on destruction the TLS session is freed while its socket is
  // still open.
  UniqueFd fd_;
  // Null for plain HTTP, and until start_tls; write_all and read_some choose their path by it.
  // That lets a proxy's CONNECT exchange run in plain text before TLS starts on the same socket.
  std::unique_ptr<SSL, SslDeleter> ssl_;
};

// Reads one reply from a connection: status line, headers, and a body delimited by its length,
// by chunks, or by the end of the stream.
class ReplyReader {
 public:
  // Made anew for each reply: buffer_ and received_ must start empty. Keeps references to the
  // connection and the deadline.
  ReplyReader(Connection& connection, const Deadline& deadline, std::size_t max_body)
      : connection_(connection), deadline_(deadline), max_body_(max_body) {}

  // Whether the connection may carry another request afterwards.
  bool read(const std::string& method, HttpResponse& response) {
    // The body's end is found by the first rule that applies: no body at all, chunks,
    // Content-Length, then the end of the stream.
    bool keep_alive = true;
    do {
      // Interim 1xx replies are read and dropped; clearing keeps their headers out of the final
      // reply.
      response.headers.clear();
      keep_alive = read_head(response);
    } while (response.status >= 100 && response.status < 200);
    // These replies have no body even when their headers give a length, as a HEAD reply's may;
    // waiting for one would last until the time-out.
    if (method == "HEAD" || response.status == 204 || response.status == 304 ||
        (method == "CONNECT" && response.status / 100 == 2)) {
      return keep_alive;
    }
    const auto encoding = response.headers.find("transfer-encoding");
    // Looked at before Content-Length because chunked coding takes precedence when a reply carries
    // both.
    if (encoding != response.headers.end() &&
        ascii_lower(encoding->second).find("chunked") != std::string::npos) {
      read_chunks(response.body);
      return keep_alive;
    }
    const auto length = response.headers.find("content-length");
    if (length != response.headers.end()) {
      std::size_t size = 0;
      try {
        size = std::stoull(length->second);
      } catch (const std::exception&) {
        deadline_.fail("bad Content-Length " + length->second);
      }
      // Refuses on the announced size, before the body is read.
      check_size(size);
      response.body = take(size);
      return keep_alive;
    }
    // The limit is tested before each read, so the buffer passes it by at most one read of 16384
    // bytes.
    do {
      check_size(buffer_.size());
    } while (connection_.read_some(buffer_, deadline_));
    check_size(buffer_.size());
    response.body = std::move(buffer_);
    // The end of the stream was the end of the body, so nothing is left to reuse.
    return false;
  }

  // Tells send() whether the server had begun to answer, after which the request must not go out
  // again.
  bool received_anything() const { return received_; }

 private:
  bool read_head(HttpResponse& response) {
    // The blank line is removed, so the last header has no line end of its own; next_line then
    // takes the rest and moves `from` to the end.
    const std::string head = take_until("\r\n\r\n", "reply head too long");
    std::size_t from = 0;
    auto next_line = [&] {
      const auto end = head.find("\r\n", from);
      std::string line = head.substr(from, end - from);
      from = end == std::string::npos ? head.size() : end + 2;
      return line;
    };
    const std::string status_line = next_line();
    // Twelve characters are the shortest usable line: in "HTTP/1.1 200" the minor version is at
    // index 7 and the status at 9 to 11.
    if (status_line.rfind("HTTP/1.", 0) != 0 || status_line.size() < 12) {
      deadline_.fail("not an HTTP reply: " + status_line.substr(0, 40));
    }
    const bool http11 = status_line[7] == '1';
    try {
      response.status = std::stol(status_line.substr(9, 3));
    } catch (const std::exception&) {
      deadline_.fail("not an HTTP reply: " + status_line.substr(0, 40));
    }
    while (from < head.size()) {
      const std::string line = next_line();
      const auto colon = line.find(':');
      if (colon == std::string::npos) continue;
      // Names are stored in lower case, which the lookups in this class rely on. When a name
      // repeats, the last value replaces the earlier ones.
      response.headers[ascii_lower(line.substr(0, colon))] = trim(line.substr(colon + 1));
    }
    const auto connection = response.headers.find("connection");
    const std::string mode =
        connection == response.headers.end() ? "" : ascii_lower(connection->second);
    // HTTP/1.1 keeps the connection unless told "close"; HTTP/1.0 closes it unless told
    // "keep-alive".
    return http11 ? mode.find("close") == std::string::npos
                  : mode.find("keep-alive") != std::string::npos;
  }

  // Everything up to `end` (a line end, or the blank line after a head), taken off without it.
  std::string take_until(const char* end, const char* too_long) {
    for (;;) {
      // Bytes after `end` stay in buffer_ for the next call, since one read may bring the head and
      // part of the body together.
      const auto at = buffer_.find(end);
      if (at != std::string::npos) {
        std::string text = buffer_.substr(0, at);
        buffer_.erase(0, at + std::strlen(end));
        return text;
      }
      // Tested only while the end has not been found, so a server that never sends it cannot grow
      // the buffer without bound.
      if (buffer_.size() > kLongestHead) deadline_.fail(too_long);
      fill();
    }
  }

  std::string take_line() { return take_until("\r\n", "chunk line too long"); }

  // Takes exactly `size` bytes; the caller checks the size against the limit first.
  std::string take(std::size_t size) {
    while (buffer_.size() < size) fill();
    std::string data = buffer_.substr(0, size);
    buffer_.erase(0, size);
    return data;
  }

  // Refuses a body before it grows past the limit.
  void check_size(std::size_t size) const {
    if (size <= max_body_) return;
    deadline_.fail("the reply's body is larger than the limit of " + std::to_string(max_body_) +
                   " bytes");
  }

  void read_chunks(std::string& body) {
    for (;;) {
      const std::string line = take_line();
      std::size_t size = 0;
      try {
        // Hexadecimal, with any extension after ";" cut off: "1a;x=y" gives 26. Without a ";" the
        // whole line is used.
        size = std::stoull(line.substr(0, line.find(';')), nullptr, 16);
      } catch (const std::exception&) {
        deadline_.fail("bad chunk size " + line.substr(0, 20));
      }
      if (size == 0) break;
      check_size(body.size() + size);
      body += take(size);
      // Each chunk's data is followed by a line end, so the line taken here must be empty;
      // anything else means the reader has lost its place.
      if (!take_line().empty()) deadline_.fail("chunk not followed by its line end");
    }
    // Read up to the blank line, or the trailers would be left on a connection that is kept for
    // the next request.
    while (!take_line().empty()) {  // trailers
    }
  }

  void fill() {
    if (!connection_.read_some(buffer_, deadline_)) {
      // A close before the first byte is what a kept connection looks like when the server dropped
      // it, so this may lead to a second attempt. After the first byte the reply is cut short, and
      // that is final.
      if (!received_) throw StaleConnection("connection closed before a reply");
      deadline_.fail("connection closed in the middle of the reply");
    }
    received_ = true;
  }

  Connection& connection_;
  const Deadline& deadline_;
  const std::size_t max_body_;
  std::string buffer_;
  bool received_ = false;
};

// Keeps one connection open between requests to the same server.
class NativeHttpClient final : public HttpClient {
 public:
  // Throws HttpTransportError on failure. An HTTP error status is not a failure: the reply is
  // returned whatever its status.
  HttpResponse send(const HttpRequest& request) override {
    Url url;
    try {
      url = parse_url(request.url);
    } catch (const std::invalid_argument& error) {
      // Up to the path only: a query string may carry a password.
      throw HttpTransportError(
          "request to " +
          request.url.substr(0, request.url.find_first_of("/?", request.url.find("://") + 3)) +
          " failed: " + error.what());
    }
    // A copy, as a Proxy-Authorization header may be added below and the request is const.
    std::vector<std::string> headers = request.headers;
    if (request.sigv4) {
      try {
        // Done before the proxy header is added, which therefore stays out of the signature. The
        // deadline does not exist yet, so the error is thrown directly.
        sign_sigv4(request.method, url, headers, request.body, *request.sigv4, std::time(nullptr));
      } catch (const std::invalid_argument& error) {
        throw HttpTransportError("request to " + url.authority + " failed: " + error.what());
      }
    }
    const Deadline deadline(request, url.authority);
    std::optional<HttpProxy> proxy;
    try {
      proxy = proxy_for(url);
    } catch (const std::invalid_argument& error) {
      deadline.fail(std::string("unusable proxy setting: ") + error.what());
    }
    // Plain HTTP goes to the proxy with the whole URL in the request line; HTTPS through a tunnel.
    if (proxy && !url.https() && proxy->authorization) {
      // For HTTPS the proxy's credentials go only into the CONNECT request in open(), so the
      // target server does not see them.
      headers.push_back("Proxy-Authorization: " + *proxy->authorization);
    }
    const std::string message = request_text(request, url, headers, proxy && !url.https());
    SSL_CTX* context = url.https() ? this->context(request.ca_file, deadline) : nullptr;
    // A connection is reused only when all of this matches. The CA file belongs here because a
    // server verified against one CA must not serve a request that names another; the proxy,
    // because the route would differ.
    const std::string key = url.scheme + "://" + url.authority + "|" +
                            request.ca_file.value_or("") + "|" +
                            (proxy ? proxy->server.authority : "");
    // At most two turns: a kept connection that proves stale is dropped, so the second turn finds
    // none, opens a new one, and any failure there is final.
    for (int attempt = 0;; ++attempt) {
      const bool reused = connection_ && connection_key_ == key && connection_->idle();
      if (!reused) {
        // Closes the old connection first, so that if open() throws, none is left that could be
        // taken for a match.
        connection_.reset();
        connection_ = open(url, proxy, context, deadline);
        connection_key_ = key;
      }
      ReplyReader reader(*connection_, deadline, request.max_body_bytes);
      try {
        connection_->write_all(message, deadline);
        HttpResponse response;
        const bool keep = reader.read(request.method, response);
        if (!keep) connection_.reset();
        return response;
      } catch (const StaleConnection& error) {
        connection_.reset();
        // Only a connection kept from before may have been closed under us.
        if (!reused || attempt > 0 || reader.received_anything()) deadline.fail(error.what());
      } catch (...) {
        // The reply may be half read; on a kept connection its remains would be taken for the
        // start of the next reply.
        connection_.reset();
        throw;
      }
    }
  }

 private:
  static std::unique_ptr<Connection> open(const Url& url, const std::optional<HttpProxy>& proxy,
                                          SSL_CTX* context, const Deadline& deadline) {
    // With a proxy the TCP connection goes to the proxy, while `url` still names the server for
    // the tunnel and the certificate check.
    auto connection = std::make_unique<Connection>(proxy ? proxy->server : url, deadline);
    if (proxy && url.https()) {
      try {
        std::string tunnel =
            "CONNECT " + url.host_port() + " HTTP/1.1\r\nHost: " + url.host_port() + "\r\n";
        if (proxy->authorization)
          tunnel += "Proxy-Authorization: " + *proxy->authorization + "\r\n";
        connection->write_all(tunnel + "\r\n", deadline);
        HttpResponse reply;
        ReplyReader(*connection, deadline, 1024 * 1024).read("CONNECT", reply);
        // A refusal's body is read too, within the 1 MiB limit, but only its status is reported.
        if (reply.status / 100 != 2) {
          deadline.fail("the proxy " + proxy->server.authority + " refused a tunnel with " +
                        std::to_string(reply.status));
        }
      } catch (const StaleConnection& error) {
        // Turned into a final error here, since open() runs outside the try block in send() and
        // the connection is new anyway.
        deadline.fail("the proxy " + proxy->server.authority + ": " + error.what());
      }
    }
    // After the tunnel stands, so the handshake is with the target server and the proxy passes on
    // encrypted bytes only.
    if (context != nullptr) connection->start_tls(url, context, deadline);
    return connection;
  }

  static std::string request_text(const HttpRequest& request, const Url& url,
                                  const std::vector<std::string>& headers, bool absolute) {
    // A proxy for plain HTTP learns the server from the request line, so it gets the whole URL; a
    // server gets only the target.
    const std::string target =
        absolute ? url.scheme + "://" + url.authority + url.target() : url.target();
    std::string text =
        request.method + " " + target + " HTTP/1.1\r\nHost: " + url.authority + "\r\n";
    for (const std::string& header : headers) text += header + "\r\n";
    // A GET without a body needs no length; other methods state it even when empty, so a bodiless
    // POST sends "Content-Length: 0".
    if (request.method != "GET" || !request.body.empty()) {
      text += "Content-Length: " + std::to_string(request.body.size()) + "\r\n";
    }
    text += "\r\n";
    text += request.body;
    return text;
  }

  SSL_CTX* context(const std::optional<std::string>& ca_file, const Deadline& deadline) {
    // Made once per CA file and kept as long as the client, so a CA file changed on disk is not
    // read again. A failure below leaves the slot null, and the next request tries anew.
    auto& slot = contexts_[ca_file.value_or("")];
    if (slot) return slot.get();
    ContextPtr context(SSL_CTX_new(TLS_client_method()));
    if (!context) deadline.fail("cannot make a TLS context: " + tls_reason("out of memory"));
    SSL_CTX_set_min_proto_version(context.get(), TLS1_2_VERSION);
    // A server that closes without TLS's closing message is then reported as a normal end of
    // stream, not as a protocol error.
    SSL_CTX_set_options(context.get(), SSL_OP_IGNORE_UNEXPECTED_EOF);
    // A given CA file is used instead of the system store, not in addition to it.
    const bool trusted =
        ca_file ? SSL_CTX_load_verify_locations(context.get(), ca_file->c_str(), nullptr) == 1
                : use_system_trust_store(context.get());
    if (!trusted) {
      deadline.fail("cannot load the CA certificates from " + ca_file.value_or("the system store") +
                    ": " + tls_reason("unreadable"));
    }
    // A TLS client does not enforce the certificate check by default; with this a certificate that
    // fails it ends the handshake.
    SSL_CTX_set_verify(context.get(), SSL_VERIFY_PEER, nullptr);
    slot = std::move(context);
    return slot.get();
  }

  std::map<std::string, ContextPtr> contexts_;  // by CA file, "" for the system store
  // Null when there is nothing to reuse: before the first request, after a failure, and after a
  // reply that ends the connection.
  std::unique_ptr<Connection> connection_;
  std::string connection_key_;  // scheme://authority|CA file of connection_
};

}  // namespace

std::unique_ptr<HttpClient> make_http_client() {
  return std::make_unique<NativeHttpClient>();
}

}  // namespace kelpwarden
