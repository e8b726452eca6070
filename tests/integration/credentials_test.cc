/*
 * Drives a CredentialChain against local HTTP stubs for STS, the container endpoint and the
 * instance metadata service, and against profile files in a temporary folder. The fixture's
 * chain() turns a map of variables into a chain whose environment lookup, clock and region come
 * from the test. The tests then compare the credentials returned and, where the protocol matters,
 * the requests the stubs recorded. The refresh tests hold on to one chain and move now_ forward,
 * because both the cache and its expiry live in that object.
 */
#include "aws/credentials.h"

#include <gtest/gtest.h>

#include "support/aws_fixture.h"

namespace kelpwarden {
namespace {

using testing::HttpStub;
using testing::TempDir;
using testing::write_file;

// The expiry is 3600 s after kNow, so the answer is current at the fixture's clock. Each source in
// these tests hands out a key id of its own, which is how a test tells who answered.
const char* kStsAnswer =
    R"(<AssumeRoleWithWebIdentityResponse xmlns="https://sts.amazonaws.com/doc/2011-06-15/">
  <AssumeRoleWithWebIdentityResult>
    <Credentials>
      <AccessKeyId>AKIDSTS</AccessKeyId>
      <SecretAccessKey>sts-secret</SecretAccessKey>
      <SessionToken>sts-token</SessionToken>
      <Expiration>2023-11-14T23:13:20Z</Expiration>
    </Credentials>
  </AssumeRoleWithWebIdentityResult>
</AssumeRoleWithWebIdentityResponse>)";

// 1700000000 is 2023-11-14T22:13:20Z; the temporary credentials below last one hour from then.
constexpr double kNow = 1'700'000'000;

const char* kContainerAnswer = R"({"AccessKeyId": "AKIDCONTAINER", "SecretAccessKey": "c-secret",
  "Token": "c-token", "Expiration": "2023-11-14T23:13:20Z"})";
const char* kImdsAnswer = R"({"Code": "Success", "AccessKeyId": "AKIDIMDS",
  "SecretAccessKey": "i-secret", "Token": "i-token", "Expiration": "2023-11-14T23:13:20Z"})";

class CredentialsTest : public ::testing::Test {
 protected:
  // Each stub maps a method and path to a status and body. The metadata listing answers with the
  // text monitoring-role, and that text is the last part of the path under which the credentials
  // are served.
  CredentialsTest()
      : sts_({{"POST /", {200, kStsAnswer}}}),
        container_({{"GET /creds", {200, kContainerAnswer}}}),
        imds_({{"PUT /latest/api/token", {200, "imds-token"}},
               {"GET /latest/meta-data/iam/security-credentials/", {200, "monitoring-role"}},
               {"GET /latest/meta-data/iam/security-credentials/monitoring-role",
                {200, kImdsAnswer}}}) {
    // The default profile has spaces around the equals signs and ops has none, so both spellings
    // have to parse. Only ops carries a session token.
    write_file(dir_.file("credentials"),
               "[default]\naws_access_key_id = AKIDFILE\naws_secret_access_key = file-secret\n"
               "[ops]\naws_access_key_id=AKIDOPS\naws_secret_access_key=ops-secret\n"
               "aws_session_token=ops-token\n");
    // In the config file a named profile sits under [profile cfg]. The bare [cfg] section is a
    // decoy: a reader that took it would return AKIDWRONGSECTION.
    write_file(dir_.file("config"),
               "[default]\nregion = eu-west-1\n"
               "[profile cfg]\naws_access_key_id = AKIDCFG\naws_secret_access_key = cfg-secret\n"
               "[cfg]\naws_access_key_id = AKIDWRONGSECTION\naws_secret_access_key = x\n");
    // Both token files end in a newline. The request test expects the tokens without it, so the
    // reader has to strip it.
    write_file(dir_.file("web-token"), "eyJ.web.identity\n");
    write_file(dir_.file("container-token"), "Bearer container-auth\n");
  }

