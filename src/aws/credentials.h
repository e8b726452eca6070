#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "core/clock.h"
#include "core/http_client.h"

namespace kelpwarden {

// No source could give credentials, or a source failed. what() never holds a secret.
class CredentialsError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct AwsCredentials {
  std::string access_key_id;
  std::string secret_access_key;
  std::optional<std::string> session_token;
  std::optional<double> expiration;  // seconds since the epoch; none for long-term keys
  std::string source;                // which source gave them, for messages
};

using EnvLookup = std::function<std::optional<std::string>(const std::string& name)>;
EnvLookup process_environment();

// How the credential sources reach their servers; tests point them at loopback stubs.
struct CredentialSourceOptions {
  EnvLookup env = process_environment();
  std::function<std::unique_ptr<HttpClient>()> http = make_http_client;
  WallClock clock = wall_clock_seconds;
  std::string region;  // for the regional STS host
};

// The AWS default credential chain: environment variables, the shared credentials and config
// files, web identity (STS AssumeRoleWithWebIdentity), container credentials, and EC2 instance
// metadata (IMDSv2), in this order. The first source that gives credentials is kept; temporary
// credentials are fetched again from it when less than 15 minutes of them remain.
// Used by one thread.
class CredentialChain {
 public:
  explicit CredentialChain(CredentialSourceOptions options = {});
  // Current credentials; throws CredentialsError when there are none.
  AwsCredentials credentials();

 private:
  std::optional<AwsCredentials> resolve();

  CredentialSourceOptions options_;
  std::optional<AwsCredentials> cached_;
  int source_index_ = -1;  // the source that gave the cached credentials
};

// Parses an ISO 8601 UTC time such as 2026-12-15T16:00:00Z (fraction and +00:00 allowed).
std::optional<double> parse_iso8601(const std::string& text);

}  // namespace kelpwarden
