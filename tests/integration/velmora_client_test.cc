#include "alerting/velmora_client.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>

#include "support/tls_fixture.h"

namespace kelpwarden {
namespace {

using namespace std::chrono_literals;
using testing::ConnectionCounter;
using testing::StderrCapture;
using testing::TestPki;
using testing::TlsSink;

const std::string kFailure = "ERROR VelmoraClient reconnect attempt failed";

VelmoraEvent event(int rc, const std::string& text) {
  VelmoraEventOptions options;
  options.flags = 1;
  options.rc = rc;
  options.hostname = "web01";
  options.object = "3";
  options.data = text;
  return VelmoraEvent(options);
}

std::string packet_text(const VelmoraEvent& e) {
  const VelmoraPacket packet = e.serialize();
  return std::string(reinterpret_cast<const char*>(packet.data()), packet.size());
}

// Sets an environment variable for the scope of a test.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

class VelmoraClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { pki_ = std::make_unique<TestPki>(); }
  static void TearDownTestSuite() { pki_.reset(); }

  static VelmoraClientOptions options(int port, const std::string& host = "localhost") {
    VelmoraClientOptions options;
    options.host = host;
    options.port = port;
    options.cert = pki_->path("client.crt");
    options.key = pki_->path("client.key");
    options.cacert = pki_->path("ca.crt");
    return options;
  }

  static int settled_count(const ConnectionCounter& counter) {
    std::this_thread::sleep_for(100ms);
    return counter.connections();
  }