  // Builds a chain from the given variables plus defaults. emplace leaves an existing key alone,
  // so a test can pass its own metadata endpoint and keep it. HOME names a folder the fixture
  // doesn't create, which keeps the profile files of whoever runs the tests out of the results.
  CredentialChain chain(std::map<std::string, std::string> env) {
    env.emplace("HOME", dir_.file("home-without-aws"));
    env.emplace("AWS_EC2_METADATA_SERVICE_ENDPOINT", imds_.url());
    env.emplace("AWS_ENDPOINT_URL_STS", sts_.url() + "/");
    CredentialSourceOptions options;
    // The map is captured by value because the parameter is gone once chain() returns, while later
    // credentials() calls still look variables up.
    options.env = [env](const std::string& name) -> std::optional<std::string> {
      const auto found = env.find(name);
      if (found == env.end()) return std::nullopt;
      return found->second;
    };
    // Reads now_ through the fixture at each call, so a chain that already exists sees later
    // changes to it. The chain must not outlive the fixture.
    options.clock = [this] { return now_; };
    options.region = "eu-west-1";
    return CredentialChain(options);
  }

  // Kept out of chain() so that a test has profile files only when it asks for them.
  std::map<std::string, std::string> files() const {
    return {{"AWS_SHARED_CREDENTIALS_FILE", dir_.file("credentials")},
            {"AWS_CONFIG_FILE", dir_.file("config")}};
  }

  TempDir dir_;
  HttpStub sts_;
  HttpStub container_;
  HttpStub imds_;
  double now_ = kNow;
};

TEST_F(CredentialsTest, TheFirstSourceThatAnswersWins) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    const char* access_key;
    std::optional<std::string> token;
  };
  // Merges two maps; insert keeps what is already there, so the first map would win on a shared
  // key.
  auto with = [](std::map<std::string, std::string> a,
                 const std::map<std::string, std::string>& b) {
    a.insert(b.begin(), b.end());
    return a;
  };
  const std::map<std::string, std::string> environment{{"AWS_ACCESS_KEY_ID", "AKIDENV"},
                                                       {"AWS_SECRET_ACCESS_KEY", "env-secret"},
                                                       {"AWS_SESSION_TOKEN", "env-token"}};
  const std::map<std::string, std::string> web{
      {"AWS_WEB_IDENTITY_TOKEN_FILE", dir_.file("web-token")},
      {"AWS_ROLE_ARN", "arn:aws:iam::123456789012:role/monitor"}};
  const std::map<std::string, std::string> container{
      {"AWS_CONTAINER_CREDENTIALS_FULL_URI", container_.url() + "/creds"},
      {"AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE", dir_.file("container-token")}};
  // A case that sets several sources shows their order, since the lower ones could answer too. The
  // metadata stub is reachable in every case through chain(), so even a case with one source is a
  // contest with it.
  const Case cases[] = {
      {"environment before everything", with(with(with(environment, files()), web), container),
       "AKIDENV", "env-token"},
      {"only one key in the environment is none",
       with({{"AWS_ACCESS_KEY_ID", "AKIDHALF"}}, files()), "AKIDFILE", std::nullopt},
      {"default profile of the credentials file", files(), "AKIDFILE", std::nullopt},
      {"named profile with a token", with(files(), {{"AWS_PROFILE", "ops"}}), "AKIDOPS",
       "ops-token"},
      {"config file profile section", with(files(), {{"AWS_PROFILE", "cfg"}}), "AKIDCFG",
       std::nullopt},
      {"web identity before container", with(web, container), "AKIDSTS", "sts-token"},
      {"container before instance metadata", container, "AKIDCONTAINER", "c-token"},
      {"instance metadata last", {}, "AKIDIMDS", "i-token"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const AwsCredentials credentials = chain(c.env).credentials();
    EXPECT_EQ(credentials.access_key_id, c.access_key);
    // The comparison is between optionals: nullopt demands that there be no token at all, which an
    // empty string would not satisfy.
    EXPECT_EQ(credentials.session_token, c.token);
  }
}

