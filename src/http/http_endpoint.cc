/*
 * Serves GET and HEAD requests with a handler's replies through libmicrohttpd, with optional TLS,
 * client certificates and basic authentication. The constructor turns the settings into an option
 * list and starts the daemon, whose C callbacks find the endpoint again through their `cls`
 * pointer. The connection callbacks keep the ConnectionGuard informed, while the request callback
 * runs its checks in order and only then asks the handler. Problems during setup are thrown; a
 * handler that throws costs only a 500 reply.
 */
#include "http/http_endpoint.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <gnutls/gnutls.h>
#include <microhttpd.h>
#include <netinet/in.h>

#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

#include "core/int_text.h"
#include "http/connection_guard.h"
#include "http/password_hash.h"
#include "http/request_checks.h"
#include "http/server_log.h"

namespace kelpwarden {
namespace {

// Threads for connections: probes, a scraper or two and a few people at the status page, with
// room to spare for slow clients that are let go. More are refused until some close.
constexpr unsigned kConnectionLimit = 64;
// One address can hold at most 8 of the 64 connections, so a single busy client cannot use them
// all up.
constexpr unsigned kConnectionsPerAddress = 8;
// Above this many, the connection that has waited longest for its request makes room for each
// newcomer (see ConnectionGuard).
constexpr std::size_t kSoftLimit = 48;
// A request (and, over TLS, the handshake before it) arrives whole within this time, however it
// trickles; its answer must be taken within 30 s.
constexpr std::chrono::milliseconds kRequestDeadline{5000};
constexpr std::chrono::milliseconds kAnswerDeadline{30000};
// A client that reads nothing of its answer for this long is let go before that deadline.
constexpr unsigned kIdleSeconds = 10;
constexpr const char* kRealm = "kelpwarden";
// Order matters: all protocol versions are removed first, then 1.3 and 1.2 are added back, so a
// client that offers only older ones fails the handshake.
constexpr const char* kTlsPriorities = "NORMAL:-VERS-ALL:+VERS-TLS1.3:+VERS-TLS1.2";
// Used for replies that bring no policy of their own, such as the plain error texts.
constexpr const char* kDefaultPolicy =
    "default-src 'none'; frame-ancestors 'none'; base-uri 'none'; form-action 'none'";

// `whole` only serves the messages. The range is checked on the 64-bit value, before any
// narrowing: 70000 is reported as out of range instead of turning into port 4464 in 16 bits.
int port_of(const std::string& text, const std::string& whole) {
  const std::optional<std::int64_t> port = parse_int_text(text);
  if (!port) throw std::invalid_argument(fmt::format("'{}' has no port number after ':'", whole));
  if (*port < 0 || *port > 65535) {
    throw std::invalid_argument(
        fmt::format("the port {} in '{}' is out of range (0 to 65535)", *port, whole));
  }
  return static_cast<int>(*port);
}

// libmicrohttpd's logging callback; `log` is the ServerLog registered beside it. A message longer
// than 511 characters is cut, and still ends in a null.
void log_server_message(void* log, const char* format, va_list arguments) {
  char text[512];
  std::vsnprintf(text, sizeof text, format, arguments);
  static_cast<ServerLog*>(log)->message(text);
}

std::string read_pem(const std::string& path, const char* what) {
  // Cleared so that an error left over from an earlier call is not blamed on this file; if it is
  // still 0 after a failure, the file is reported as empty.
  errno = 0;
  std::ifstream file(path, std::ios::binary);
  std::stringstream text;
  text << file.rdbuf();
  if (!file || text.str().empty()) {
    throw HttpEndpointError(fmt::format("cannot read the {} {}: {}", what, path,
                                        errno != 0 ? std::strerror(errno) : "empty file"));
  }
  return text.str();
}

// Called once per header. A header may come without a value, and a std::string must not be built
// from null. Returning MHD_YES asks for the next one.
MHD_Result collect_header(void* headers, MHD_ValueKind, const char* name, const char* value) {
  static_cast<RequestHeaders*>(headers)->emplace_back(name ? name : "", value ? value : "");
  return MHD_YES;
}

// True when the client showed a certificate that chains to the configured CA.
bool client_certificate_verified(MHD_Connection* connection) {
  const MHD_ConnectionInfo* info =
      MHD_get_connection_info(connection, MHD_CONNECTION_INFO_GNUTLS_SESSION);
  // A connection without TLS has no session, and so no certificate.
  if (info == nullptr || info->tls_session == nullptr) return false;
  auto* session = static_cast<gnutls_session_t>(info->tls_session);
  unsigned int status = 0;
  // The return value only says whether the verification could be carried out; the verdict is in
  // `status`, where any bit set means the certificate was not accepted. Both have to be checked.
  if (gnutls_certificate_verify_peers2(session, &status) != GNUTLS_E_SUCCESS) return false;
  unsigned int listed = 0;
  return status == 0 && gnutls_certificate_get_peers(session, &listed) != nullptr && listed > 0;
}

MHD_Result queue(MHD_Connection* connection, const HttpReply& reply, bool close,
                 bool ask_for_password) {
  // The body is copied because libmicrohttpd sends it after this function has returned, when the
  // caller's temporary reply is gone.
  MHD_Response* response = MHD_create_response_from_buffer(
      reply.body.size(), const_cast<char*>(reply.body.data()), MHD_RESPMEM_MUST_COPY);
  if (response == nullptr) return MHD_NO;
  MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, reply.content_type.c_str());
  MHD_add_response_header(response, MHD_HTTP_HEADER_CACHE_CONTROL, "no-store");
  MHD_add_response_header(response, "X-Content-Type-Options", "nosniff");
  MHD_add_response_header(response, "X-Frame-Options", "DENY");
  MHD_add_response_header(response, "Content-Security-Policy",
                          reply.content_security_policy.empty()
                              ? kDefaultPolicy
                              : reply.content_security_policy.c_str());
  // HTTP requires a 405 answer to name the methods that are allowed.
  if (reply.status == MHD_HTTP_METHOD_NOT_ALLOWED) {
    MHD_add_response_header(response, MHD_HTTP_HEADER_ALLOW, "GET, HEAD");
  }
  // A refused request may have a body behind it that was never read: it must not be taken for
  // the next request.
  if (close) MHD_add_response_header(response, MHD_HTTP_HEADER_CONNECTION, "close");
  // The password variant sets the 401 status itself and adds the challenge that names the realm,
  // so reply.status is not used there.
  const MHD_Result queued =
      ask_for_password
          ? MHD_queue_basic_auth_fail_response(connection, kRealm, response)
          : MHD_queue_response(connection, static_cast<unsigned>(reply.status), response);
  // Gives up only this function's reference; a queued response keeps its own until it has been
  // sent.
  MHD_destroy_response(response);
  return queued;
}

HttpReply plain(int status, std::string body) {
  return HttpReply{status, "text/plain; charset=utf-8", std::move(body), {}};
}

// Frees what libmicrohttpd hands out.
struct MhdFree {
  void operator()(char* text) const { MHD_free(text); }
};

// Runs on the connection's own thread. The first check that fails decides the reply, and the
// handler is reached only when all have passed. Replies 400 and 403 close the connection, while
// 401 leaves it open so that the client can repeat the request with a password.
MHD_Result on_request(void* cls, MHD_Connection* connection, const char* url, const char* method,
                      const char* version, const char*, std::size_t* upload_size, void**) {
  auto& endpoint = *static_cast<HttpEndpoint*>(cls);
  // Answered at the first call, once the headers are in: no request here has a body to wait for.
  *upload_size = 0;
  // Comes before any other work: it ends the request's deadline and keeps the guard from choosing
  // this connection to make room while the answer is being made.
  endpoint.guard().answering(connection);
  RequestHeaders headers;
  MHD_get_connection_values(connection, MHD_HEADER_KIND, &collect_header, &headers);
  if (const std::optional<std::string> why = refused_request(headers, version ? version : "")) {
    return queue(connection, plain(400, "bad request: " + *why + "\n"), true, false);
  }
  if (endpoint.wants_client_certificate() && !client_certificate_verified(connection)) {
    return queue(connection,
                 plain(403, "a client certificate signed by the configured CA is required\n"), true,
                 false);
  }
  // A null pointer here means that no password is asked for.
  if (PasswordCheck* passwords = endpoint.passwords()) {
    char* password_text = nullptr;
    // Both strings are allocated by libmicrohttpd. They go into owners at once, so every return
    // below frees them. Without usable credentials in the request the user name is null, which
    // counts as a refusal.
    const std::unique_ptr<char, MhdFree> user(
        MHD_basic_auth_get_username_password(connection, &password_text));
    const std::unique_ptr<char, MhdFree> password(password_text);
    if (!user || !password || !passwords->accepts(user.get(), password.get())) {
      return queue(connection, plain(401, "authentication required\n"), false, true);
    }
  }
  const MHD_Result queued = queue(connection, endpoint.answer(method, url), false, false);
  // From here on the guard may shut this connection to make room, since a client that reads slowly
  // is now what holds it.
  endpoint.guard().sending(connection);
  return queued;
}

// Called when a connection starts and again when it ends. The connection pointer is the guard's
// key, the same one the request callbacks use.
void on_connection(void* cls, MHD_Connection* connection, void**,
                   MHD_ConnectionNotificationCode code) {
  auto& endpoint = *static_cast<HttpEndpoint*>(cls);
  if (code == MHD_CONNECTION_NOTIFY_STARTED) {
    const MHD_ConnectionInfo* info =
        MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
    if (info != nullptr) endpoint.guard().opened(connection, info->connect_fd);
    if (endpoint.wants_client_certificate()) {
      // The handshake itself fails without a certificate of the CA; the check before answering
      // stays as the last word.
      const MHD_ConnectionInfo* tls =
          MHD_get_connection_info(connection, MHD_CONNECTION_INFO_GNUTLS_SESSION);
      if (tls != nullptr && tls->tls_session != nullptr) {
        auto* session = static_cast<gnutls_session_t>(tls->tls_session);
        gnutls_certificate_server_set_request(session, GNUTLS_CERT_REQUIRE);
        // With a null host name, no name in the certificate is compared; only its chain to the CA
        // counts.
        gnutls_session_set_verify_cert(session, nullptr, 0);
      }
    }
  } else {
    // closed() takes the guard's lock, so once it returns the guard can no longer shut down a
    // descriptor number that the system may give to another connection.
    endpoint.guard().closed(connection);
  }
}

// Called however the request ended. The connection goes back to waiting under a fresh request
// deadline; if it is closing instead, on_connection removes its entry.
void on_completed(void* cls, MHD_Connection* connection, void**, MHD_RequestTerminationCode) {
  static_cast<HttpEndpoint*>(cls)->guard().answered(connection);
}

}  // namespace

