/*
 * Runs the clients that make_http_client() returns against real sockets on loopback and checks
 * both the response and what the server side saw. A test scripts a peer, points a request's URL or
 * a proxy variable at it, calls send(), then reads back the recorded requests and the connection
 * count. ScriptedServer plays raw reply bytes, TunnelProxy relays a CONNECT tunnel, and HttpsEcho
 * or InfluxServer stands behind TLS. The two in-process peers each run on one thread of their own,
 * so what they record is shared with the test under a mutex or in an atomic. Failures are expected
 * as HttpTransportError, judged mostly by a phrase in the message.
 */
#include <curl/curl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <mutex>
#include <thread>

#include "core/http_client.h"
#include "support/influx_server.h"
#include "support/process.h"
#include "support/tls_fixture.h"

namespace kelpwarden {
namespace {

using namespace std::chrono_literals;
using testing::ScopedEnv;

// A loopback server that answers each request it reads with the next scripted reply, sent as raw
// bytes. Records each request as received and counts connections.
class ScriptedServer {
 public:
  // Tests fill this by position: {"", false, true} sets no_reply and {"", false, false, true} sets
  // hang. converse() looks at hang first, then no_reply, and sends reply only if neither is set.
  struct Step {
    std::string reply;
    bool close_after = false;  // close the connection once the reply is sent
    bool no_reply = false;     // close at once, without a reply
    bool hang = false;         // say nothing until the server stops
  };

  explicit ScriptedServer(std::deque<Step> steps)
      : steps_(std::move(steps)), listener_(testing::listen_loopback(port_)) {
    // Started in the body, not in the initializer list, because serve() uses members declared
    // after listener_, such as mutex_ and requests_, which must exist before the thread runs.
    thread_ = std::thread([this] { serve(); });
  }
  ~ScriptedServer() {
    // readable() looks at this flag between polls of 50 ms, so the thread ends soon after, even in
    // the middle of a hang step. The listener is closed only after the join, since the thread
    // polls it until then.
    stopping_ = true;
    thread_.join();
    ::close(listener_);
  }

  std::string url(const std::string& path = "/") const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  int port() const { return port_; }
  int connections() const { return connections_; }
  // Returns a copy taken under the lock, because the server thread may append while the test looks
  // at the result.
  std::vector<std::string> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  // Waits in slices of 50 ms so that the destructor can end the wait. A peer that has closed also
  // counts as readable; the recv that follows then returns 0, which receive() reports as the end.
  bool readable(int fd) const {
    while (!stopping_) {
      pollfd entry{fd, POLLIN, 0};
      if (::poll(&entry, 1, 50) > 0) return true;
    }
    return false;
  }

  void serve() {
    // Connections are served one after another: the next one waits in the listen queue until
    // converse() is done with the current one.
    while (readable(listener_)) {
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      // Counted before the first reply goes out, so a test that has its response already sees the
      // connection in connections().
      ++connections_;
      converse(fd);
      ::close(fd);
    }
  }