TEST_F(CredentialsTest, TemporarySourcesSendWhatTheirProtocolsAsk) {
  chain({{"AWS_WEB_IDENTITY_TOKEN_FILE", dir_.file("web-token")},
         {"AWS_ROLE_ARN", "arn:aws:iam::123456789012:role/monitor"},
         {"AWS_ROLE_SESSION_NAME", "kw"}})
      .credentials();
  ASSERT_EQ(sts_.requests().size(), 1u);
  const auto sts = sts_.requests()[0];
  // The colons and slash of the role ARN are percent-encoded, as %3A and %2F, and the session name
  // is the one given in the variables.
  EXPECT_EQ(sts.body,
            "Action=AssumeRoleWithWebIdentity&Version=2011-06-15&RoleArn=arn%3Aaws%3Aiam%3A%3A"
            "123456789012%3Arole%2Fmonitor&RoleSessionName=kw&WebIdentityToken=eyJ.web.identity");
  EXPECT_EQ(sts.headers.count("authorization"), 0u);  // the STS call is unsigned

  chain({{"AWS_CONTAINER_CREDENTIALS_FULL_URI", container_.url() + "/creds"},
         {"AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE", dir_.file("container-token")}})
      .credentials();
  ASSERT_EQ(container_.requests().size(), 1u);
  EXPECT_EQ(container_.requests()[0].headers.at("authorization"), "Bearer container-auth");

  // The order is fixed by what each step needs: the PUT yields the token, the listing yields the
  // role name, and the last GET uses both.
  chain({}).credentials();
  const auto imds = imds_.requests();
  ASSERT_EQ(imds.size(), 3u);
  EXPECT_EQ(imds[0].method, "PUT");
  EXPECT_EQ(imds[0].headers.at("x-aws-ec2-metadata-token-ttl-seconds"), "21600");
  EXPECT_EQ(imds[1].headers.at("x-aws-ec2-metadata-token"), "imds-token");
  EXPECT_EQ(imds[2].headers.at("x-aws-ec2-metadata-token"), "imds-token");
}

TEST_F(CredentialsTest, InstanceMetadataFallsBackToVersion1WhenTokensAreRefused) {
  HttpStub v1(
      {{"PUT /latest/api/token", {403, "forbidden"}},
       {"GET /latest/meta-data/iam/security-credentials/", {200, "monitoring-role"}},
       {"GET /latest/meta-data/iam/security-credentials/monitoring-role", {200, kImdsAnswer}}});
  EXPECT_EQ(chain({{"AWS_EC2_METADATA_SERVICE_ENDPOINT", v1.url()}}).credentials().access_key_id,
            "AKIDIMDS");
  // Request 0 is the refused PUT, so request 1 is the listing, which must go out without a token
  // header.
  EXPECT_EQ(v1.requests()[1].headers.count("x-aws-ec2-metadata-token"), 0u);
  // With version 1 disabled, the same 403 leaves no way to ask, and the stub's credentials must
  // not be used.
  EXPECT_THROW(chain({{"AWS_EC2_METADATA_SERVICE_ENDPOINT", v1.url()},
                      {"AWS_EC2_METADATA_V1_DISABLED", "true"}})
                   .credentials(),
               CredentialsError);
}

TEST_F(CredentialsTest, NothingFoundIsAClearError) {
  try {
    // The fixture's metadata stub would still answer here, so the error also shows that the
    // variable keeps the chain from asking it.
    chain({{"AWS_EC2_METADATA_DISABLED", "true"}}).credentials();
    FAIL() << "no error";
  } catch (const CredentialsError& error) {
    EXPECT_NE(std::string(error.what()).find("no AWS credentials found"), std::string::npos);
  }
  // Nothing listens: the metadata service is taken as absent.
  EXPECT_THROW(chain({{"AWS_EC2_METADATA_SERVICE_ENDPOINT",
                       "http://127.0.0.1:" + std::to_string(testing::free_loopback_port())}})
                   .credentials(),
               CredentialsError);
}

