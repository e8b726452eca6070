// The stores against redis-server with a password, an ACL user and TLS.
#include <gtest/gtest.h>

#include "store/redis_store.h"
#include "store/store_errors.h"
#include "support/redis_server.h"
#include "support/tls_fixture.h"

namespace kelpwarden {
namespace {

using nlohmann::json;

// One set of certificate files serves the whole suite, so a test may read it but must not change
// it; each test starts its own server.
class RedisLoginTlsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { pki_ = std::make_unique<testing::TestPki>(); }
  static void TearDownTestSuite() { pki_.reset(); }

  // The label appears in the store's error messages, which the login test compares, and the prefix
  // must fit the key pattern granted to the ACL user there.
  static RedisStoreOptions options(int port) {
    RedisStoreOptions options;
    options.port = port;
    options.prefix = "state";
    options.label = "state_store";
    return options;
  }

  // A message that says why, and never the password tried.
  static std::string failure_of(RedisStore& store) {
    // Creating a store sends nothing, so this write is what connects and logs in, and a refusal
    // surfaces here. An exception of another type passes through and fails the test.
    try {
      store.set("k", 1);
    } catch (const StoreError& error) {
      return error.what();
    }
    return "(no failure)";
  }

  static std::unique_ptr<testing::TestPki> pki_;
};

std::unique_ptr<testing::TestPki> RedisLoginTlsTest::pki_;

TEST_F(RedisLoginTlsTest, APasswordAndAnAclUserLogIn) {
  // The first password belongs to Redis's default user. User kelp may run every command but only
  // on keys under state:, so its case passes only while the store keeps to its prefix.
  testing::RedisServer server(0, {"--requirepass", "s3cret-pass",  //
                                  "--user", "kelp", "on", ">kelp-pass", "~state:*", "+@all"});
  struct Case {
    const char* name;
    std::optional<std::string> username, password;
    std::string failure;  // empty: works
  };
  // A login without a user name is reported as user default. Without a password the refusal is
  // NOAUTH, the answer to a command sent without a login, and not WRONGPASS.
  const Case cases[] = {
      {"default user", std::nullopt, "s3cret-pass", ""},
      {"ACL user", "kelp", "kelp-pass", ""},
      {"wrong password", std::nullopt, "not-the-pass",
       "The state_store at 127.0.0.1:" + std::to_string(server.port()) +
           " refused the login of user default: WRONGPASS"},
      {"wrong password of a user", "kelp", "not-the-pass",
       "refused the login of user kelp: WRONGPASS"},
      {"no password", std::nullopt, std::nullopt, "NOAUTH"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RedisStoreOptions login = options(server.port());
    login.username = c.username;
    login.password = c.password;
    RedisStore store(login);
    if (c.failure.empty()) {
      ASSERT_TRUE(store.set("k", json{{"v", 1}}));
      EXPECT_EQ(store.get("k"), (json{{"v", 1}}));
      // A listing covers names below k, such as k:x, and not k itself, so it is empty; the call
      // still shows that this login may list keys.
      EXPECT_EQ(store.keys("k").size(), 0u);
      continue;
    }
    const std::string failure = failure_of(store);
    EXPECT_NE(failure.find(c.failure), std::string::npos) << failure;
    EXPECT_EQ(failure.find("not-the-pass"), std::string::npos) << failure;
  }
}

TEST_F(RedisLoginTlsTest, TlsIsVerifiedAndCarriesTheLogin) {
  const int tls_port = testing::free_loopback_port();
  // With optional client certificates, one server takes both the cases that present one and those
  // that don't.
  testing::RedisServer server(
      0, {"--tls-port", std::to_string(tls_port), "--tls-cert-file", pki_->path("server.crt"),
          "--tls-key-file", pki_->path("server.key"), "--tls-ca-cert-file", pki_->path("ca.crt"),
          "--tls-auth-clients", "optional", "--requirepass", "tls-pass"});
  struct Case {
    const char* name;
    std::string host;
    RedisTlsSettings tls;
    std::string failure;
  };
  // The settings are, in order, the CA file, the client's certificate and key, and the name to
  // expect in the server's certificate. The last case uses an address that passes above, so only
  // the expected name makes it fail.
  const Case cases[] = {
      {"trusted CA, host name", "localhost", {pki_->path("ca.crt"), {}, {}, {}}, ""},
      {"trusted CA, address", "127.0.0.1", {pki_->path("ca.crt"), {}, {}, {}}, ""},
      {"client certificate",
       "localhost",
       {pki_->path("ca.crt"), pki_->path("client.crt"), pki_->path("client.key"), {}},
       ""},
      {"another CA",
       "localhost",
       {pki_->path("other-ca.crt"), {}, {}, {}},
       "the server's certificate does not verify"},
      {"another name",
       "127.0.0.1",
       {pki_->path("ca.crt"), {}, {}, std::string("redis.example.invalid")},
       "hostname mismatch"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RedisStoreOptions secure = options(tls_port);
    secure.host = c.host;
    secure.password = "tls-pass";
    secure.tls = c.tls;
    RedisStore store(secure);
    if (c.failure.empty()) {
      ASSERT_TRUE(store.set("k", 7));
      EXPECT_EQ(store.get("k"), json(7));
      continue;
    }
    const std::string failure = failure_of(store);
    EXPECT_NE(failure.find(c.failure), std::string::npos) << failure;
    EXPECT_EQ(failure.find("tls-pass"), std::string::npos) << failure;
  }
  // Plain text to the TLS port is no Redis conversation.
  RedisStoreOptions plain = options(tls_port);
  plain.password = "tls-pass";
  RedisStore store(plain);
  EXPECT_THROW(store.set("k", 1), StoreError);
}

}  // namespace
}  // namespace kelpwarden
