#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/process.h"

namespace kelpwarden::testing {

// A throw-away PKI made with the openssl command: a CA, a server certificate for localhost and
// 127.0.0.1, a client certificate, a second CA with a server certificate of its own, and a server
// certificate of the first CA for another name.
class TestPki {
 public:
  TestPki();
  std::string path(const std::string& name) const { return dir_.file(name); }
  // Files: ca.crt, server.crt/.key, client.crt/.key, client.pem (certificate and key),
  // other-ca.crt, other-server.crt/.key, wrong-name.crt/.key, expired-client.crt/.key (of ca,
  // expired), other-client.crt/.key (of other-ca), dns-only-server.crt/.key (localhost only).

 private:
  void openssl(const std::vector<std::string>& args) const;
  void make_ca(const std::string& name) const;
  void make_leaf(const std::string& name, const std::string& ca, const std::string& subject_alt,
                 const std::string& usage, const std::string& days = "2") const;
  TempDir dir_;
};

// `openssl s_server` with client-certificate verification on 127.0.0.1, writing what it receives
// to a file. `cert` names the server's certificate, `client_ca` the CA that client certificates
// must chain to; `extra` are further s_server arguments (such as -tls1_2). Restartable on the same
// port, also with another client CA; stopped by PID.
class TlsSink {
 public:
  TlsSink(const TestPki& pki, const std::string& cert = "server", int port = 0,
          const std::string& client_ca = "ca", std::vector<std::string> extra = {});
  ~TlsSink();
  int port() const { return port_; }
  void start();
  void stop();
  void set_client_ca(const std::string& client_ca) { client_ca_ = client_ca; }
  std::string received() const;
  // Waits until `size` bytes have arrived (or a time-out) and returns what arrived.
  std::string wait_for_bytes(std::size_t size) const;

 private:
  const TestPki& pki_;
  std::string cert_;
  int port_;
  std::string client_ca_;
  std::vector<std::string> extra_;
  TempDir dir_;
  std::unique_ptr<ChildProcess> process_;
};

// A TCP relay on 127.0.0.1 that counts the connections made to it and passes each on to a target
// port (closing it at once when nothing listens there).
class ConnectionCounter {
 public:
  explicit ConnectionCounter(int target_port);
  ~ConnectionCounter();
  int port() const { return port_; }
  int connections() const { return connections_.load(); }

 private:
  void accept_loop();
  int target_port_;
  int port_ = 0;
  int listener_ = -1;
  std::atomic<bool> stopping_{false};
  std::atomic<int> connections_{0};
  std::vector<std::thread> threads_;
};

// A TLS server on 127.0.0.1 that completes every handshake (client certificates verified, session
// tickets sent) and then, a tenth of a second later, closes the connection without reading, as a
// proxy with no backend does. Counts the handshakes; its port can be taken over by a TlsSink after it stops.
class ClosingTlsServer {
 public:
  explicit ClosingTlsServer(const TestPki& pki, int port = 0);
  ~ClosingTlsServer();
  int port() const { return port_; }
  int handshakes() const { return handshakes_.load(); }
  void stop();

 private:
  void accept_loop(const TestPki& pki);
  int port_ = 0;
  int listener_ = -1;
  std::atomic<bool> stopping_{false};
  std::atomic<int> handshakes_{0};
  std::thread thread_;
};

// Captures what the process writes to its standard error while alive.
class StderrCapture {
 public:
  StderrCapture();
  ~StderrCapture();
  std::string text() const;

 private:
  TempDir dir_;
  int saved_ = -1;
};

}  // namespace kelpwarden::testing