  // Requests of one connection, until the client or the script closes it.
  void converse(int fd) {
    // Lives as long as the connection, because one recv may bring part of a request or bytes of
    // the one after it.
    std::string buffer;
    for (;;) {
      std::size_t head_end;
      while ((head_end = buffer.find("\r\n\r\n")) == std::string::npos) {
        if (!receive(fd, buffer)) return;
      }
      // Stays 0 for a request without a Content-Length, such as a GET, which then ends at its
      // blank line.
      std::size_t length = 0;
      const auto field = buffer.find("Content-Length: ");
      // A match past head_end lies in the body and does not count. The field name, colon and blank
      // are 16 characters, and stoul stops at the carriage return, so "Content-Length: 5" gives 5.
      if (field != std::string::npos && field < head_end)
        length = std::stoul(buffer.substr(field + 16));
      // The 4 is the blank line's "\r\n\r\n". With a body of "m v=1" the request is complete at
      // head_end + 4 + 5 bytes.
      while (buffer.size() < head_end + 4 + length) {
        if (!receive(fd, buffer)) return;
      }
      {
        // Recorded before the step is chosen, so a request that gets no reply still shows in
        // requests(). The retry test counts on this.
        std::lock_guard lock(mutex_);
        requests_.push_back(buffer.substr(0, head_end + 4 + length));
      }
      buffer.erase(0, head_end + 4 + length);
      // With the script used up, the request stays recorded and the connection is closed without a
      // reply.
      if (steps_.empty()) return;
      // A copy, since pop_front() destroys the element that a reference would point to.
      const Step step = steps_.front();
      steps_.pop_front();
      if (step.hang) {
        // Whatever the client sends meanwhile is read and dropped. The loop also ends when the
        // client closes its side, which is how a timed-out or cancelled request releases the
        // server thread.
        while (readable(fd) && receive(fd, buffer)) {
        }
        return;
      }
      if (step.no_reply) return;
      ::send(fd, step.reply.data(), step.reply.size(), MSG_NOSIGNAL);
      // Otherwise the loop goes round and waits for another request on the same connection, which
      // is what lets a client keep it.
      if (step.close_after) return;
    }
  }

  // Appends what one recv delivers, at most 4096 bytes. False means the peer closed, the read
  // failed or the server is stopping, and the caller then gives up the connection.
  bool receive(int fd, std::string& buffer) const {
    if (!readable(fd)) return false;
    char chunk[4096];
    const ssize_t got = ::recv(fd, chunk, sizeof chunk, 0);
    if (got <= 0) return false;
    buffer.append(chunk, static_cast<std::size_t>(got));
    return true;
  }

  std::deque<Step> steps_;  // the server thread's own
  // Must be declared before listener_: members are initialized in this order, and
  // listen_loopback() writes the chosen port here while listener_ is initialized. Declared later,
  // the port would be reset to 0.
  int port_ = 0;
  int listener_ = -1;
  std::atomic<bool> stopping_{false};
  std::atomic<int> connections_{0};
  mutable std::mutex mutex_;
  std::vector<std::string> requests_;  // guarded by mutex_
  std::thread thread_;
};

// No proxy setting of the machine running the tests reaches them.
class NoProxySettings {
 public:
  // Covers both spellings of each name, since either may be set on the machine. A test that sets a
  // proxy of its own has to build this object first, or its setting would be cleared too.
  NoProxySettings() {
    for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy",
                             "ALL_PROXY", "no_proxy", "NO_PROXY"}) {
      cleared_.push_back(std::make_unique<ScopedEnv>(name, std::nullopt));
    }
  }

 private:
  std::vector<std::unique_ptr<ScopedEnv>> cleared_;
};

// A proxy on loopback that takes one CONNECT request, records its line, answers 200 and relays
// bytes between the client and 127.0.0.1 at the port named until either side closes.
class TunnelProxy {
 public:
  TunnelProxy() : listener_(testing::listen_loopback(port_)) {
    thread_ = std::thread([this] { relay_one(); });
  }
  // The join waits for relay_one(), which begins by blocking in accept4, so a test that builds
  // this proxy must also have a client connect to it.
  ~TunnelProxy() {
    thread_.join();
    ::close(listener_);
  }
  int port() const { return port_; }
  // Empty until a request has been read, since substr() of an empty head gives an empty string.
  std::string connect_line() const {
    std::lock_guard lock(mutex_);
    return head_.substr(0, head_.find("\r\n"));
  }
  // The CONNECT request as received, headers included.
  std::string head() const {
    std::lock_guard lock(mutex_);
    return head_;
  }

