/*
 * Runs the Velmora delivery client against TLS servers on the loopback interface, with
 * certificates made for the suite, and checks which bytes arrive, how many connections were made
 * and what the client reports on failure. Tests start from options that the default server accepts
 * and change single fields. Where connections matter, a counter sits in front of the server and
 * the client is pointed at the counter's port. The client already connects when it is constructed,
 * so the server has to be up by then; a connection that fails at that point shows in connected()
 * and is not thrown.
 */
#include "alerting/velmora_client.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "core/system_trust.h"
#include "support/tls_fixture.h"

namespace kelpwarden {
namespace {

using namespace std::chrono_literals;
using testing::ConnectionCounter;
using testing::ScopedEnv;
using testing::StderrCapture;
using testing::TestPki;
using testing::TlsSink;

VelmoraEvent event(int rc, const std::string& text) {
  VelmoraEventOptions options;
  options.flags = 1;
  options.rc = rc;
  options.hostname = "web01";
  options.object = "3";
  options.data = text;
  return VelmoraEvent(options);
}

// Gives the bytes a server should receive for an event. The size is passed along because a packet
// may hold zero bytes, at which a plain C string would end.
std::string packet_text(const VelmoraEvent& e) {
  const VelmoraPacket packet = e.serialize();
  return std::string(reinterpret_cast<const char*>(packet.data()), packet.size());
}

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

  // Waits 100 ms first, so that a connection made late or by mistake is counted too. The number is
  // the total since the counter was made, not since the last call.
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
    EXPECT_TRUE(client.connected()) << client.last_connect_failure();
    const VelmoraEvent events[] = {event(2, "first"), event(1, "second"), event(0, "third")};
    for (const auto& e : events) {
      const DeliveryOutcome outcome = client.send_event(e);
      EXPECT_TRUE(outcome.sent) << outcome.failure;
    }
    // A packet is 408 bytes, so three make 1224. They are compared as one string, which would show
    // a gap, a changed order or a packet sent twice.
    EXPECT_EQ(sink.wait_for_bytes(3 * 408),
              packet_text(events[0]) + packet_text(events[1]) + packet_text(events[2]));
    // The constructor's connection serves all three sends.
    EXPECT_EQ(settled_count(counter), 1);
    EXPECT_EQ(errors.text(), "");  // the client writes nothing itself
  }
}

// With no key option, the key is looked for in the certificate file. client.pem holds both; the
// plain client.crt does not, and is refused in the last test for that reason.
TEST_F(VelmoraClientTest, CombinedCertificateFileServesAsKeyToo) {
  TlsSink sink(*pki_);
  VelmoraClientOptions combined = options(sink.port());
  combined.cert = pki_->path("client.pem");
  combined.key.reset();
  VelmoraClient client(combined);
  EXPECT_TRUE(client.send_event(event(1, "combined")).sent);
  EXPECT_EQ(sink.wait_for_bytes(408).size(), 408u);
}

