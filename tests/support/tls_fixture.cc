/*
 * Makes throw-away certificates with the openssl command and runs loopback servers for tests to
 * connect to. TestPki writes its files first; TlsSink and ClosingTlsServer then look them up by
 * name through a reference to it, so the TestPki has to outlive them. The two servers that run on
 * threads of this process end in one order: raise the stopping flag, shut the listener down to
 * wake a blocked accept, join, and close the descriptor last. TlsSink drives a child process
 * instead and watches it through its port and its output files.
 */
#include "support/tls_fixture.h"

#include <openssl/ssl.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <stdexcept>

namespace kelpwarden::testing {
namespace {

// Returns a connected descriptor that the caller must close, or -1 with the socket already closed.
int connect_loopback(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Owns both descriptors and closes them on every way out. It ends when either side closes or
// fails, or after 10 s without traffic, and an end of stream on one side ends both directions.
void relay(int a, int b) {
  pollfd fds[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
  char buffer[4096];
  while (::poll(fds, 2, 10'000) > 0) {
    for (int i = 0; i < 2; ++i) {
      // A hang-up or an error also sets revents; the read below then returns 0 or less and ends
      // the relay.
      if (fds[i].revents == 0) continue;
      const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      // MSG_NOSIGNAL turns a write to a vanished peer into an error return; without it SIGPIPE
      // could end the whole test process.
      if (n <= 0 || ::send(fds[1 - i].fd, buffer, static_cast<size_t>(n), MSG_NOSIGNAL) != n) {
        ::close(a);
        ::close(b);
        return;
      }
    }
  }
  ::close(a);
  ::close(b);
}

}  // namespace

// Both CAs come first because make_leaf() signs with the CA's key file.
TestPki::TestPki() {
  make_ca("ca");
  make_ca("other-ca");
  make_leaf("server", "ca", "DNS:localhost,IP:127.0.0.1", "serverAuth");
  make_leaf("client", "ca", "DNS:kelpwarden-client", "clientAuth");
  make_leaf("other-server", "other-ca", "DNS:localhost,IP:127.0.0.1", "serverAuth");
  make_leaf("wrong-name", "ca", "DNS:alerts.example.invalid", "serverAuth");
  make_leaf("dns-only-server", "ca", "DNS:localhost", "serverAuth");
  // With -1 days the end date lies a day before the signing, so the certificate has expired from
  // the start.
  make_leaf("expired-client", "ca", "DNS:kelpwarden-client", "clientAuth", "-1");
  make_leaf("other-client", "other-ca", "DNS:kelpwarden-client", "clientAuth");
  write_file(path("client.pem"), read_file(path("client.crt")) + read_file(path("client.key")));
}

// Throws on a non-zero exit with openssl's own error output in the message, so a broken PKI stops
// the test at its construction.
void TestPki::openssl(const std::vector<std::string>& args) const {
  std::vector<std::string> argv{"openssl"};
  argv.insert(argv.end(), args.begin(), args.end());
  SpawnOptions options;
  options.stderr_path = path("openssl.log");
  if (run_command(argv, options) != 0) {
    throw std::runtime_error("openssl failed: " + read_file(path("openssl.log")));
  }
}

void TestPki::make_ca(const std::string& name) const {
  openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
           "-days", "2", "-subj", "/CN=kelpwarden test " + name, "-keyout", path(name + ".key"),
           "-out", path(name + ".crt")});
}

// Takes three steps: write the extension file, make a key with a signing request, and sign the
// request with the CA. The names and the usage come in through -extfile at signing, as the request
// itself does not carry them.
void TestPki::make_leaf(const std::string& name, const std::string& ca,
                        const std::string& subject_alt, const std::string& usage,
                        const std::string& days) const {
  write_file(path(name + ".ext"), "subjectAltName=" + subject_alt + "\nextendedKeyUsage=" + usage +
                                      "\nbasicConstraints=CA:FALSE\n");
  openssl({"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-subj",
           "/CN=" + name, "-keyout", path(name + ".key"), "-out", path(name + ".csr")});
  openssl({"x509", "-req", "-in", path(name + ".csr"), "-CA", path(ca + ".crt"), "-CAkey",
           path(ca + ".key"), "-CAcreateserial", "-days", days, "-extfile", path(name + ".ext"),
           "-out", path(name + ".crt")});
}

TlsSink::TlsSink(const TestPki& pki, const std::string& cert, int port,
                 const std::string& client_ca, std::vector<std::string> extra)
    : pki_(pki),
      cert_(cert),
      port_(port != 0 ? port : free_loopback_port()),
      client_ca_(client_ca),
      extra_(std::move(extra)) {
  // s_server gets this FIFO as its standard input, so it must exist before start(); a restart uses
  // the same one.
  if (::mkfifo(dir_.file("stdin").c_str(), 0600) != 0) throw std::runtime_error("mkfifo failed");
  start();
}

TlsSink::~TlsSink() {
  stop();
}

// Builds the arguments from the current members, so a CA given to set_client_ca() counts from the
// next start. Stop a running server first, since both would need the same port.
void TlsSink::start() {
  SpawnOptions options;
  options.stdin_path = dir_.file("stdin");  // held open: with /dev/null s_server hangs up at once
  options.stdout_path = dir_.file("received");
  options.stderr_path = dir_.file("log");
  // -Verify demands a client certificate, -verify_return_error ends the handshake when its check
  // fails, and -quiet keeps session details out of the file that received() reads.
  std::vector<std::string> argv{"openssl",
                                "s_server",
                                "-accept",
                                "127.0.0.1:" + std::to_string(port_),
                                "-cert",
                                pki_.path(cert_ + ".crt"),
                                "-key",
                                pki_.path(cert_ + ".key"),
                                "-CAfile",
                                pki_.path(client_ca_ + ".crt"),
                                "-Verify",
                                "1",
                                "-verify_return_error",
                                "-quiet"};
  argv.insert(argv.end(), extra_.begin(), extra_.end());
  process_ = std::make_unique<ChildProcess>(argv, options);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    // Returning only once the port listens lets a test connect straight away. A child that exits
    // early is noticed only at the deadline, and its log then goes into the exception.
    if (is_listening(port_)) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  throw std::runtime_error("openssl s_server did not start: " + read_file(dir_.file("log")));
}

// Does nothing when already stopped; the port and the received bytes' path stay the same for a
// later start().
void TlsSink::stop() {
  if (!process_) return;
  process_->kill_and_wait();
  process_.reset();
}

std::string TlsSink::received() const {
  return read_file(dir_.file("received"));
}

// A time-out is not an error here: after 10 s the result may be shorter than `size`, so the caller
// has to compare it.
std::string TlsSink::wait_for_bytes(std::size_t size) const {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  std::string bytes = received();
  while (bytes.size() < size && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    bytes = received();
  }
  return bytes;
}

ConnectionCounter::ConnectionCounter(int target_port) : target_port_(target_port) {
  listener_ = listen_loopback(port_);
  threads_.emplace_back([this] { accept_loop(); });
}

// The listener is closed after the join so that its number cannot be reused while accept_loop()
// still holds it. The join also waits for open relays, which end when a side closes or after 10
// idle seconds.
ConnectionCounter::~ConnectionCounter() {
  stopping_ = true;
  ::shutdown(listener_, SHUT_RDWR);
  for (auto& thread : threads_) thread.join();
  ::close(listener_);
}

void ConnectionCounter::accept_loop() {
  std::vector<std::thread> relays;
  while (!stopping_) {
    const int client = ::accept(listener_, nullptr, nullptr);
    if (client < 0) break;
    // Counted before the target is tried, so a connection that finds nothing listening there
    // counts too.
    ++connections_;
    const int server = connect_loopback(target_port_);
    if (server < 0) {
      ::close(client);
      continue;
    }
    relays.emplace_back(relay, client, server);
  }
  for (auto& thread : relays) thread.join();
}

ClosingTlsServer::ClosingTlsServer(const TestPki& pki, int port) : port_(port) {
  listener_ = listen_loopback(port_);
  thread_ = std::thread([this, &pki] { accept_loop(pki); });
}

ClosingTlsServer::~ClosingTlsServer() {
  stop();
}

// The exchange lets only the first call through; the destructor after an explicit stop() would
// otherwise close a descriptor number that may belong to something else by then.
void ClosingTlsServer::stop() {
  if (stopping_.exchange(true)) return;
  ::shutdown(listener_, SHUT_RDWR);
  if (thread_.joinable()) thread_.join();
  ::close(listener_);
}

// Serves one connection at a time on this thread, so a second client waits for the first one's
// handshake and pause. Failed handshakes are not counted.
void ClosingTlsServer::accept_loop(const TestPki& pki) {
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_server_method()),
                                                        SSL_CTX_free);
  SSL_CTX_use_certificate_chain_file(ctx.get(), pki.path("server.crt").c_str());
  SSL_CTX_use_PrivateKey_file(ctx.get(), pki.path("server.key").c_str(), SSL_FILETYPE_PEM);
  SSL_CTX_load_verify_locations(ctx.get(), pki.path("ca.crt").c_str(), nullptr);
  // SSL_VERIFY_PEER alone would let a client without a certificate through.
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
  while (!stopping_) {
    const int client = ::accept(listener_, nullptr, nullptr);
    if (client < 0) break;
    std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(ctx.get()), SSL_free);
    // SSL_free() does not close a descriptor set this way, hence the explicit close at the end of
    // the loop.
    SSL_set_fd(ssl.get(), client);
    if (SSL_accept(ssl.get()) == 1) {
      ++handshakes_;
      // Long enough for the client to have taken the session tickets for acceptance.
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ::close(client);
  }
}

// Redirects descriptor 2 itself, which also catches writes that bypass the stderr stream. The
// flush first sends earlier text to the old target.
StderrCapture::StderrCapture() {
  std::fflush(stderr);
  saved_ = ::dup(2);
  const int file = ::open(dir_.file("stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ::dup2(file, 2);
  ::close(file);
}

StderrCapture::~StderrCapture() {
  // Flushed before descriptor 2 is put back, so that captured text does not spill onto the real
  // standard error.
  std::fflush(stderr);
  ::dup2(saved_, 2);
  ::close(saved_);
}

std::string StderrCapture::text() const {
  std::fflush(stderr);
  return read_file(dir_.file("stderr"));
}

}  // namespace kelpwarden::testing