 private:
  void relay_one() {
    const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    std::string head;
    // Reading one byte at a time stops exactly after the blank line, so bytes that belong to the
    // tunnel stay in the socket for the relay loop.
    char c;
    while (head.find("\r\n\r\n") == std::string::npos && ::recv(client, &c, 1, 0) == 1) head += c;
    {
      // Stored before the 200 goes out, so a test whose request came back through the tunnel finds
      // the complete head here.
      std::lock_guard lock(mutex_);
      head_ = head;
    }
    // The search starts after the method's blank. In "CONNECT localhost:8086 HTTP/1.1" the blank
    // is at 7 and the colon at 17, and stoi reads 8086 and stops at the next blank. The host name
    // is not used: the target is always loopback.
    const auto colon = head.find(':', head.find(' ') + 1);
    const int port = std::stoi(head.substr(colon + 1));
    const int target = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    ::connect(target, reinterpret_cast<sockaddr*>(&address), sizeof address);
    const std::string established = "HTTP/1.1 200 Connection established\r\n\r\n";
    ::send(client, established.data(), established.size(), MSG_NOSIGNAL);
    // The two ends sit at index 0 and 1, so what is read from end i is written to end 1 - i.
    pollfd ends[2] = {{client, POLLIN, 0}, {target, POLLIN, 0}};
    char buffer[16384];
    for (bool open = true; open;) {
      // Ten seconds without traffic from either side also end the tunnel, so an idle client cannot
      // keep the destructor's join waiting for good.
      if (::poll(ends, 2, 10000) <= 0) break;
      for (int i = 0; i < 2; ++i) {
        if (ends[i].revents == 0) continue;
        const ssize_t got = ::recv(ends[i].fd, buffer, sizeof buffer, 0);
        // An end of stream, an error or a send that took fewer bytes than were read all close the
        // tunnel. The other end still gets its turn in this round, so bytes already waiting there
        // are passed on.
        if (got <= 0 ||
            ::send(ends[1 - i].fd, buffer, static_cast<std::size_t>(got), MSG_NOSIGNAL) != got) {
          open = false;
        }
      }
    }
    ::close(target);
    ::close(client);
  }

  // Declared before listener_ for the same reason as in ScriptedServer: initializing listener_
  // fills it in.
  int port_ = 0;
  int listener_ = -1;
  mutable std::mutex mutex_;
  std::string head_;  // guarded by mutex_
  std::thread thread_;
};

// An HTTPS server on 127.0.0.1 with the test PKI's certificate `cert` that answers each request
// with the request's head, as the server received it.
class HttpsEcho {
 public:
  HttpsEcho(const testing::TestPki& pki, const std::string& cert)
      : port_(testing::free_loopback_port()) {
    testing::SpawnOptions options;
    options.stderr_path = dir_.file("stderr");
    // The name in cert selects both files, so "wrong-name" stands for wrong-name.crt and
    // wrong-name.key in the PKI's directory.
    process_ = std::make_unique<testing::ChildProcess>(
        std::vector<std::string>{
            "/usr/bin/python3", KELPWARDEN_SOURCE_DIR "/tests/fixtures/https_echo.py",
            std::to_string(port_), pki.path(cert + ".crt"), pki.path(cert + ".key")},
        options);
    // The child needs time to start and bind the port, and a request sent earlier would be
    // refused. The port is tried every 20 ms for up to 20 s, and the exception carries the child's
    // stderr to show why it failed.
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!testing::is_listening(port_)) {
      if (std::chrono::steady_clock::now() > deadline || process_->wait_for(0ms)) {
        throw std::runtime_error("the HTTPS echo server did not start: " +
                                 testing::read_file(dir_.file("stderr")));
      }
      std::this_thread::sleep_for(20ms);
    }
  }
  ~HttpsEcho() { process_->kill_and_wait(); }
  int port() const { return port_; }

 private:
  int port_;
  testing::TempDir dir_;
  std::unique_ptr<testing::ChildProcess> process_;
};

const char kOk[] = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";

// The five seconds bound a test whose server never answers. Tests that need another limit
// overwrite the field.
HttpRequest get(const std::string& url) {
  HttpRequest request;
  request.url = url;
  request.timeout = 5s;
  return request;
}