TEST_F(VelmoraClientTest, UnverifiableServersAreNeverConnected) {
  // Matters for the last case: the system store would accept that server, so a connection there
  // would mean that the given CA file was added to the store and did not replace it.
  ScopedEnv system_store("SSL_CERT_FILE", pki_->path("ca.crt"));
  struct Case {
    const char* name;
    const char* server_cert;
    std::optional<std::string> cacert;
    const char* host;
    const char* cause;
  };
  const Case cases[] = {
      {"certificate of another CA", "other-server", pki_->path("ca.crt"), "localhost",
       "unable to get local issuer certificate"},
      {"certificate for another name", "wrong-name", pki_->path("ca.crt"), "localhost",
       "hostname mismatch"},
      {"certificate naming no IP address, host given as one", "dns-only-server",
       pki_->path("ca.crt"), "127.0.0.1", "IP address mismatch"},
      // The system store would trust the server, but a CA file given is the only trust.
      {"CA file given excludes the system store", "server", pki_->path("other-ca.crt"), "localhost",
       "certificate"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TlsSink sink(*pki_, c.server_cert);
    ConnectionCounter counter(sink.port());
    VelmoraClientOptions refused = options(counter.port(), c.host);
    refused.cacert = c.cacert;
    VelmoraClient client(refused);
    EXPECT_FALSE(client.connected());
    EXPECT_EQ(settled_count(counter), 1);
    DeliveryOutcome outcome = client.send_event(event(2, "one"));
    // The constructor tried once and a send tries twice, so the total goes from 1 to 3, and to 5
    // after the second event.
    EXPECT_EQ(settled_count(counter), 3);
    EXPECT_FALSE(outcome.sent);
    // A failed check of the server leaves the event fit to be sent again, unlike an event that
    // cannot be encoded.
    EXPECT_TRUE(outcome.retryable);
    EXPECT_NE(outcome.failure.find("the server's certificate does not verify: "), std::string::npos)
        << outcome.failure;
    EXPECT_NE(outcome.failure.find(c.cause), std::string::npos) << outcome.failure;
    outcome = client.send_event(event(2, "two"));
    EXPECT_FALSE(outcome.sent);
    EXPECT_EQ(settled_count(counter), 5);
    EXPECT_EQ(sink.received(), "");
  }
}

// Under TLS 1.3 the server judges the client certificate after our side of the handshake is done;
// under TLS 1.2 within it. Either way the refusal must be seen, with OpenSSL's reason, before a
// packet is taken for delivered.
TEST_F(VelmoraClientTest, AServerThatRefusesOurCertificateIsNeverTakenForConnected) {
  // client_cert is the base name of the certificate and key the client presents; server_trusts
  // names the CA whose clients the server accepts.
  struct Case {
    const char* name;
    const char* client_cert;
    const char* server_trusts;
    std::vector<std::string> server_args;
    const char* reason;
  };
  const Case cases[] = {
      {"TLS 1.3, client certificate of a CA the server does not trust",
       "client",
       "other-ca",
       {},
       "unknown ca"},
      {"TLS 1.3, expired client certificate", "expired-client", "ca", {}, "certificate expired"},
      {"TLS 1.2, client certificate of a CA the server does not trust",
       "client",
       "other-ca",
       {"-tls1_2"},
       "unknown ca"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The third argument is the port; the restart test passes a real one. With 0 the port has to
    // be asked from the sink afterwards.
    TlsSink sink(*pki_, "server", 0, c.server_trusts, c.server_args);
    VelmoraClientOptions refused = options(sink.port());
    refused.cert = pki_->path(std::string(c.client_cert) + ".crt");
    refused.key = pki_->path(std::string(c.client_cert) + ".key");
    VelmoraClient client(refused);
    EXPECT_FALSE(client.connected());
    EXPECT_NE(client.last_connect_failure().find(c.reason), std::string::npos)
        << client.last_connect_failure();
    const DeliveryOutcome outcome = client.send_event(event(2, "refused"));
    EXPECT_FALSE(outcome.sent);
    EXPECT_NE(outcome.failure.find(c.reason), std::string::npos) << outcome.failure;
    // Gives a packet sent by mistake the time to arrive before the sink is found empty.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(sink.received(), "");
  }
}

// A certificate rotated on disk is used from the next connection on, with no restart.
TEST_F(VelmoraClientTest, ACertificateReplacedOnDiskIsUsedAtTheNextConnection) {
  TlsSink sink(*pki_);  // trusts client certificates of "ca" only
  testing::TempDir dir;
  const auto install = [&](const std::string& name) {
    for (const char* part : {".crt", ".key"}) {
      // Writing under another name and renaming puts each file in place whole, so a reader gets
      // the old or the new one and not half of it. The certificate and its key still change one
      // after the other; here the client is used only after both are in place.
      testing::write_file(dir.file("new"), testing::read_file(pki_->path(name + part)));
      ASSERT_EQ(std::rename(dir.file("new").c_str(), dir.file(std::string("ours") + part).c_str()),
                0);
    }
  };
  install("other-client");  // of a CA the server does not trust
  VelmoraClientOptions rotating = options(sink.port());
  rotating.cert = dir.file("ours.crt");
  rotating.key = dir.file("ours.key");
  VelmoraClient client(rotating);
  EXPECT_FALSE(client.connected());
  // Reading the files for the first time does not count as a renewal.
  EXPECT_FALSE(client.take_credentials_renewed());

  install("client");
  const VelmoraEvent rotated = event(2, "after the rotation");
  // One send is enough: the client is not connected, so it makes a new connection, and that picks
  // up the new files.
  EXPECT_TRUE(client.send_event(rotated).sent);
  EXPECT_TRUE(client.take_credentials_renewed());
  // Taking the flag clears it, so each renewal is reported once.
  EXPECT_FALSE(client.take_credentials_renewed());
  EXPECT_EQ(sink.wait_for_bytes(packet_text(rotated).size()), packet_text(rotated));
}

TEST_F(VelmoraClientTest, SystemTrustStoreIsUsedWithoutACaFile) {
  testing::TempDir empty;
  ScopedEnv file("SSL_CERT_FILE", pki_->path("ca.crt"));
  // An empty directory leaves the named file as the only possible source of trust.
  ScopedEnv dir("SSL_CERT_DIR", empty.path());
  TlsSink sink(*pki_);
  VelmoraClientOptions system = options(sink.port());
  system.cacert.reset();
  VelmoraClient client(system);
  EXPECT_TRUE(client.connected());
  EXPECT_TRUE(client.send_event(event(0, "trusted")).sent);
  EXPECT_EQ(sink.wait_for_bytes(408).size(), 408u);
}

// Copies a certificate into `dir` under its subject hash, as `openssl rehash` names it.
void add_hashed(const testing::TempDir& dir, const std::string& certificate_file) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_file(certificate_file.c_str(), "r"),
                                                &BIO_free);
  // ASSERT leaves only this function, and only because it returns void; the calling test goes on
  // after a failure here.
  ASSERT_TRUE(bio);
  std::unique_ptr<X509, decltype(&X509_free)> cert(
      PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr), &X509_free);
  ASSERT_TRUE(cert);
  char name[16];
  // OpenSSL finds a CA in a directory by its file name: the subject hash as eight hex digits, a
  // dot, and a number that separates certificates with the same hash, here 0. That is 10
  // characters and the closing zero, within the 16 bytes.
  std::snprintf(name, sizeof name, "%08lx.0", X509_subject_name_hash(cert.get()));
  testing::write_file(dir.file(name), testing::read_file(certificate_file));
}

