#include "http/http_endpoint.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <microhttpd.h>
#include <netinet/in.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "core/int_text.h"

namespace kelpwarden {
namespace {

// Enough for probes, a scraper or two and a few people at the status page; more wait.
constexpr unsigned kConnectionLimit = 32;
constexpr unsigned kConnectionsPerAddress = 8;
// A client that sends nothing for this long (or a request byte by byte) is let go.
constexpr unsigned kIdleSeconds = 10;

int port_of(const std::string& text, const std::string& whole) {
  const std::optional<std::int64_t> port = parse_int_text(text);
  if (!port) throw std::invalid_argument(fmt::format("'{}' has no port number after ':'", whole));
  if (*port < 0 || *port > 65535) {
    throw std::invalid_argument(
        fmt::format("the port {} in '{}' is out of range (0 to 65535)", *port, whole));
  }
  return static_cast<int>(*port);
}

void log_server_message(void* logger, const char* format, va_list arguments) {
  char text[512];
  std::vsnprintf(text, sizeof text, format, arguments);
  std::string line(text);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  (*static_cast<Logger*>(logger))->warn("HTTP endpoint: {}", line);
}

MHD_Result on_request(void* endpoint, MHD_Connection* connection, const char* url,
                      const char* method, const char*, const char*, std::size_t* upload_size,
                      void** request_state) {
  // The first call only announces the request; a body (never wanted here) is left unread.
  static int announced;
  if (*request_state == nullptr) {
    *request_state = &announced;
    return MHD_YES;
  }
  *upload_size = 0;
  const HttpReply reply = static_cast<HttpEndpoint*>(endpoint)->answer(method, url);
  MHD_Response* response = MHD_create_response_from_buffer(
      reply.body.size(), const_cast<char*>(reply.body.data()), MHD_RESPMEM_MUST_COPY);
  if (response == nullptr) return MHD_NO;
  MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, reply.content_type.c_str());
  MHD_add_response_header(response, MHD_HTTP_HEADER_CACHE_CONTROL, "no-store");
  if (reply.status == MHD_HTTP_METHOD_NOT_ALLOWED) {
    MHD_add_response_header(response, MHD_HTTP_HEADER_ALLOW, "GET, HEAD");
  }
  const MHD_Result queued =
      MHD_queue_response(connection, static_cast<unsigned>(reply.status), response);
  MHD_destroy_response(response);
  return queued;
}

}  // namespace

std::string ListenAddress::text() const {
  if (host.empty()) return fmt::format(":{}", port);
  if (host.find(':') != std::string::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

ListenAddress parse_listen_address(const std::string& text) {
  ListenAddress address;
  if (!text.empty() && text.front() == '[') {
    const auto close = text.find("]:");
    if (close == std::string::npos) {
      throw std::invalid_argument(fmt::format("'{}' is not [IPv6 address]:port", text));
    }
    address.host = text.substr(1, close - 1);
    address.port = port_of(text.substr(close + 2), text);
    in6_addr ip{};
    if (::inet_pton(AF_INET6, address.host.c_str(), &ip) != 1) {
      throw std::invalid_argument(fmt::format("'{}' is not an IPv6 address", address.host));
    }
    return address;
  }
  const auto colon = text.rfind(':');
  if (colon == std::string::npos) {
    throw std::invalid_argument(fmt::format(
        "'{}' is not address:port (for example \"127.0.0.1:9464\" or \":9464\")", text));
  }
  address.host = text.substr(0, colon);
  address.port = port_of(text.substr(colon + 1), text);
  in_addr ip{};
  if (!address.host.empty() && ::inet_pton(AF_INET, address.host.c_str(), &ip) != 1) {
    throw std::invalid_argument(fmt::format(
        "'{}' is not an IPv4 address (IPv6 addresses are written in brackets)", address.host));
  }
  return address;
}

void HttpEndpoint::Stop::operator()(MHD_Daemon* daemon) const {
  MHD_stop_daemon(daemon);
}

HttpEndpoint::HttpEndpoint(const ListenAddress& address, Handler handler, Logger logger)
    : handler_(std::move(handler)), logger_(std::move(logger)) {
  unsigned flags = MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_AUTO | MHD_USE_ERROR_LOG;
  sockaddr_in ipv4{};
  sockaddr_in6 ipv6{};
  const sockaddr* bind_to = nullptr;
  if (address.host.empty()) {
    flags |= MHD_USE_DUAL_STACK;
  } else if (address.host.find(':') != std::string::npos) {
    flags |= MHD_USE_IPv6;
    ipv6.sin6_family = AF_INET6;
    ipv6.sin6_port = htons(static_cast<std::uint16_t>(address.port));
    ::inet_pton(AF_INET6, address.host.c_str(), &ipv6.sin6_addr);
    bind_to = reinterpret_cast<const sockaddr*>(&ipv6);
  } else {
    ipv4.sin_family = AF_INET;
    ipv4.sin_port = htons(static_cast<std::uint16_t>(address.port));
    ::inet_pton(AF_INET, address.host.c_str(), &ipv4.sin_addr);
    bind_to = reinterpret_cast<const sockaddr*>(&ipv4);
  }
  errno = 0;
  // The logger goes first: libmicrohttpd logs about the options before it reads the logger.
  MHD_Daemon* daemon =
      bind_to ? MHD_start_daemon(flags, static_cast<std::uint16_t>(address.port), nullptr, nullptr,
                                 &on_request, this, MHD_OPTION_EXTERNAL_LOGGER, &log_server_message,
                                 &logger_, MHD_OPTION_SOCK_ADDR, bind_to,
                                 MHD_OPTION_CONNECTION_LIMIT, kConnectionLimit,
                                 MHD_OPTION_PER_IP_CONNECTION_LIMIT, kConnectionsPerAddress,
                                 MHD_OPTION_CONNECTION_TIMEOUT, kIdleSeconds, MHD_OPTION_END)
              : MHD_start_daemon(flags, static_cast<std::uint16_t>(address.port), nullptr, nullptr,
                                 &on_request, this, MHD_OPTION_EXTERNAL_LOGGER, &log_server_message,
                                 &logger_, MHD_OPTION_CONNECTION_LIMIT, kConnectionLimit,
                                 MHD_OPTION_PER_IP_CONNECTION_LIMIT, kConnectionsPerAddress,
                                 MHD_OPTION_CONNECTION_TIMEOUT, kIdleSeconds, MHD_OPTION_END);
  if (daemon == nullptr) {
    const int error = errno;
    throw HttpEndpointError(fmt::format("cannot listen on {}: {}", address.text(),
                                        error != 0 ? std::strerror(error) : "unknown error"));
  }
  daemon_.reset(daemon);
  const MHD_DaemonInfo* info = MHD_get_daemon_info(daemon, MHD_DAEMON_INFO_BIND_PORT);
  port_ = info != nullptr ? info->port : address.port;
}

HttpEndpoint::~HttpEndpoint() = default;

HttpReply HttpEndpoint::answer(const std::string& method, const std::string& path) {
  if (method != "GET" && method != "HEAD") {
    return HttpReply{405, "text/plain; charset=utf-8", "only GET and HEAD are served here\n"};
  }
  try {
    return handler_(path);
  } catch (const std::exception& error) {
    logger_->warn("HTTP endpoint: the reply to {} failed: {}", path, error.what());
    return HttpReply{500, "text/plain; charset=utf-8", "the reply failed; see the daemon's log\n"};
  }
}

}  // namespace kelpwarden