TEST(HttpClientTest, ReplyFramingsAndWhetherTheConnectionIsKept) {
  struct Case {
    const char* name;
    ScriptedServer::Step reply;
    long status;
    std::string body;
    // Whether the second request is expected on the connection of the first, so that the server
    // counts one connection instead of two.
    bool kept;
  };
  const Case cases[] = {
      {"length", {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello"}, 200, "hello", true},
      // Chunk sizes are hexadecimal: "10" is sixteen bytes, not ten.
      {"a chunk size that reads otherwise in decimal",
       {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n10\r\nsixteen bytes!!!\r\n0\r\n\r\n"},
       200,
       "sixteen bytes!!!",
       true},
      {"chunks with an extension and a trailer",
       {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5;x=1\r\nhello\r\n6\r\n "
        "world\r\n0\r\nTrailer: t\r\n\r\n"},
       200,
       "hello world",
       true},
      {"to the end of the stream",
       {"HTTP/1.1 200 OK\r\n\r\nall of it", true},
       200,
       "all of it",
       false},
      {"interim 100 first",
       {"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 404 Not Found\r\nContent-Length: 2\r\n\r\nno"},
       404,
       "no",
       true},
      {"no content", {"HTTP/1.1 204 No Content\r\n\r\n"}, 204, "", true},
      {"server says close",
       {"HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 1\r\n\r\nx", true},
       200,
       "x",
       false},
      {"HTTP/1.0", {"HTTP/1.0 200 OK\r\nContent-Length: 1\r\n\r\nx", true}, 200, "x", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The second step answers the follow-up request. Replies whose step sets close_after end the
    // connection on the server's side, which for the reply without a length is the only thing that
    // marks the end of its body.
    ScriptedServer server({c.reply, {kOk}});
    // One client sends both requests, since a kept connection can only show if the same client
    // gets to use it again. Each case has a new client and starts without connections.
    const auto client = make_http_client();
    const HttpResponse first = client->send(get(server.url()));
    EXPECT_EQ(first.status, c.status);
    EXPECT_EQ(first.body, c.body);
    const HttpResponse second = client->send(get(server.url("/again")));
    EXPECT_EQ(second.body, "ok");
    EXPECT_EQ(server.connections(), c.kept ? 1 : 2);
  }
}

TEST(HttpClientTest, RequestBytesAndReplyHeaders) {
  ScriptedServer server(
      {{"HTTP/1.1 201 Created\r\nX-Request-ID:  abc \r\nContent-Length: 0\r\n\r\n"}});
  HttpRequest request = get(server.url("/write?db=k&precision=u"));
  request.method = "POST";
  request.headers = {"Content-Type: text/plain"};
  request.body = "m v=1";
  const HttpResponse response = make_http_client()->send(request);
  EXPECT_EQ(response.status, 201);
  // The reply spells the name X-Request-ID and has blanks around the value: the map is keyed by
  // the lower-case name and the value comes trimmed.
  EXPECT_EQ(response.headers.at("x-request-id"), "abc");
  ASSERT_EQ(server.requests().size(), 1u);
  // Compares the whole request, so an extra header, such as the Accept that libcurl adds by
  // default, would fail the test. The length of 5 is that of "m v=1".
  EXPECT_EQ(
      server.requests()[0],
      "POST /write?db=k&precision=u HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.port()) +
          "\r\nContent-Type: text/plain\r\nContent-Length: 5\r\n\r\nm v=1");
}

// A kept connection that the server closed as the next request went out: the request goes once
// more on a new connection. On a new connection the same is an error, not a second request.
TEST(HttpClientTest, OnlyAKeptConnectionClosedUnderTheRequestIsRetried) {
  // The first request is answered and its connection kept, the second is read and dropped without
  // a reply, and its repeat takes the third step on a new connection. That makes three recorded
  // requests on two connections.
  ScriptedServer kept({{kOk}, {"", false, true}, {kOk}});
  const auto client = make_http_client();
  EXPECT_EQ(client->send(get(kept.url())).body, "ok");
  EXPECT_EQ(client->send(get(kept.url())).body, "ok");
  EXPECT_EQ(kept.connections(), 2);
  EXPECT_EQ(kept.requests().size(), 3u);

  // The second step is there to be left over: a client that wrongly sent the request again would
  // get "ok" and reach FAIL.
  ScriptedServer fresh({{"", false, true}, {kOk}});
  try {
    make_http_client()->send(get(fresh.url()));
    FAIL() << "no error";
  } catch (const HttpTransportError& error) {
    EXPECT_NE(std::string(error.what()).find("closed before a reply"), std::string::npos)
        << error.what();
  }
  EXPECT_EQ(fresh.requests().size(), 1u);
}

// A kept connection belongs to the server it was opened to: a request for another server goes to
// that server, over a connection of its own.
TEST(HttpClientTest, AKeptConnectionServesOnlyItsOwnServer) {
  NoProxySettings clean;
  ScriptedServer first({{kOk}, {kOk}});
  ScriptedServer second({{kOk}});
  auto client = make_http_client();
  // Going back to the first server after the second shows that the connection used last is not
  // simply taken again. Only the requests of the first server are counted, so it may be reached
  // over one connection or two.
  for (const ScriptedServer* server : {&first, &second, &first}) {
    EXPECT_EQ(client->send(get(server->url())).body, "ok");
  }
  EXPECT_EQ(first.requests().size(), 2u);
  EXPECT_EQ(second.requests().size(), 1u);
  EXPECT_EQ(second.connections(), 1);
}

// The server's certificate must name the host the URL names, as a DNS name or an address.
TEST(HttpClientTest, AnHttpsServerMustHoldACertificateForItsName) {
  NoProxySettings clean;
  const testing::TestPki pki;
  struct Case {
    const char* cert;
    const char* host;
    bool accepted;
  };
  // The pairs cover a name and an address separately: a certificate accepted for localhost by its
  // DNS name alone must still be refused when the URL says 127.0.0.1.
  for (const Case& c :
       {Case{"server", "127.0.0.1", true}, Case{"server", "localhost", true},
        Case{"wrong-name", "127.0.0.1", false}, Case{"wrong-name", "localhost", false},
        Case{"dns-only-server", "localhost", true}, Case{"dns-only-server", "127.0.0.1", false}}) {
    SCOPED_TRACE(std::string(c.cert) + " at " + c.host);
    HttpsEcho server(pki, c.cert);
    HttpRequest request =
        get(std::string("https://") + c.host + ":" + std::to_string(server.port()) + "/ping");
    // Makes the test CA the trusted issuer, so that what decides between the cases is the name in
    // the certificate.
    request.ca_file = pki.path("ca.crt");
    try {
      EXPECT_EQ(make_http_client()->send(request).status, 200);
      // Reached only if send() returned, so a certificate that should have been refused fails
      // here.
      EXPECT_TRUE(c.accepted);
    } catch (const HttpTransportError& error) {
      EXPECT_FALSE(c.accepted) << error.what();
      EXPECT_NE(std::string(error.what()).find("certificate"), std::string::npos) << error.what();
    }
  }
}

TEST(HttpClientTest, FailuresAreTransportErrorsThatSayWhy) {
  struct Case {
    const char* name;
    ScriptedServer::Step reply;
    // A part of the expected message. Each cause has its own wording, so a reply that fails for
    // another reason does not pass.
    std::string cause;
  };
  const Case cases[] = {
      {"not HTTP", {"SSH-2.0-OpenSSH\r\n\r\n", true}, "not an HTTP reply"},
      {"cut short",
       {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", true},
       "closed in the middle of the reply"},
      {"bad chunk",
       {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", true},
       "bad chunk size"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server({c.reply});
    try {
      make_http_client()->send(get(server.url()));
      // FAIL returns from the whole test, so the cases after this one do not run once a send
      // succeeds that should not.
      FAIL() << "no error";
    } catch (const HttpTransportError& error) {
      EXPECT_NE(std::string(error.what()).find(c.cause), std::string::npos) << error.what();
    }
  }

  // Nothing listens on this port, so the connection is refused at once. The message is compared in
  // full because it must name the address and the system's reason.
  const int port = testing::free_loopback_port();
  try {
    make_http_client()->send(get("http://127.0.0.1:" + std::to_string(port) + "/"));
    FAIL() << "no error";
  } catch (const HttpTransportError& error) {
    EXPECT_EQ(std::string(error.what()), "request to 127.0.0.1:" + std::to_string(port) +
                                             " failed: cannot connect to 127.0.0.1:" +
                                             std::to_string(port) + ": Connection refused");
  }
  try {
    make_http_client()->send(get("ftp://127.0.0.1/write?u=writer&p=secret"));
    FAIL() << "no error";
  } catch (const HttpTransportError& error) {
    // The exact text also shows that the path and query are left out, so the password in the URL
    // does not end up in the message.
    EXPECT_EQ(std::string(error.what()),
              "request to ftp://127.0.0.1 failed: unsupported scheme ftp");
  }
}

// A body larger than the request's limit is refused before it is read whole, in each framing: the
// limit keeps a malformed or hostile answer from taking the daemon's memory.
TEST(HttpClientTest, ABodyPastTheLimitIsRefusedBeforeItIsRead) {
  const std::string big(2000, 'x');
  // The size line is in hexadecimal: 2000 bytes become "7d0". Two such chunks make 4000 bytes,
  // past the limit of 3000, and no final zero chunk follows them.
  const std::string chunk = fmt::format("{:x}\r\n{}\r\n", big.size(), big);
  struct Case {
    const char* name;
    std::string reply;
    bool refused;
  };
  const Case cases[] = {
      {"announced length", "HTTP/1.1 200 OK\r\nContent-Length: 100000000\r\n\r\nxx", true},
      {"chunks", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + chunk + chunk, true},
      {"until the end", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + big + big, true},
      {"within the limit", "HTTP/1.1 200 OK\r\nContent-Length: 2000\r\n\r\n" + big, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The server closes after the reply, so a client that waited for all of the announced
    // 100000000 bytes would report a reply cut short instead of one that is too large.
    ScriptedServer server({{c.reply, true}});
    HttpRequest request = get(server.url());
    request.max_body_bytes = 3000;
    try {
      const HttpResponse response = make_http_client()->send(request);
      EXPECT_FALSE(c.refused) << response.body.size();
      EXPECT_EQ(response.body, big);
    } catch (const HttpTransportError& error) {
      EXPECT_TRUE(c.refused) << error.what();
      EXPECT_NE(std::string(error.what()).find("larger than the limit of 3000 bytes"),
                std::string::npos)
          << error.what();
    }
  }
}

// Host names are looked up on libcurl's resolver thread, which the request's time-out and the
// caller's cancellation bound; the synchronous resolver would hold the caller for as long as the
// system's resolver takes.
TEST(HttpClientTest, HostLookupsRunOnTheResolverThread) {
  // Describes the libcurl that is loaded at run time, so the check holds for the library in use
  // and not just for its headers.
  const curl_version_info_data* version = curl_version_info(CURLVERSION_NOW);
  EXPECT_NE(version->features & CURL_VERSION_ASYNCHDNS, 0) << version->version;
}

TEST(HttpClientTest, ASilentServerEndsInTheTimeOutOrWhenTheCallerGivesUp) {
  {
    ScriptedServer server({{"", false, false, true}});
    HttpRequest request = get(server.url());
    request.timeout = 300ms;
    const auto start = std::chrono::steady_clock::now();
    try {
      make_http_client()->send(request);
      FAIL() << "no error";
    } catch (const HttpTransportError& error) {
      EXPECT_NE(std::string(error.what()).find("timed out"), std::string::npos) << error.what();
    }
    // Far above the 300 ms time-out, to leave room for a slow machine while still failing if the
    // time-out is ignored.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  }
  {
    ScriptedServer server({{"", false, false, true}});
    std::atomic<bool> cancelled{false};
    HttpRequest request = get(server.url());
    // Long enough that only the cancellation after about 200 ms can end the request within the 10
    // s checked below.
    request.timeout = 60s;
    request.cancelled = [&] { return cancelled.load(); };
    std::thread canceller([&] {
      std::this_thread::sleep_for(200ms);
      cancelled = true;
    });
    const auto start = std::chrono::steady_clock::now();
    try {
      make_http_client()->send(request);
      FAIL() << "no error";
    } catch (const HttpTransportError& error) {
      EXPECT_NE(std::string(error.what()).find("abandoned"), std::string::npos) << error.what();
    }
    canceller.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  }
}

// Each case sends a request with the settings given ("{proxy}" stands for a proxy on loopback) and
// looks at whether it reached the proxy, and with which credentials.
TEST(HttpProxyTest, TheEnvironmentNamesTheProxyOfEachUrl) {
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, std::string>> env;
    std::string url;
    bool proxied;
    // Left empty where the proxy must receive no Proxy-Authorization header at all.
    std::optional<std::string> authorization = std::nullopt;
  };
  const Case cases[] = {
      {"http_proxy for http", {{"http_proxy", "http://{proxy}"}}, "http://influx:8086/", true},
      {"no scheme means http", {{"http_proxy", "{proxy}"}}, "http://influx/", true},
      {"upper-case HTTP_PROXY is not taken",
       {{"HTTP_PROXY", "http://{proxy}"}},
       "http://influx/",
       false},
      {"HTTPS_PROXY for https",
       {{"HTTPS_PROXY", "http://{proxy}"}},
       "https://sts.amazonaws.com/",
       true},
      {"https_proxy is not for http", {{"https_proxy", "http://{proxy}"}}, "http://influx/", false},
      {"ALL_PROXY when nothing closer", {{"ALL_PROXY", "http://{proxy}"}}, "https://a/", true},
      {"no_proxy: the host",
       {{"http_proxy", "http://{proxy}"}, {"no_proxy", "influx, other"}},
       "http://influx/",
       false},
      {"no_proxy: blanks around an entry",
       {{"http_proxy", "http://{proxy}"}, {"no_proxy", "other ,  influx  , third"}},
       "http://influx/",
       false},
      {"NO_PROXY: a domain covers its hosts",
       {{"https_proxy", "http://{proxy}"}, {"NO_PROXY", ".internal"}},
       "https://metrics.internal/",
       false},
      {"no_proxy: a domain is not a suffix of a longer name",
       {{"https_proxy", "http://{proxy}"}, {"no_proxy", "ternal"}},
       "https://metrics.internal/",
       true},
      {"no_proxy: *",
       {{"http_proxy", "http://{proxy}"}, {"no_proxy", "*"}},
       "http://169.254.169.254/",
       false},
      {"a user and an encoded password",
       {{"https_proxy", "http://user:p%40ss@{proxy}"}},
       "https://a/",
       true,
       "Basic dXNlcjpwQHNz"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew for each case and before the case's own variables are set, so no setting of an
    // earlier case or of the machine decides the outcome.
    NoProxySettings clean;
    ScriptedServer proxy({{kOk}});
    std::vector<std::unique_ptr<ScopedEnv>> set;
    for (const auto& [name, value] : c.env) {
      std::string text = value;
      const auto at = text.find("{proxy}");
      // Values without the placeholder, such as the no_proxy lists, are set as they are. The 7 in
      // the replacement is the length of "{proxy}".
      if (at != std::string::npos) {
        text.replace(at, 7, "127.0.0.1:" + std::to_string(proxy.port()));
      }
      set.push_back(std::make_unique<ScopedEnv>(name, text));
    }
    HttpRequest request = get(c.url);
    request.timeout = 1s;  // a direct request to these names goes nowhere
    // The outcome of the request does not matter here. An https request cannot complete, since the
    // scripted proxy has no TLS server behind it, and a direct one fails as well; only what the
    // proxy recorded is judged.
    try {
      make_http_client()->send(request);
    } catch (const HttpTransportError&) {
    }
    const std::vector<std::string> seen = proxy.requests();
    ASSERT_EQ(!seen.empty(), c.proxied);
    // Nothing was recorded in these cases, so seen[0] below would not exist.
    if (!c.proxied) continue;
    // Without expected credentials this is the bare header name, which must not be found; with
    // them it is the name and the full value. The leading line break ties the match to the start
    // of a header line.
    const std::string authorization = "\r\nProxy-Authorization: " + c.authorization.value_or("");
    EXPECT_EQ(seen[0].find(authorization) != std::string::npos, c.authorization.has_value())
        << seen[0];
  }
}

TEST(HttpProxyTest, PlainRequestsGoToTheProxyWithTheWholeUrl) {
  NoProxySettings clean;
  ScriptedServer proxy({{kOk}});
  ScopedEnv setting("http_proxy", "http://user:pw@127.0.0.1:" + std::to_string(proxy.port()));
  // The "ok" comes from the scripted proxy itself, which never contacts influx.internal, so the
  // name need not resolve.
  EXPECT_EQ(make_http_client()->send(get("http://influx.internal:8086/ping?x=1")).body, "ok");
  ASSERT_EQ(proxy.requests().size(), 1u);
  EXPECT_EQ(proxy.requests()[0],
            "GET http://influx.internal:8086/ping?x=1 HTTP/1.1\r\nHost: influx.internal:8086\r\n"
            "Proxy-Authorization: Basic dXNlcjpwdw==\r\nProxy-Connection: Keep-Alive\r\n\r\n");
}

// Through a CONNECT tunnel the server's certificate is still checked against its own name.
TEST(HttpProxyTest, HttpsGoesThroughATunnelToAVerifiedServer) {
  NoProxySettings clean;
  const testing::TestPki pki;
  testing::InfluxServer influx({.admin_password = std::nullopt,
                                .https_cert = pki.path("server.crt"),
                                .https_key = pki.path("server.key"),
                                .ca_file = pki.path("ca.crt")});
  TunnelProxy proxy;
  // Given without a scheme, so this also covers a bare host and port as the proxy for an https
  // URL.
  ScopedEnv setting("HTTPS_PROXY", "127.0.0.1:" + std::to_string(proxy.port()));
  HttpRequest request = get("https://localhost:" + std::to_string(influx.port()) + "/ping");
  request.ca_file = pki.path("ca.crt");
  // The 204 is the InfluxDB server's answer to /ping. The proxy's own reply is a 200, so this
  // status can only have come through the tunnel.
  EXPECT_EQ(make_http_client()->send(request).status, 204);
  // The proxy is given the host name as the URL has it, not an address the client looked up.
  EXPECT_EQ(proxy.connect_line(),
            "CONNECT localhost:" + std::to_string(influx.port()) + " HTTP/1.1");
}

// The proxy's credentials are for the proxy: they go with the CONNECT request and never through the
// tunnel to the server.
TEST(HttpProxyTest, ProxyCredentialsStayWithTheProxy) {
  NoProxySettings clean;
  const testing::TestPki pki;
  // Its reply body is the request head it received, which lets the test see what came out of the
  // tunnel.
  HttpsEcho server(pki, "server");
  TunnelProxy proxy;
  ScopedEnv setting("HTTPS_PROXY", "http://user:pw@127.0.0.1:" + std::to_string(proxy.port()));
  HttpRequest request = get("https://localhost:" + std::to_string(server.port()) + "/ping");
  request.ca_file = pki.path("ca.crt");
  const HttpResponse response = make_http_client()->send(request);
  EXPECT_EQ(response.status, 200);
  // Shows that the body really holds the request head; without this, the missing header checked
  // next would prove nothing.
  EXPECT_NE(response.body.find("GET /ping HTTP/1.1"), std::string::npos) << response.body;
  EXPECT_EQ(response.body.find("Proxy-Authorization"), std::string::npos) << response.body;
  EXPECT_NE(proxy.head().find("\r\nProxy-Authorization: Basic dXNlcjpwdw==\r\n"), std::string::npos)
      << proxy.head();
}

}  // namespace
}  // namespace kelpwarden