TEST_F(VelmoraClientTest, SystemTrustStoreIsAHashedDirectoryWhenNoFileIsNamed) {
  // Two directories are hashed, with our CA and with another one. The third holds our CA under a
  // plain name, where a lookup by hash does not find it.
  testing::TempDir ours, others, plain;
  add_hashed(ours, pki_->path("ca.crt"));
  add_hashed(others, pki_->path("other-ca.crt"));
  testing::write_file(plain.file("ca.pem"), testing::read_file(pki_->path("ca.crt")));
  struct Case {
    const char* name;
    std::optional<std::string> file;  // SSL_CERT_FILE
    std::string dirs;                 // SSL_CERT_DIR
    bool trusted;
  };
  const Case cases[] = {
      {"directory holding our CA", std::nullopt, ours.path(), true},
      {"directory holding another CA", std::nullopt, others.path(), false},
      {"our CA in the second directory of a list", std::nullopt, others.path() + ":" + ours.path(),
       true},
      // Not hashed: OpenSSL's default store, which does not hold the test CA.
      {"directory without hashed names", std::nullopt, plain.path(), false},
      {"a named file outranks the directory", pki_->path("other-ca.crt"), ours.path(), false},
  };
  {
    // The directory is read when a chain is checked: nothing is parsed up front.
    ScopedEnv dir("SSL_CERT_DIR", ours.path());
    // A file named by the surrounding environment would outrank the directory, as the last case
    // shows, so the variable is taken out for this block.
    ScopedEnv file("SSL_CERT_FILE", std::nullopt);
    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> context(SSL_CTX_new(TLS_client_method()),
                                                              &SSL_CTX_free);
    ASSERT_TRUE(use_system_trust_store(context.get()));
    // Zero objects after success means that the store holds only the place to look, not the
    // certificates.
    EXPECT_EQ(sk_X509_OBJECT_num(X509_STORE_get0_objects(SSL_CTX_get_cert_store(context.get()))),
              0);
  }
  // One server does for all cases, since only the client's trust changes between them.
  TlsSink sink(*pki_);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both variables have to be in place before the client is made, because its constructor
    // already checks the server.
    ScopedEnv dir("SSL_CERT_DIR", c.dirs);
    ScopedEnv file("SSL_CERT_FILE", c.file);
    VelmoraClientOptions system = options(sink.port());
    system.cacert.reset();
    VelmoraClient client(system);
    EXPECT_EQ(client.connected(), c.trusted);
  }
}

