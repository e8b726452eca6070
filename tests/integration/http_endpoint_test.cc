#include "http/http_endpoint.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <spdlog/sinks/null_sink.h>
#include <spdlog/sinks/ostream_sink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <sstream>
#include <thread>
#include <vector>

#include "core/http_client.h"
#include "http/password_hash.h"
#include "http/server_log.h"
#include "support/process.h"
#include "support/tls_fixture.h"

namespace kelpwarden {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

HttpReply echo(const std::string& path) {
  return HttpReply{200, "text/plain", "at " + path, {}};
}

Logger quiet_logger() {
  return make_logger(false, std::make_shared<spdlog::sinks::null_sink_mt>());
}

// A plain TCP connection from a loopback address of our choosing (127.0.0.2 and up are loopback
// too, and count as other clients).
class RawClient {
 public:
  RawClient(int port, const std::string& from = "127.0.0.1") {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, from.c_str(), &local.sin_addr);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) return;
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_port = htons(static_cast<std::uint16_t>(port));
    ::inet_pton(AF_INET, "127.0.0.1", &peer.sin_addr);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&peer), sizeof peer) == 0;
  }
  ~RawClient() { ::close(fd_); }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool connected() const { return connected_; }
  bool send(const std::string& bytes) {
    return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(bytes.size());
  }
  // What arrives until the server closes or `wait` passes.
  std::string read_all(std::chrono::milliseconds wait = 3000ms) {
    std::string text;
    const auto until = Clock::now() + wait;
    while (Clock::now() < until) {
      pollfd ready{fd_, POLLIN, 0};
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
      if (::poll(&ready, 1, static_cast<int>(std::max<long>(1, left.count()))) <= 0) break;
      char buffer[4096];
      const ssize_t got = ::recv(fd_, buffer, sizeof buffer, 0);
      if (got <= 0) {
        closed_ = true;
        break;
      }
      text.append(buffer, static_cast<std::size_t>(got));
    }
    return text;
  }
  bool closed() const { return closed_; }

 private:
  int fd_ = -1;
  bool connected_ = false;
  bool closed_ = false;
};

std::string header_value(const std::string& response, const std::string& name) {
  const std::string wanted = "\r\n" + name + ": ";
  const auto at = response.find(wanted);
  if (at == std::string::npos) return "<none>";
  const auto end = response.find("\r\n", at + wanted.size());
  return response.substr(at + wanted.size(), end - at - wanted.size());
}

std::string status_line(const std::string& response) {
  return response.substr(0, response.find("\r\n"));
}