  static std::unique_ptr<TestPki> pki_;  // one PKI for the suite: making keys is slow
};

std::unique_ptr<TestPki> VelmoraClientTest::pki_;

TEST_F(VelmoraClientTest, PacketsArriveBackToBackInOrderOnOneConnection) {
  for (const char* host : {"localhost", "127.0.0.1"}) {
    SCOPED_TRACE(host);
    TlsSink sink(*pki_);
    ConnectionCounter counter(sink.port());
    StderrCapture errors;
    VelmoraClient client(options(counter.port(), host));
    EXPECT_TRUE(client.connected());
    const VelmoraEvent events[] = {event(2, "first"), event(1, "second"), event(0, "third")};
    for (const auto& e : events) client.send_event(e);
    EXPECT_EQ(sink.wait_for_bytes(3 * 408),
              packet_text(events[0]) + packet_text(events[1]) + packet_text(events[2]));
    EXPECT_EQ(settled_count(counter), 1);
    EXPECT_EQ(errors.text(), "");
  }
}

TEST_F(VelmoraClientTest, CombinedCertificateFileServesAsKeyToo) {
  TlsSink sink(*pki_);
  VelmoraClientOptions combined = options(sink.port());
  combined.cert = pki_->path("client.pem");
  combined.key.reset();
  VelmoraClient client(combined);
  client.send_event(event(1, "combined"));
  EXPECT_EQ(sink.wait_for_bytes(408).size(), 408u);
}

TEST_F(VelmoraClientTest, UnverifiableServersAreNeverConnected) {
  ScopedEnv system_store("SSL_CERT_FILE", pki_->path("ca.crt"));
  struct Case {
    const char* name;
    const char* server_cert;
    std::optional<std::string> cacert;
  };
  const Case cases[] = {
      {"certificate of another CA", "other-server", pki_->path("ca.crt")},
      {"certificate for another name", "wrong-name", pki_->path("ca.crt")},
      // The system store would trust the server, but a CA file given is the only trust.
      {"CA file given excludes the system store", "server", pki_->path("other-ca.crt")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TlsSink sink(*pki_, c.server_cert);
    ConnectionCounter counter(sink.port());
    StderrCapture errors;
    VelmoraClientOptions refused = options(counter.port());
    refused.cacert = c.cacert;
    VelmoraClient client(refused);
    EXPECT_FALSE(client.connected());
    EXPECT_EQ(settled_count(counter), 1);
    client.send_event(event(2, "one"));
    EXPECT_EQ(settled_count(counter), 3);
    client.send_event(event(2, "two"));
    EXPECT_EQ(settled_count(counter), 5);
    EXPECT_EQ(errors.text(), kFailure + kFailure);  // no line end between the two
    EXPECT_EQ(sink.received(), "");
  }
}

TEST_F(VelmoraClientTest, SystemTrustStoreIsUsedWithoutACaFile) {
  testing::TempDir empty;
  ScopedEnv file("SSL_CERT_FILE", pki_->path("ca.crt"));
  ScopedEnv dir("SSL_CERT_DIR", empty.path());
  TlsSink sink(*pki_);
  VelmoraClientOptions system = options(sink.port());
  system.cacert.reset();
  VelmoraClient client(system);
  EXPECT_TRUE(client.connected());
  client.send_event(event(0, "trusted"));
  EXPECT_EQ(sink.wait_for_bytes(408).size(), 408u);
}

TEST_F(VelmoraClientTest, ServerRestartIsBridgedByOneReconnectWithoutSigpipe) {
  auto sink = std::make_unique<TlsSink>(*pki_);
  const int port = sink->port();
  StderrCapture errors;
  VelmoraClient client(options(port));
  const VelmoraEvent first = event(2, "before restart");
  client.send_event(first);
  EXPECT_EQ(sink->wait_for_bytes(408), packet_text(first));

  sink.reset();
  TlsSink restarted(*pki_, "server", port);
  // The old connection is gone: a write to it may still be taken by the local TCP stack once
  // (that packet is lost, as for any peer that vanished); the write that fails then reconnects and
  // is written again, on the new connection, without a message.
  const VelmoraEvent second = event(1, "after restart");
  const VelmoraEvent third = event(0, "and later");
  client.send_event(second);
  std::this_thread::sleep_for(200ms);
  client.send_event(third);
  const std::string received = restarted.wait_for_bytes(408);
  EXPECT_TRUE(received == packet_text(third) ||
              received == packet_text(second) + packet_text(third))
      << received.size() << " bytes";
  EXPECT_TRUE(client.connected());
  EXPECT_EQ(errors.text(), "");
}

TEST_F(VelmoraClientTest, NoServerMeansTwoAttemptsPerSendAndTheMessage) {
  ConnectionCounter counter(testing::free_loopback_port());  // nothing listens behind it
  StderrCapture errors;
  VelmoraClient client(options(counter.port()));
  EXPECT_FALSE(client.connected());
  EXPECT_EQ(settled_count(counter), 1);
  client.send_event(event(2, "lost"));
  EXPECT_EQ(settled_count(counter), 3);
  EXPECT_EQ(errors.text(), kFailure);

  VelmoraClient closed_port(options(testing::free_loopback_port()));
  closed_port.send_event(event(2, "lost too"));
  EXPECT_EQ(errors.text(), kFailure + kFailure);
}

TEST_F(VelmoraClientTest, AServerThatTakesTheConnectionButNeverAnswersIsGivenUp) {
  int port = 0;
  const int listener = testing::listen_loopback(port);  // the kernel accepts; nobody speaks TLS
  StderrCapture errors;
  VelmoraClientOptions silent = options(port);
  silent.io_timeout = std::chrono::seconds(1);
  VelmoraClient client(silent);
  EXPECT_FALSE(client.connected());
  client.send_event(event(2, "unheard"));
  EXPECT_EQ(errors.text(), kFailure);
  ::close(listener);
}

TEST_F(VelmoraClientTest, UnusableCertificatesFailCreationBeforeAnyConnection) {
  ConnectionCounter counter(testing::free_loopback_port());
  struct Case {
    const char* name;
    std::optional<std::string> cert, key, cacert;
  };
  const Case cases[] = {
      {"missing certificate file", pki_->path("nope.crt"), pki_->path("client.key"), std::nullopt},
      {"no certificate at all", std::nullopt, std::nullopt, std::nullopt},
      {"key of another certificate", pki_->path("client.crt"), pki_->path("server.key"),
       std::nullopt},
      {"certificate without key", pki_->path("client.crt"), std::nullopt, std::nullopt},
      {"missing CA file", pki_->path("client.crt"), pki_->path("client.key"),
       pki_->path("nope-ca.crt")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    VelmoraClientOptions broken = options(counter.port());
    broken.cert = c.cert;
    broken.key = c.key;
    broken.cacert = c.cacert;
    EXPECT_THROW(VelmoraClient client(broken), VelmoraClientError);
  }
  EXPECT_EQ(settled_count(counter), 0);
}

}  // namespace
}  // namespace kelpwarden