// An IPv6 host is put in brackets so that its colons cannot be confused with the one before the
// port: "::1" and 9464 give "[::1]:9464".
std::string ListenAddress::text() const {
  if (host.empty()) return fmt::format(":{}", port);
  if (host.find(':') != std::string::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

// Accepts numeric addresses only and throws std::invalid_argument for anything else;
// "localhost:9464" is refused. In "[::1]:9464" the "]:" is found at 4, so the host is the 3
// characters from 1 and the port starts at 6.
ListenAddress parse_listen_address(const std::string& text) {
  ListenAddress address;
  if (!text.empty() && text.front() == '[') {
    const auto close = text.find("]:");
    if (close == std::string::npos) {
      throw std::invalid_argument(fmt::format("'{}' is not [IPv6 address]:port", text));
    }
    address.host = text.substr(1, close - 1);
    address.port = port_of(text.substr(close + 2), text);
    // The parsed address is thrown away; the call only validates the text, so the constructor can
    // convert it again without checking.
    in6_addr ip{};
    if (::inet_pton(AF_INET6, address.host.c_str(), &ip) != 1) {
      throw std::invalid_argument(fmt::format("'{}' is not an IPv6 address", address.host));
    }
    return address;
  }
  // Splits at the last colon, so an IPv6 address without brackets, such as "::1:9464", leaves
  // "::1" as its host and gets the message below that mentions the brackets.
  const auto colon = text.rfind(':');
  if (colon == std::string::npos) {
    throw std::invalid_argument(fmt::format(
        "'{}' is not address:port (for example \"127.0.0.1:9464\" or \":9464\")", text));
  }
  address.host = text.substr(0, colon);
  address.port = port_of(text.substr(colon + 1), text);
  in_addr ip{};
  // An empty host is allowed and means every interface.
  if (!address.host.empty() && ::inet_pton(AF_INET, address.host.c_str(), &ip) != 1) {
    throw std::invalid_argument(fmt::format(
        "'{}' is not an IPv4 address (IPv6 addresses are written in brackets)", address.host));
  }
  return address;
}

// MHD_stop_daemon returns only after the server's threads have ended, so no callback runs after
// it.
void HttpEndpoint::Stop::operator()(MHD_Daemon* daemon) const {
  MHD_stop_daemon(daemon);
}

HttpEndpoint::HttpEndpoint(const ListenAddress& address, Handler handler, Logger logger)
    : HttpEndpoint(HttpSettings{address, {}, {}, {}, {}}, std::move(handler), std::move(logger)) {}

// Everything the callbacks use has to be in place before MHD_start_daemon, since connections may
// arrive before that call returns. Throws HttpEndpointError when a PEM file cannot be read or the
// address cannot be listened on.
HttpEndpoint::HttpEndpoint(const HttpSettings& settings, Handler handler, Logger logger)
    : handler_(std::move(handler)),
      logger_(std::move(logger)),
      settings_(settings),
      server_log_(std::make_unique<ServerLog>(logger_)) {
  const ListenAddress& address = settings.listen;
  // Each connection has its own thread, so a slow client or a slow handler blocks only itself.
  unsigned flags = MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_THREAD_PER_CONNECTION | MHD_USE_AUTO |
                   MHD_USE_ERROR_LOG;
  std::vector<MHD_OptionItem> options{
      // The logger goes first: libmicrohttpd logs about the options before it reads the logger.
      {MHD_OPTION_EXTERNAL_LOGGER, reinterpret_cast<intptr_t>(&log_server_message),
       server_log_.get()},
      {MHD_OPTION_CONNECTION_LIMIT, kConnectionLimit, nullptr},
      {MHD_OPTION_PER_IP_CONNECTION_LIMIT, kConnectionsPerAddress, nullptr},
      {MHD_OPTION_CONNECTION_TIMEOUT, kIdleSeconds, nullptr},
      {MHD_OPTION_NOTIFY_CONNECTION, reinterpret_cast<intptr_t>(&on_connection), this},
      {MHD_OPTION_NOTIFY_COMPLETED, reinterpret_cast<intptr_t>(&on_completed), this},
  };
  if (settings.tls()) {
    flags |= MHD_USE_TLS;
    // The options hold bare pointers into these strings, so the text is kept in members rather
    // than locals. files_changed() later compares the files with the same copies.
    cert_pem_ = read_pem(settings.tls_cert_file, "certificate");
    key_pem_ = read_pem(settings.tls_key_file, "key");
    options.push_back({MHD_OPTION_HTTPS_MEM_CERT, 0, cert_pem_.data()});
    options.push_back({MHD_OPTION_HTTPS_MEM_KEY, 0, key_pem_.data()});
    options.push_back({MHD_OPTION_HTTPS_PRIORITIES, 0, const_cast<char*>(kTlsPriorities)});
    if (!settings.client_ca_file.empty()) {
      client_ca_pem_ = read_pem(settings.client_ca_file, "client CA file");
      // The CA that client certificates are verified against, both in the handshake and in the
      // check before answering.
      options.push_back({MHD_OPTION_HTTPS_MEM_TRUST, 0, client_ca_pem_.data()});
    }
  }
  if (!settings.basic_auth_users.empty()) {
    passwords_ = std::make_unique<PasswordCheck>(settings.basic_auth_users);
  }
  // Must exist before the daemon starts, because the first connection is reported to it at once.
  // The callback runs on the guard's reaper thread.
  guard_ = std::make_unique<ConnectionGuard>(
      ConnectionGuard::Limits{kSoftLimit, kRequestDeadline, kAnswerDeadline},
      [this](std::size_t made_room, std::size_t late) {
        logger_->warn(
            "HTTP endpoint: let go of {} clients that had not sent a request within {} s and "
            "{} that waited longest, to make room for others",
            late, kRequestDeadline.count() / 1000, made_room);
      });
  // Declared outside the branches because the option list keeps a pointer to one of them until the
  // daemon has started.
  sockaddr_in ipv4{};
  sockaddr_in6 ipv6{};
  if (address.host.empty()) {
    // One IPv6 socket that also takes IPv4 clients. No socket address is passed in this case, so
    // the port comes from MHD_start_daemon's own argument.
    flags |= MHD_USE_DUAL_STACK;
  } else if (address.host.find(':') != std::string::npos) {
    flags |= MHD_USE_IPv6;
    ipv6.sin6_family = AF_INET6;
    ipv6.sin6_port = htons(static_cast<std::uint16_t>(address.port));
    ::inet_pton(AF_INET6, address.host.c_str(), &ipv6.sin6_addr);
    options.push_back({MHD_OPTION_SOCK_ADDR, 0, &ipv6});
  } else {
    ipv4.sin_family = AF_INET;
    ipv4.sin_port = htons(static_cast<std::uint16_t>(address.port));
    ::inet_pton(AF_INET, address.host.c_str(), &ipv4.sin_addr);
    options.push_back({MHD_OPTION_SOCK_ADDR, 0, &ipv4});
  }
  // Ends the array, so any further option has to be added before this line.
  options.push_back({MHD_OPTION_END, 0, nullptr});
  errno = 0;
  MHD_Daemon* daemon =
      MHD_start_daemon(flags, static_cast<std::uint16_t>(address.port), nullptr, nullptr,
                       &on_request, this, MHD_OPTION_ARRAY, options.data(), MHD_OPTION_END);
  if (daemon == nullptr) {
    // Saved first, since building the message may change errno.
    const int error = errno;
    throw HttpEndpointError(fmt::format("cannot listen on {}{}: {}", address.text(),
                                        settings.tls() ? " with TLS" : "",
                                        error != 0 ? std::strerror(error) : "unknown error"));
  }
  daemon_.reset(daemon);
  const MHD_DaemonInfo* info = MHD_get_daemon_info(daemon, MHD_DAEMON_INFO_BIND_PORT);
  // With port 0 the system picks a free port; asking the daemon gives the real one.
  port_ = info != nullptr ? info->port : address.port;
}

HttpEndpoint::~HttpEndpoint() = default;

// Compares contents rather than file times, so a file rewritten with the same text is no change. A
// file that is missing, unreadable or empty counts as changed. Without TLS there is nothing to
// compare.
bool HttpEndpoint::files_changed() const {
  if (!settings_.tls()) return false;
  try {
    return read_pem(settings_.tls_cert_file, "certificate") != cert_pem_ ||
           read_pem(settings_.tls_key_file, "key") != key_pem_ ||
           (!settings_.client_ca_file.empty() &&
            read_pem(settings_.client_ca_file, "client CA file") != client_ca_pem_);
  } catch (const HttpEndpointError&) {
    return true;
  }
}

// A std::exception from the handler must not travel up through libmicrohttpd's C code, so it is
// caught here. The client sees only a general 500 text; the cause goes to the log.
HttpReply HttpEndpoint::answer(const std::string& method, const std::string& path) {
  if (method != "GET" && method != "HEAD") {
    return plain(405, "only GET and HEAD are served here\n");
  }
  try {
    return handler_(path);
  } catch (const std::exception& error) {
    logger_->warn("HTTP endpoint: the reply to {} failed: {}", path, error.what());
    return plain(500, "the reply failed; see the daemon's log\n");
  }
}

}  // namespace kelpwarden
