/*
 * Covers the http section of the daemon's config from three sides: how it is read into settings,
 * which findings the config check gives for it, and whether its keys are taken at reload. The
 * fixture supplies real certificate files and a real bcrypt hash, wraps a section in an otherwise
 * filled-in config and boils the findings down to one text, which the table of cases compares. A
 * last test settles which addresses count as loopback, on which the warning about an open endpoint
 * depends.
 */
#include "daemon/http_config.h"

#include <gtest/gtest.h>

#include "core/clock.h"
#include "daemon/config_check.h"
#include "daemon/config_reload.h"
#include "daemon/daemon_config.h"
#include "http/password_hash.h"
#include "support/process.h"
#include "support/tls_fixture.h"

namespace kelpwarden {
namespace {

using nlohmann::json;

class HttpConfigTest : public ::testing::Test {
 protected:
  // The other sections are filled in so that a case has to spell out only its http part.
  json with_http(json http) const {
    return json{{"check_store", {{"host", "127.0.0.1"}, {"prefix", "checks"}}},
                {"state_store", {{"host", "127.0.0.1"}, {"prefix", "states"}, {"database", 1}}},
                {"timestream", {{"region", "eu-west-1"}}},
                {"metrics", {{"host", "i"}, {"port", 8086}, {"dbname", "k"}, {"write_uri", "/w"}}},
                {"http", std::move(http)}};
  }
  // The findings about the http section, judged well before the test certificates expire, one a
  // line, with their severity.
  std::string http_findings(const json& config) const {
    // An empty text means that no finding about the section was given, which is how the good cases
    // are written below.
    std::string text;
    // The second argument is the time to judge by: 60 * 86'400 = 5,184,000 seconds, or 60 days,
    // before now.
    for (const ConfigFinding& finding : check_config(config, wall_clock_seconds() - 60 * 86'400)) {
      // Findings are picked by their wording, so one that names neither http nor HTTP is dropped
      // here and no case would notice it.
      if (finding.text.find("http") == std::string::npos &&
          finding.text.find("HTTP") == std::string::npos) {
        continue;
      }
      // The severity's numeric value is the index, so the labels have to keep the order of the
      // enum: 0 is an error, 1 a warning, 2 a note.
      static constexpr const char* kLabels[] = {"error: ", "warning: ", "note: "};
      text += kLabels[static_cast<int>(finding.severity)] + finding.text + "\n";
    }
    return text;
  }
  testing::TestPki pki_;
  // Cost 4 is the lowest that bcrypt allows and keeps the fixture quick, as the hash is made anew
  // for each test. Its salt is random, so expectations must refer to this field and cannot quote a
  // literal hash.
  const std::string hash_ = bcrypt_hash("s3cret", 4);
};

TEST_F(HttpConfigTest, TlsClientCertificatesAndUsersAreReadAsGiven) {
  const std::optional<HttpSettings> settings =
      http_settings(with_http({{"listen", "0.0.0.0:9464"},
                               {"tls_cert_file", pki_.path("server.crt")},
                               {"tls_key_file", pki_.path("server.key")},
                               {"client_ca_file", pki_.path("ca.crt")},
                               {"basic_auth_users", {{"prometheus", hash_}}}}));
  ASSERT_TRUE(settings);
  EXPECT_EQ(settings->listen.text(), "0.0.0.0:9464");
  EXPECT_EQ(settings->tls_cert_file, pki_.path("server.crt"));
  EXPECT_EQ(settings->tls_key_file, pki_.path("server.key"));
  EXPECT_EQ(settings->client_ca_file, pki_.path("ca.crt"));
  EXPECT_EQ(settings->basic_auth_users,
            (std::map<std::string, std::string>{{"prometheus", hash_}}));
  // Without an http section there are no settings at all, as opposed to settings full of defaults.
  EXPECT_FALSE(http_settings(json{{"check_store", json::object()}}));
}

// check-config tells each mistake in the section once, with what to do; a good section is quiet.
TEST_F(HttpConfigTest, CheckConfigJudgesTheSection) {
  const std::string cert = pki_.path("server.crt");
  const std::string key = pki_.path("server.key");
  // The text in what is more than a label: the loop below compares it with two row names to choose
  // a looser check. Renaming either of those rows sends it to the exact comparison instead.
  struct Case {
    const char* what;
    json http;
    std::string expected;
  };
  const std::vector<Case> cases{
      {"TLS with a client CA and users",
       {{"listen", ":9464"},
        {"tls_cert_file", cert},
        {"tls_key_file", key},
        {"client_ca_file", pki_.path("ca.crt")},
        {"basic_auth_users", {{"alice", hash_}}}},
       ""},
      {"loopback without either", {{"listen", "127.0.0.1:9464"}}, ""},
      {"IPv6 loopback without either", {{"listen", "[::1]:9464"}}, ""},
      {"basic auth alone off loopback",
       {{"listen", ":9464"}, {"basic_auth_users", {{"alice", hash_}}}},
       ""},
      {"every address without TLS or basic auth",
       {{"listen", ":9464"}},
       "warning: The HTTP endpoint listens on :9464, which other hosts can reach, with neither TLS "
       "nor basic authentication: anyone who reaches it reads host names, alert texts and silences "
       "(http.tls_cert_file and http.tls_key_file, or http.basic_auth_users, or a loopback address "
       "such as 127.0.0.1:9464)\n"},
      {"a certificate without its key",
       {{"listen", "127.0.0.1:1"}, {"tls_cert_file", cert}},
       "error: The section http needs both tls_cert_file and tls_key_file for TLS, or neither\n"},
      {"a client CA without TLS",
       {{"listen", "127.0.0.1:1"}, {"client_ca_file", pki_.path("ca.crt")}},
       "error: The key client_ca_file of the section http needs TLS: tls_cert_file and "
       "tls_key_file\n"},
      {"a key that is not the certificate's",
       {{"listen", "127.0.0.1:1"},
        {"tls_cert_file", cert},
        {"tls_key_file", pki_.path("other-server.key")}},
       "error: The section http: the client certificate and key do not match\n"},
      {"a missing key file",
       {{"listen", "127.0.0.1:1"},
        {"tls_cert_file", cert},
        {"tls_key_file", pki_.path("none.key")}},
       "error: Cannot read the tls_key_file of the section http " + pki_.path("none.key") +
           ": No such file or directory\n"},
      {"a plain password instead of a hash",
       {{"listen", "127.0.0.1:1"}, {"basic_auth_users", {{"alice", "s3cret"}}}},
       "error: The hash of the user alice in basic_auth_users of the section http is not a bcrypt "
       "hash (one begins with $2b$, $2y$ or $2a$; kelpctl hash-password makes one)\n"},
      {"a cut hash",
       {{"listen", "127.0.0.1:1"}, {"basic_auth_users", {{"alice", hash_.substr(0, 40)}}}},
       "error: The hash of the user alice in basic_auth_users of the section http is not a whole "
       "bcrypt hash (60 characters: $2b$, a cost of two digits, $ and 53 characters)\n"},
      {"users as a list",
       {{"listen", "127.0.0.1:1"}, {"basic_auth_users", {"alice"}}},
       "error: The key basic_auth_users of the section http must be an object of user names to "
       "bcrypt hashes\n"},
      {"a user name with a colon",
       {{"listen", "127.0.0.1:1"}, {"basic_auth_users", {{"a:b", hash_}}}},
       "error: The user name \"a:b\" in basic_auth_users of the section http must be non-empty and "
       "without ':'\n"},
      {"a misspelt key",
       {{"listen", "127.0.0.1:1"}, {"tls_cert", cert}},
       "warning: The section http has a key tls_cert that is not read\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string found = http_findings(with_http(c.http));
    if (std::string(c.what) == "a key that is not the certificate's") {
      // The wording of a mismatch is the TLS library's; that it is an error of this section is
      // ours.
      EXPECT_NE(found.find("error: The section http: "), std::string::npos) << found;
    } else if (std::string(c.what) == "a misspelt key") {
      // Searching backwards from position 0 can match only at the very start, so this is a prefix
      // test: wording that follows the sentence does not fail the case.
      EXPECT_EQ(found.rfind("warning: The section http has a key tls_cert that is not read", 0), 0u)
          << found;
    } else {
      EXPECT_EQ(found, c.expected);
    }
  }
  // A hash is as good as a password to an offline attack: no finding repeats it.
  const std::string found = http_findings(with_http(
      {{"listen", "127.0.0.1:1"}, {"basic_auth_users", {{"alice", hash_.substr(0, 40)}}}}));
  // The first 7 characters, $2b$04$, are the same for every hash of this kind and cost, so they
  // would prove nothing. The 20 after them are random salt and lie within the 40 characters given
  // above; a finding that quoted the hash would contain them.
  EXPECT_EQ(found.find(hash_.substr(7, 20)), std::string::npos) << found;
}

TEST_F(HttpConfigTest, EveryKeyOfTheSectionIsTakenAtReload) {
  for (const char* key : {"http.listen", "http.tls_cert_file", "http.tls_key_file",
                          "http.client_ca_file", "http.basic_auth_users", "http"}) {
    // The bare section name has to be accepted as well as the dotted keys.
    EXPECT_TRUE(taken_at_run_time(key)) << key;
  }
}

TEST(LoopbackTest, OnlyLoopbackAddressesCount) {
  for (const char* host : {"127.0.0.1", "127.1.2.3", "::1", "::ffff:127.0.0.1"}) {
    EXPECT_TRUE(is_loopback_host(host)) << host;
  }
  for (const char* host : {"", "0.0.0.0", "10.0.0.1", "::", "128.0.0.1", "fe80::1"}) {
    EXPECT_FALSE(is_loopback_host(host)) << host;
  }
}

}  // namespace
}  // namespace kelpwarden