TEST_F(CredentialsTest, TemporaryCredentialsAreRefreshedBeforeTheyExpire) {
  // One chain serves the whole test, since a new one would start with an empty cache. The two
  // times bracket the refresh margin: with 60 minutes of life, it lies between 14 and 16 minutes
  // before expiry.
  CredentialChain container =
      chain({{"AWS_CONTAINER_CREDENTIALS_FULL_URI", container_.url() + "/creds"}});
  container.credentials();
  now_ = kNow + 44 * 60;  // 16 minutes left: the cached ones serve
  container.credentials();
  EXPECT_EQ(container_.requests().size(), 1u);
  now_ = kNow + 46 * 60;  // 14 minutes left: fetched again
  container.credentials();
  EXPECT_EQ(container_.requests().size(), 2u);
}

TEST_F(CredentialsTest, FailedRefreshKeepsCredentialsThatHaveNotExpired) {
  // Held by pointer so that the test can destroy the server halfway; the URL is copied out before
  // that.
  auto failing = std::make_unique<HttpStub>(
      std::map<std::string, HttpStub::Reply>{{"GET /creds", {200, kContainerAnswer}}});
  const std::string url = failing->url() + "/creds";
  CredentialChain container = chain({{"AWS_CONTAINER_CREDENTIALS_FULL_URI", url}});
  container.credentials();
  failing.reset();  // the endpoint goes away
  // Ten minutes are left, which is inside the refresh margin, so a fetch is due and fails, and the
  // cached credentials have to serve.
  now_ = kNow + 50 * 60;
  EXPECT_EQ(container.credentials().access_key_id, "AKIDCONTAINER");
  now_ = kNow + 61 * 60;  // expired, and no way to renew them
  EXPECT_THROW(container.credentials(), CredentialsError);
}

TEST_F(CredentialsTest, RefreshThatFindsNoSourceKeepsCredentialsThatHaveNotExpired) {
  // The instance metadata service answers, but no longer lists a role.
  HttpStub roleless({{"PUT /latest/api/token", {200, "imds-token"}},
                     {"GET /latest/meta-data/iam/security-credentials/", {404, ""}}});
  // The lookup shares this string with the test, which can then point an existing chain at another
  // server. chain() can't do that, because its map is a copy fixed when the chain is built.
  auto metadata_url = std::make_shared<std::string>(imds_.url());
  CredentialSourceOptions options;
  options.env = [this, metadata_url](const std::string& name) -> std::optional<std::string> {
    if (name == "HOME") return dir_.file("home-without-aws");
    if (name == "AWS_EC2_METADATA_SERVICE_ENDPOINT") return *metadata_url;
    return std::nullopt;
  };
  options.clock = [this] { return now_; };
  options.region = "eu-west-1";
  CredentialChain instance(options);
  EXPECT_EQ(instance.credentials().access_key_id, "AKIDIMDS");
  *metadata_url = roleless.url();
  now_ = kNow + 50 * 60;
  EXPECT_EQ(instance.credentials().access_key_id, "AKIDIMDS");
  // Without this check the test would also pass if the chain had simply served its cache and
  // skipped the refresh.
  EXPECT_FALSE(roleless.requests().empty());  // it did ask
  now_ = kNow + 61 * 60;
  EXPECT_THROW(instance.credentials(), CredentialsError);
}

// Plain http to a remote host is refused. The metadata stub is reachable here, so the exception
// also shows that a refused URI ends the search and does not fall through to the next source.
TEST_F(CredentialsTest, ContainerUriMustBeSafe) {
  EXPECT_THROW(
      chain({{"AWS_CONTAINER_CREDENTIALS_FULL_URI", "http://example.com/creds"}}).credentials(),
      CredentialsError);
}

// A fraction of a second is kept and an offset is taken off: 23:13:20+01:00 is 22:13:20Z. Text
// that is no time gives nullopt, not an exception.
TEST(Iso8601Test, ReadsUtcTimes) {
  EXPECT_EQ(parse_iso8601("2023-11-14T22:13:20Z"), 1'700'000'000.0);
  EXPECT_EQ(parse_iso8601("2023-11-14T22:13:20.5Z"), 1'700'000'000.5);
  EXPECT_EQ(parse_iso8601("2023-11-14T23:13:20+01:00"), 1'700'000'000.0);
  EXPECT_EQ(parse_iso8601("yesterday"), std::nullopt);
}

}  // namespace
}  // namespace kelpwarden