TEST_F(VelmoraClientTest, ServerRestartBetweenTwoSendsLosesNothing) {
  auto sink = std::make_unique<TlsSink>(*pki_);
  // Kept because the second server has to come up on the port the client already knows.
  const int port = sink->port();
  VelmoraClient client(options(port));
  const VelmoraEvent first = event(2, "before restart");
  EXPECT_TRUE(client.send_event(first).sent);
  EXPECT_EQ(sink->wait_for_bytes(408), packet_text(first));

  // The old server must be gone before the new one is made, or the port would still be taken.
  sink.reset();
  TlsSink restarted(*pki_, "server", port);
  // The closed connection is noticed before the write, so nothing goes into it.
  const VelmoraEvent second = event(1, "after restart");
  const VelmoraEvent third = event(0, "and later");
  EXPECT_TRUE(client.send_event(second).sent);
  EXPECT_TRUE(client.send_event(third).sent);
  // Both packets arrive whole, in order and once each on the new server, so the event sent across
  // the restart was neither lost nor repeated.
  EXPECT_EQ(restarted.wait_for_bytes(2 * 408), packet_text(second) + packet_text(third));
  EXPECT_TRUE(client.connected());
}

TEST_F(VelmoraClientTest, NoServerMeansTwoAttemptsPerSendAndTheCause) {
  ConnectionCounter counter(testing::free_loopback_port());  // nothing listens behind it
  VelmoraClient client(options(counter.port()));
  EXPECT_FALSE(client.connected());
  // One attempt by the constructor, then two more by the send, which makes 3.
  EXPECT_EQ(settled_count(counter), 1);
  DeliveryOutcome outcome = client.send_event(event(2, "lost"));
  EXPECT_EQ(settled_count(counter), 3);
  EXPECT_FALSE(outcome.sent);
  EXPECT_FALSE(outcome.failure.empty());

  // No counter takes the connection here, so the connect itself is refused and the system's own
  // error text has to reach the caller.
  VelmoraClient closed_port(options(testing::free_loopback_port()));
  outcome = closed_port.send_event(event(2, "lost too"));
  EXPECT_FALSE(outcome.sent);
  EXPECT_NE(outcome.failure.find("Connection refused"), std::string::npos) << outcome.failure;
}

TEST_F(VelmoraClientTest, AServerThatTakesTheConnectionButNeverAnswersIsGivenUp) {
  int port = 0;
  const int listener = testing::listen_loopback(port);  // the kernel accepts; nobody speaks TLS
  VelmoraClientOptions silent = options(port);
  // The time-out covers the TLS handshake as well. The TCP connection succeeds at once, so the
  // whole wait is for the handshake, and each attempt may use it up; hence one second.
  silent.connect_timeout = std::chrono::seconds(1);
  VelmoraClient client(silent);
  EXPECT_FALSE(client.connected());
  const DeliveryOutcome outcome = client.send_event(event(2, "unheard"));
  EXPECT_FALSE(outcome.sent);
  EXPECT_NE(outcome.failure.find("the TLS handshake timed out"), std::string::npos)
      << outcome.failure;
  ::close(listener);
}