int count_of(const std::string& text, const std::string& part) {
  int count = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

// Each form of address serves requests, and starting says nothing: a WARNING at every start-up
// would teach operators to overlook the log.
TEST(HttpEndpointTest, EachAddressFormServesAndStartsWithoutAWarning) {
  for (const char* host : {"127.0.0.1", ""}) {
    SCOPED_TRACE(host);
    std::ostringstream log;
    const int port = testing::free_loopback_port();
    {
      HttpEndpoint endpoint(
          ListenAddress{host, port},
          [](const std::string& path) {
            return HttpReply{200, "text/plain", "at " + path, {}};
          },
          make_logger(true, std::make_shared<spdlog::sinks::ostream_sink_mt>(log)));
      HttpRequest request;
      request.url = "http://127.0.0.1:" + std::to_string(port) + "/-/healthy";
      const HttpResponse response = make_http_client()->send(request);
      EXPECT_EQ(response.status, 200);
      EXPECT_EQ(response.body, "at /-/healthy");
    }
    EXPECT_EQ(log.str().find("[WARNING]"), std::string::npos) << log.str();
  }
}

// Every answer, refusals too, tells browsers not to sniff, frame or load anything.
TEST(HttpEndpointTest, EveryReplyCarriesTheBrowserHeaders) {
  std::ostringstream log;
  HttpEndpoint endpoint(
      ListenAddress{"127.0.0.1", 0},
      [](const std::string& path) {
        if (path == "/page") return HttpReply{200, "text/html", "<p>x</p>", "style-src 'self'"};
        if (path == "/missing") return HttpReply{404, "text/plain", "no", {}};
        return HttpReply{200, "text/plain", "ok", {}};
      },
      make_logger(false, std::make_shared<spdlog::sinks::ostream_sink_mt>(log)));
  struct Case {
    std::string request;
    std::string status;
    std::string policy;
  };
  const std::string plain_policy =
      "default-src 'none'; frame-ancestors 'none'; base-uri 'none'; form-action 'none'";
  for (const Case& c : std::vector<Case>{
           {"GET /-/healthy HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 200 OK", plain_policy},
           {"GET /page HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 200 OK", "style-src 'self'"},
           {"GET /missing HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 404 Not Found", plain_policy},
           {"DELETE / HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 405 Method Not Allowed",
            plain_policy},
           {"GET / HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc", "HTTP/1.1 400 Bad Request",
            plain_policy},
       }) {
    SCOPED_TRACE(c.request);
    RawClient client(endpoint.port());
    ASSERT_TRUE(client.send(c.request));
    const std::string response = client.read_all(1000ms);
    EXPECT_EQ(status_line(response), c.status) << response;
    EXPECT_EQ(header_value(response, "X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(header_value(response, "X-Frame-Options"), "DENY");
    EXPECT_EQ(header_value(response, "Content-Security-Policy"), c.policy);
  }
}

// Framing that a proxy in front could read otherwise than we do is refused, and the connection
// closed after the refusal, so a smuggled request behind it is never answered. A body, which no
// request here has, gets an answer too rather than a closed connection.
TEST(HttpEndpointTest, AmbiguousFramingAndBodiesAreRefusedWith400) {
  std::atomic<int> answered{0};
  HttpEndpoint endpoint(
      ListenAddress{"127.0.0.1", 0},
      [&answered](const std::string& path) {
        ++answered;
        return echo(path);
      },
      quiet_logger());
  const std::string smuggled = "GET /smuggled HTTP/1.1\r\nHost: x\r\n\r\n";
  for (
      const std::string& request : std::vector<std::string>{
          "GET / HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\nTransfer-Encoding: chunked\r\n\r\n"
          "0\r\n\r\n" +
              smuggled,
          "GET / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nContent-Length: 0\r\n\r\n"
          "0\r\n\r\n" +
              smuggled,
          "GET / HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\nContent-Length: 0\r\n\r\n" + smuggled,
          "GET / HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\nContent-Length: 41\r\n\r\n" + smuggled,
          "GET / HTTP/1.1\r\nHost: x\r\nContent-Length : 0\r\n\r\n" + smuggled,
          "GET / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding\t: chunked\r\n\r\n0\r\n\r\n" + smuggled,
          "POST /metrics HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello" + smuggled,
          "GET / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n" +
              smuggled,
      }) {
    SCOPED_TRACE(request);
    RawClient client(endpoint.port());
    ASSERT_TRUE(client.send(request));
    const std::string response = client.read_all(2000ms);
    EXPECT_EQ(status_line(response), "HTTP/1.1 400 Bad Request") << response;
    EXPECT_EQ(count_of(response, "HTTP/1.1 "), 1) << "the smuggled request was answered";
    EXPECT_TRUE(client.closed());
  }
  EXPECT_EQ(answered.load(), 0);
  // Content-Length: 0 is no body, and a request with it is served.
  RawClient client(endpoint.port());
  ASSERT_TRUE(client.send("GET /fine HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n"));
  EXPECT_EQ(status_line(client.read_all(1000ms)), "HTTP/1.1 200 OK");
}

// Basic authentication against bcrypt hashes: a missing or wrong password, or an unknown user, is
// asked for credentials (401 with the realm); the right one is served, again and again.
TEST(HttpEndpointTest, BasicAuthenticationAsksForAndChecksPasswords) {
  HttpSettings settings;
  settings.listen = ListenAddress{"127.0.0.1", 0};
  settings.basic_auth_users = {{"alice", bcrypt_hash("s3cret", 4)},
                               {"bob", bcrypt_hash("other", 4)}};
  std::ostringstream log;
  HttpEndpoint endpoint(settings, &echo,
                        make_logger(true, std::make_shared<spdlog::sinks::ostream_sink_mt>(log)));
  struct Case {
    const char* what;
    std::string authorization;  // the header line, or nothing
    std::string status;
  };
  // base64 of "alice:s3cret", "alice:wrong", "carol:s3cret", "bob:s3cret", and no colon at all.
  for (const Case& c : std::vector<Case>{
           {"missing", "", "HTTP/1.1 401 Unauthorized"},
           {"right", "Authorization: Basic YWxpY2U6czNjcmV0\r\n", "HTTP/1.1 200 OK"},
           {"right again", "Authorization: Basic YWxpY2U6czNjcmV0\r\n", "HTTP/1.1 200 OK"},
           {"wrong password", "Authorization: Basic YWxpY2U6d3Jvbmc=\r\n",
            "HTTP/1.1 401 Unauthorized"},
           {"unknown user", "Authorization: Basic Y2Fyb2w6czNjcmV0\r\n",
            "HTTP/1.1 401 Unauthorized"},
           {"another user's password", "Authorization: Basic Ym9iOnMzY3JldA==\r\n",
            "HTTP/1.1 401 Unauthorized"},
           {"no colon", "Authorization: Basic YWxpY2U=\r\n", "HTTP/1.1 401 Unauthorized"},
           {"not basic", "Authorization: Bearer YWxpY2U6czNjcmV0\r\n", "HTTP/1.1 401 Unauthorized"},
       }) {
    SCOPED_TRACE(c.what);
    RawClient client(endpoint.port());
    ASSERT_TRUE(client.send("GET /metrics HTTP/1.1\r\nHost: x\r\n" + c.authorization + "\r\n"));
    const std::string response = client.read_all(1000ms);
    EXPECT_EQ(status_line(response), c.status) << response;
    if (c.status != "HTTP/1.1 200 OK") {
      EXPECT_EQ(header_value(response, "WWW-Authenticate"), "Basic realm=\"kelpwarden\"");
      EXPECT_EQ(response.find("at /metrics"), std::string::npos);
    }
    EXPECT_EQ(header_value(response, "X-Frame-Options"), "DENY");
  }
  // The password never reaches the log.
  EXPECT_EQ(log.str().find("s3cret"), std::string::npos) << log.str();
}

// The status code curl gets for `url` ("000" when no HTTP answer came), with the extra arguments.
std::string curl_status(const std::string& url, std::vector<std::string> extra = {}) {
  const testing::TempDir dir;
  std::vector<std::string> argv{"curl", "-s",           "-o",         "/dev/null",
                                "-w",   "%{http_code}", "--max-time", "5"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  argv.push_back(url);
  testing::SpawnOptions options;
  options.stdout_path = dir.file("out");
  testing::run_command(argv, options);
  return testing::read_file(dir.file("out"));
}

// HTTPS with the configured certificate, and with a client CA only clients with a certificate of
// that CA are served; basic authentication works over TLS as without.
TEST(HttpEndpointTest, ServesOverTlsAndChecksClientCertificates) {
  const testing::TestPki pki;
  HttpSettings settings;
  settings.listen = ListenAddress{"127.0.0.1", 0};
  settings.tls_cert_file = pki.path("server.crt");
  settings.tls_key_file = pki.path("server.key");
  {
    HttpEndpoint endpoint(settings, &echo, quiet_logger());
    const std::string port = std::to_string(endpoint.port());
    EXPECT_EQ(
        curl_status("https://127.0.0.1:" + port + "/-/healthy", {"--cacert", pki.path("ca.crt")}),
        "200");
    EXPECT_NE(curl_status("https://127.0.0.1:" + port + "/-/healthy",
                          {"--cacert", pki.path("other-ca.crt")}),
              "200");
    EXPECT_NE(curl_status("http://127.0.0.1:" + port + "/-/healthy"), "200");
    EXPECT_NE(curl_status("https://127.0.0.1:" + port + "/-/healthy",
                          {"--cacert", pki.path("ca.crt"), "--tls-max", "1.1"}),
              "200")
        << "TLS 1.1 was accepted";
  }
  settings.client_ca_file = pki.path("ca.crt");
  settings.basic_auth_users = {{"alice", bcrypt_hash("s3cret", 4)}};
  HttpEndpoint endpoint(settings, &echo, quiet_logger());
  const std::string url = "https://127.0.0.1:" + std::to_string(endpoint.port()) + "/metrics";
  struct Case {
    const char* what;
    std::vector<std::string> client;
    std::string status;
  };
  for (const Case& c : std::vector<Case>{
           {"the right certificate and password",
            {"--cert", pki.path("client.crt"), "--key", pki.path("client.key"), "-u",
             "alice:s3cret"},
            "200"},
           {"the right certificate, a wrong password",
            {"--cert", pki.path("client.crt"), "--key", pki.path("client.key"), "-u",
             "alice:wrong"},
            "401"},
           {"no certificate", {"-u", "alice:s3cret"}, "not 200"},
           {"a certificate of another CA",
            {"--cert", pki.path("other-client.crt"), "--key", pki.path("other-client.key"), "-u",
             "alice:s3cret"},
            "not 200"},
           {"an expired certificate",
            {"--cert", pki.path("expired-client.crt"), "--key", pki.path("expired-client.key"),
             "-u", "alice:s3cret"},
            "not 200"},
       }) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> extra{"--cacert", pki.path("ca.crt")};
    extra.insert(extra.end(), c.client.begin(), c.client.end());
    const std::string status = curl_status(url, extra);
    if (c.status == "not 200") {
      EXPECT_NE(status, "200");
    } else {
      EXPECT_EQ(status, c.status);
    }
  }
}

// A certificate renewed in place (same file name) is noticed, so that a reload can take it.
TEST(HttpEndpointTest, NoticesCertificateFilesRenewedInPlace) {
  const testing::TestPki pki;
  const testing::TempDir dir;
  testing::write_file(dir.file("http.crt"), testing::read_file(pki.path("server.crt")));
  testing::write_file(dir.file("http.key"), testing::read_file(pki.path("server.key")));
  HttpSettings settings;
  settings.listen = ListenAddress{"127.0.0.1", 0};
  EXPECT_FALSE(HttpEndpoint(settings, &echo, quiet_logger()).files_changed());  // no TLS
  settings.tls_cert_file = dir.file("http.crt");
  settings.tls_key_file = dir.file("http.key");
  const HttpEndpoint endpoint(settings, &echo, quiet_logger());
  EXPECT_FALSE(endpoint.files_changed());
  testing::write_file(dir.file("http.crt"), testing::read_file(pki.path("wrong-name.crt")));
  EXPECT_TRUE(endpoint.files_changed());
  testing::write_file(dir.file("http.crt"), testing::read_file(pki.path("server.crt")));
  EXPECT_FALSE(endpoint.files_changed());
  std::remove(dir.file("http.key").c_str());
  EXPECT_TRUE(endpoint.files_changed());
}

// Files that cannot be used stop the start with a reason, rather than serving plain HTTP.
TEST(HttpEndpointTest, UnusableCertificateFilesStopTheStart) {
  const testing::TestPki pki;
  HttpSettings settings;
  settings.listen = ListenAddress{"127.0.0.1", 0};
  settings.tls_cert_file = pki.path("server.crt");
  settings.tls_key_file = pki.path("no-such.key");
  EXPECT_THROW(HttpEndpoint(settings, &echo, quiet_logger()), HttpEndpointError);
  settings.tls_key_file = pki.path("other-server.key");  // not the certificate's key
  EXPECT_THROW(HttpEndpoint(settings, &echo, quiet_logger()), HttpEndpointError);
}

// Slow clients from several addresses, more than the endpoint keeps for everyone, trickle their
// requests a byte at a time and connect again whenever they are let go; meanwhile health probes
// from another address are answered at once, and no trickling connection outlives the
// whole-request deadline by much (an idle time-out that each byte restarts would keep them all).
TEST(HttpEndpointTest, HealthIsAnsweredWhileSlowClientsTrickleFromManyAddresses) {
  std::ostringstream log;
  HttpEndpoint endpoint(ListenAddress{"127.0.0.1", 0}, &echo,
                        make_logger(false, std::make_shared<spdlog::sinks::ostream_sink_mt>(log)));
  std::atomic<bool> stop{false};
  std::atomic<long> longest_ms{0};
  std::atomic<int> let_go{0};
  std::vector<std::thread> slow;
  for (int address = 2; address <= 8; ++address) {
    for (int i = 0; i < 8; ++i) {
      slow.emplace_back([&, from = "127.0.0." + std::to_string(address)] {
        const std::string request = "GET / HTTP/1.1\r\nHost: x\r\nX-Slow: " + std::string(200, 'a');
        while (!stop) {
          RawClient client(endpoint.port(), from);
          const auto start = Clock::now();
          std::size_t sent = 0;
          while (!stop && client.connected() &&
                 client.send(request.substr(sent % request.size(), 1))) {
            ++sent;
            std::this_thread::sleep_for(300ms);
          }
          const long lived =
              std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
          if (!stop) {
            ++let_go;
            long seen = longest_ms.load();
            while (lived > seen && !longest_ms.compare_exchange_weak(seen, lived)) {
            }
          }
          if (!client.connected()) std::this_thread::sleep_for(100ms);
        }
      });
    }
  }
  int probes = 0;
  int answered = 0;
  const auto until = Clock::now() + 8s;
  while (Clock::now() < until) {
    RawClient probe(endpoint.port(), "127.0.0.1");
    ++probes;
    if (probe.connected() && probe.send("GET /-/healthy HTTP/1.1\r\nHost: x\r\n\r\n") &&
        status_line(probe.read_all(1500ms)) == "HTTP/1.1 200 OK") {
      ++answered;
    }
    std::this_thread::sleep_for(200ms);
  }
  stop = true;
  for (std::thread& thread : slow) thread.join();
  EXPECT_EQ(answered, probes);
  EXPECT_GT(let_go.load(), 0) << "no slow client was ever let go";
  EXPECT_LT(longest_ms.load(), 7000) << "a trickling request outlived the deadline";
  // The clients let go are told, but they cannot flood the log.
  EXPECT_NE(log.str().find("HTTP endpoint: let go of "), std::string::npos) << log.str();
  EXPECT_LE(count_of(log.str(), "[WARNING]"), ServerLog::kPerMinute + 1) << log.str();
}

}  // namespace
}  // namespace kelpwarden