TEST_F(VelmoraClientTest, AGiveUpRequestEndsAWaitAtOnce) {
  int port = 0;
  const int listener = testing::listen_loopback(port);
  // Declared before the client, whose hook refers to it, so it outlives the client. Atomic because
  // the stopper thread sets it while the client reads it.
  std::atomic<bool> give_up{false};
  VelmoraClientOptions silent = options(port);
  silent.connect_timeout = std::chrono::seconds(100);
  silent.give_up = [&] { return give_up.load(); };
  std::thread stopper([&] {
    std::this_thread::sleep_for(300ms);
    give_up = true;
  });
  const auto start = std::chrono::steady_clock::now();
  VelmoraClient client(silent);
  // The flag stays set. The constructor's wait is cut short after about 300 ms, and this send then
  // finds the request already made and must fail without a long wait of its own.
  const DeliveryOutcome outcome = client.send_event(event(2, "abandoned"));
  stopper.join();
  // Far below the 100 s time-out: the request, not the time-out, ended the waits.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
  EXPECT_FALSE(outcome.sent);
  EXPECT_NE(outcome.failure.find("abandoned"), std::string::npos) << outcome.failure;
  ::close(listener);
}

TEST_F(VelmoraClientTest, UnencodableEventIsNotRetryable) {
  TlsSink sink(*pki_);
  VelmoraClient client(options(sink.port()));
  VelmoraEvent bad = event(2, "bad");
  // Changed on the finished event, so that the failure comes from encoding it inside send_event
  // and not from the constructor.
  bad.rc = -1;
  const DeliveryOutcome outcome = client.send_event(bad);
  EXPECT_FALSE(outcome.sent);
  // The same event would fail again on each attempt, so a caller must not hold it back for another
  // try.
  EXPECT_FALSE(outcome.retryable);
}

// Credentials that cannot be used throw, whereas a server that cannot be reached leaves a client
// that is merely not connected. The counter is there to show that the files are judged before the
// network is touched.
TEST_F(VelmoraClientTest, UnusableCertificatesFailCreationBeforeAnyConnection) {
  ConnectionCounter counter(testing::free_loopback_port());
  struct Case {
    const char* name;
    std::optional<std::string> cert, key, cacert;
    // Text the error has to contain: the path of the file at fault, or just "certificate" where no
    // file was given. For a pair that does not match, the key file is the one named.
    std::string named_file;
  };
  const Case cases[] = {
      {"missing certificate file", pki_->path("nope.crt"), pki_->path("client.key"), std::nullopt,
       pki_->path("nope.crt")},
      {"no certificate at all", std::nullopt, std::nullopt, std::nullopt, "certificate"},
      {"key of another certificate", pki_->path("client.crt"), pki_->path("server.key"),
       std::nullopt, pki_->path("server.key")},
      {"certificate without key", pki_->path("client.crt"), std::nullopt, std::nullopt,
       pki_->path("client.crt")},
      {"missing CA file", pki_->path("client.crt"), pki_->path("client.key"),
       pki_->path("nope-ca.crt"), pki_->path("nope-ca.crt")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    VelmoraClientOptions broken = options(counter.port());
    broken.cert = c.cert;
    broken.key = c.key;
    broken.cacert = c.cacert;
    EXPECT_THROW(VelmoraClient client(broken), VelmoraClientError);
    try {
      // Gives the verdict without making a client. Each case goes through both ways, so the check
      // and the constructor have to agree on what is unusable.
      VelmoraClient::check_credentials(broken);
      ADD_FAILURE() << "check_credentials accepted it";
    } catch (const VelmoraClientError& error) {
      EXPECT_NE(std::string(error.what()).find(c.named_file), std::string::npos) << error.what();
    }
  }
  // Still zero after the five cases, each of which tried the constructor and the check.
  EXPECT_EQ(settled_count(counter), 0);
}

}  // namespace
}  // namespace kelpwarden
