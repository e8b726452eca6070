/*
 * Finds AWS credentials by asking five kinds of source in turn, and caches what it gets.
 * credentials() answers from the cache while enough lifetime is left and otherwise calls
 * resolve(), which walks the list from make_sources() until one fetch() gives something and then
 * remembers its index. A source that returns nothing lets the walk go on; one that throws ends it.
 * Environment variables, the clock and HTTP are reached through CredentialSourceOptions, while
 * files are read directly.
 */
#include "aws/credentials.h"
#include "core/text_codec.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <map>
#include <sstream>

namespace kelpwarden {
namespace {

// In seconds, so 900. Credentials with exactly 900 seconds left are already due for renewal,
// because the test in credentials() asks for more than this.
constexpr double kRefreshMargin = 15 * 60;

using IniSections = std::map<std::string, std::map<std::string, std::string>>;

// Nothing means the file could not be opened; an empty file gives an empty string. Callers rely on
// the difference to report a token file that cannot be read.
std::optional<std::string> read_text_file(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return std::nullopt;
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

// Keys before the first section header are dropped, as are lines without an equals sign. A section
// that appears twice is merged, and the later value of a repeated key wins.
IniSections parse_ini(const std::string& text) {
  IniSections sections;
  std::string current;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    line = trim(line);
    if (line.empty() || line[0] == '#' || line[0] == ';') continue;
    if (line.front() == '[' && line.back() == ']') {
      current = trim(line.substr(1, line.size() - 2));
      // The lookup alone creates the section, so a header with no keys under it is still found.
      sections[current];
      continue;
    }
    // The first equals sign splits the line, so a value may hold more of them: "a = b=c" gives the
    // key "a" and the value "b=c".
    const auto equals = line.find('=');
    if (equals == std::string::npos || current.empty()) continue;
    sections[current][trim(line.substr(0, equals))] = trim(line.substr(equals + 1));
  }
  return sections;
}

// A variable that is set but empty counts as unset. Only a leading "~/" is expanded: with
// HOME=/home/me, "~/x" becomes "/home/me/x", since substr(1) keeps the slash.
std::string home_file(const EnvLookup& env, const char* variable, const char* relative) {
  if (auto path = env(variable); path && !path->empty()) {
    if (path->rfind("~/", 0) == 0) return env("HOME").value_or("") + path->substr(1);
    return *path;
  }
  return env("HOME").value_or("") + "/.aws/" + relative;
}

// Plain text search for the first element of that name, enough for the flat STS answers read here.
// The opening tag must carry no attributes, entities are not decoded, and a missing element looks
// the same as an empty one. In "<Code>Denied</Code>" the closing tag is found at 12, so 12 - 0 - 6
// = 6 characters are taken.
std::string xml_element(const std::string& xml, const std::string& name) {
  const std::string open = "<" + name + ">", close = "</" + name + ">";
  const auto start = xml.find(open);
  if (start == std::string::npos) return "";
  const auto end = xml.find(close, start);
  if (end == std::string::npos) return "";
  return xml.substr(start + open.size(), end - start - open.size());
}

// Escapes byte by byte, so a colon becomes %3A, a space %20 and a two-byte UTF-8 character two
// escapes. The loop variable is unsigned because std::isalnum is undefined for negative values.
std::string form_escape(const std::string& text) {
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// Shared by the container and instance metadata sources, whose answers use the same keys. JSON
// that is not an object ends in the "no access key" error, because find() on it gives end().
AwsCredentials from_json(const std::string& body, const char* token_key,
                         const std::string& source) {
  nlohmann::json parsed;
  try {
    parsed = nlohmann::json::parse(body);
  } catch (const nlohmann::json::exception&) {
    // The parser's own message may quote part of the body, which can hold a secret, so it is not
    // passed on.
    throw CredentialsError(source + " answered with something that is not JSON");
  }
  AwsCredentials credentials;
  auto text = [&](const char* key) -> std::string {
    const auto value = parsed.find(key);
    return value != parsed.end() && value->is_string() ? value->get<std::string>() : "";
  };
  credentials.access_key_id = text("AccessKeyId");
  credentials.secret_access_key = text("SecretAccessKey");
  // An absent or empty token leaves session_token unset, and the request signer then sends no
  // token header.
  if (const std::string token = text(token_key); !token.empty()) credentials.session_token = token;
  // Without an Expiration the credentials count as long-term, and credentials() keeps them without
  // renewal.
  if (const std::string expiration = text("Expiration"); !expiration.empty()) {
    credentials.expiration = parse_iso8601(expiration);
  }
  if (credentials.access_key_id.empty() || credentials.secret_access_key.empty()) {
    throw CredentialsError(source + " gave no access key");
  }
  credentials.source = source;
  return credentials;
}

// The sources below hold no fields, so resolve() can build new ones for each call. What must last
// between calls lives in CredentialChain.
class Source {
 public:
  virtual ~Source() = default;
  // Nothing when this source is not set up; throws CredentialsError when it is and fails.
  virtual std::optional<AwsCredentials> fetch(const CredentialSourceOptions& options) = 0;
};

// Half a key pair counts as not set up, so the chain goes on to the next source. No expiration is
// given, so keys from here stay cached for the life of the chain.
class EnvironmentSource final : public Source {
 public:
  std::optional<AwsCredentials> fetch(const CredentialSourceOptions& options) override {
    const auto key = options.env("AWS_ACCESS_KEY_ID");
    const auto secret = options.env("AWS_SECRET_ACCESS_KEY");
    if (!key || key->empty() || !secret || secret->empty()) return std::nullopt;
    AwsCredentials credentials{*key, *secret, std::nullopt, std::nullopt, "environment variables"};
    if (auto token = options.env("AWS_SESSION_TOKEN"); token && !token->empty()) {
      credentials.session_token = *token;
    }
    return credentials;
  }
};

// Merges one profile from two files and takes a static key pair from the result. A profile that
// holds other settings but no key pair gives nothing, and the chain moves on.
class SharedFilesSource final : public Source {
 public:
  std::optional<AwsCredentials> fetch(const CredentialSourceOptions& options) override {
    const std::string profile = options.env("AWS_PROFILE").value_or("default");
    std::map<std::string, std::string> keys;
    // The config file first, so that the credentials file wins for the same profile.
    if (auto text = read_text_file(home_file(options.env, "AWS_CONFIG_FILE", "config"))) {
      const IniSections config = parse_ini(*text);
      // The config file prefixes its section names, except for the default one. With
      // AWS_PROFILE=ops the section is [profile ops] there, but [ops] in the credentials file.
      const std::string section = profile == "default" ? "default" : "profile " + profile;
      if (auto found = config.find(section); found != config.end()) keys = found->second;
    }
    if (auto text =
            read_text_file(home_file(options.env, "AWS_SHARED_CREDENTIALS_FILE", "credentials"))) {
      const IniSections credentials = parse_ini(*text);
      if (auto found = credentials.find(profile); found != credentials.end()) {
        // Overlaid key by key, so a key that stands only in the config file survives.
        for (const auto& [key, value] : found->second) keys[key] = value;
      }
    }
    const auto key = keys.find("aws_access_key_id");
    const auto secret = keys.find("aws_secret_access_key");
    if (key == keys.end() || secret == keys.end() || key->second.empty() ||
        secret->second.empty()) {
      return std::nullopt;
    }
    AwsCredentials credentials{key->second, secret->second, std::nullopt, std::nullopt,
                               "shared credentials profile " + profile};
    if (auto token = keys.find("aws_session_token");
        token != keys.end() && !token->second.empty()) {
      credentials.session_token = token->second;
    }
    return credentials;
  }
};

// Trades a token from a file for temporary role credentials at STS. The file is read again at each
// fetch, so a token replaced on disk is used at the next renewal. The request carries no signing
// keys, since the token itself proves the identity.
class WebIdentitySource final : public Source {
 public:
  std::optional<AwsCredentials> fetch(const CredentialSourceOptions& options) override {
    const auto token_file = options.env("AWS_WEB_IDENTITY_TOKEN_FILE");
    const auto role = options.env("AWS_ROLE_ARN");
    if (!token_file || token_file->empty() || !role || role->empty()) return std::nullopt;
    const auto token = read_text_file(*token_file);
    if (!token) throw CredentialsError("cannot read the web identity token file " + *token_file);
    // Without a configured name the session is named after the current whole second: a clock of
    // 1700000000.5 gives "kelpwarden-1700000000".
    const std::string session =
        options.env("AWS_ROLE_SESSION_NAME")
            .value_or(fmt::format("kelpwarden-{}", static_cast<long long>(options.clock())));
    std::string url;
    if (auto endpoint = options.env("AWS_ENDPOINT_URL_STS"); endpoint && !endpoint->empty()) {
      url = *endpoint;
    } else if (!options.region.empty()) {
      url = "https://sts." + options.region + ".amazonaws.com/";
    } else {
      url = "https://sts.amazonaws.com/";
    }
    HttpRequest request;
    request.method = "POST";
    request.url = url;
    request.headers = {"Content-Type: application/x-www-form-urlencoded; charset=utf-8"};
    // The token is trimmed first, because a newline at the end of the file would otherwise be
    // escaped to %0A and sent as part of it.
    request.body =
        "Action=AssumeRoleWithWebIdentity&Version=2011-06-15&RoleArn=" + form_escape(*role) +
        "&RoleSessionName=" + form_escape(session) +
        "&WebIdentityToken=" + form_escape(trim(*token));
    const HttpResponse response = options.http()->send(request);
    // Only the error code and message go into the exception, not the whole body. A transport error
    // is not caught here; credentials() turns it into a CredentialsError.
    if (response.status != 200) {
      throw CredentialsError(fmt::format("STS AssumeRoleWithWebIdentity failed: {} {}",
                                         xml_element(response.body, "Code"),
                                         xml_element(response.body, "Message")));
    }
    // Narrows the search to this element first, so that the lookups below cannot match a tag
    // elsewhere in the answer.
    const std::string result = xml_element(response.body, "Credentials");
    AwsCredentials credentials{
        xml_element(result, "AccessKeyId"), xml_element(result, "SecretAccessKey"), std::nullopt,
        parse_iso8601(xml_element(result, "Expiration")), "web identity role " + *role};
    if (const std::string session_token = xml_element(result, "SessionToken");
        !session_token.empty()) {
      credentials.session_token = session_token;
    }
    // A 200 answer without the expected elements yields empty strings, which must not reach the
    // cache as keys.
    if (credentials.access_key_id.empty() || credentials.secret_access_key.empty()) {
      throw CredentialsError("STS AssumeRoleWithWebIdentity gave no credentials");
    }
    return credentials;
  }
};

// Asks a local endpoint for the credentials of a container. The relative variable wins when both
// are set, and it is appended as it stands, so it has to start with a slash.
class ContainerSource final : public Source {
 public:
  std::optional<AwsCredentials> fetch(const CredentialSourceOptions& options) override {
    std::string url;
    if (auto relative = options.env("AWS_CONTAINER_CREDENTIALS_RELATIVE_URI");
        relative && !relative->empty()) {
      url = "http://169.254.170.2" + *relative;
    } else if (auto full = options.env("AWS_CONTAINER_CREDENTIALS_FULL_URI");
               full && !full->empty()) {
      url = *full;
      if (!allowed_full_uri(url)) {
        throw CredentialsError(
            "AWS_CONTAINER_CREDENTIALS_FULL_URI must be https or a loopback or "
            "container host address");
      }
    } else {
      return std::nullopt;
    }
    HttpRequest request;
    request.url = url;
    request.timeout = std::chrono::seconds(2);
    // The token file wins over the token variable and is read at each fetch. Its text is trimmed
    // because a line break cannot stand in a header value.
    if (auto file = options.env("AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE"); file && !file->empty()) {
      const auto token = read_text_file(*file);
      if (!token) throw CredentialsError("cannot read the container authorization token file");
      request.headers.push_back("Authorization: " + trim(*token));
    } else if (auto token = options.env("AWS_CONTAINER_AUTHORIZATION_TOKEN");
               token && !token->empty()) {
      request.headers.push_back("Authorization: " + *token);
    }
    const HttpResponse response = options.http()->send(request);
    if (response.status != 200) {
      throw CredentialsError(
          fmt::format("the container credentials endpoint answered {}", response.status));
    }
    return from_json(response.body, "Token", "container credentials");
  }

 private:
  static bool allowed_full_uri(const std::string& url) {
    if (url.rfind("https://", 0) == 0) return true;
    for (const char* host :
         {"http://127.", "http://localhost", "http://[::1]", "http://169.254.170.2",
          "http://169.254.170.23", "http://[fd00:ec2::23]"}) {
      if (url.rfind(host, 0) == 0) return true;
    }
    return false;
  }
};

// Takes three steps: a PUT for a session token, a GET for the role name, and a GET for that role's
// credentials. The one-second timeouts keep the chain from hanging long on a machine without the
// service. Trouble up to the role name mostly means "not set up"; once a role is known, a bad
// status is an error.
class InstanceMetadataSource final : public Source {
 public:
  std::optional<AwsCredentials> fetch(const CredentialSourceOptions& options) override {
    if (options.env("AWS_EC2_METADATA_DISABLED").value_or("") == "true") return std::nullopt;
    std::string base = options.env("AWS_EC2_METADATA_SERVICE_ENDPOINT").value_or("");
    // Trailing slashes are cut next, because the paths added below start with one.
    if (base.empty()) base = "http://169.254.169.254";
    while (!base.empty() && base.back() == '/') base.pop_back();
    auto http = options.http();

    HttpRequest token_request;
    token_request.method = "PUT";
    token_request.url = base + "/latest/api/token";
    token_request.headers = {"X-aws-ec2-metadata-token-ttl-seconds: 21600"};
    token_request.timeout = std::chrono::seconds(1);
    // Stays empty when the service refuses the token request with 403, 404 or 405. The later
    // requests then go out without a token, in the older style, unless that style is disabled.
    std::vector<std::string> token_header;
    try {
      const HttpResponse token = http->send(token_request);
      if (token.status == 200) {
        token_header.push_back("X-aws-ec2-metadata-token: " + token.body);
      } else if (token.status == 403 || token.status == 404 || token.status == 405) {
        if (options.env("AWS_EC2_METADATA_V1_DISABLED").value_or("") == "true") return std::nullopt;
      } else {
        return std::nullopt;
      }
    } catch (const HttpTransportError&) {
      return std::nullopt;  // no instance metadata service here
    }

    HttpRequest role_request;
    role_request.url = base + "/latest/meta-data/iam/security-credentials/";
    role_request.headers = token_header;
    role_request.timeout = std::chrono::seconds(1);
    const HttpResponse role = http->send(role_request);
    // A machine without a role attached is not an error; it has no credentials to offer.
    if (role.status != 200 || trim(role.body).empty()) return std::nullopt;
    // The copy brings along the token header and the timeout. The address ends in a slash, so the
    // role name can be appended directly.
    HttpRequest credentials_request = role_request;
    credentials_request.url += trim(role.body);
    const HttpResponse credentials = http->send(credentials_request);
    if (credentials.status != 200) {
      throw CredentialsError(
          fmt::format("the instance metadata service answered {}", credentials.status));
    }
    return from_json(credentials.body, "Token", "instance metadata role " + trim(role.body));
  }
};

// The order is the precedence of the sources. CredentialChain keeps an index into this list and
// builds the list anew for each resolve(), so the order must not vary between calls.
std::vector<std::unique_ptr<Source>> make_sources() {
  std::vector<std::unique_ptr<Source>> sources;
  sources.push_back(std::make_unique<EnvironmentSource>());
  sources.push_back(std::make_unique<SharedFilesSource>());
  sources.push_back(std::make_unique<WebIdentitySource>());
  sources.push_back(std::make_unique<ContainerSource>());
  sources.push_back(std::make_unique<InstanceMetadataSource>());
  return sources;
}

}  // namespace

// Reads the variable at each lookup, not when the function is made. A variable set to nothing
// gives an empty string, so callers that want a value test for both cases.
EnvLookup process_environment() {
  return [](const std::string& name) -> std::optional<std::string> {
    const char* value = std::getenv(name.c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  };
}

// Gives seconds since the epoch, or nothing for text it cannot read. For 2026-12-15T16:00:00Z the
// six numbers end at position 19, which %n stores without adding to the count of 6, and "Z" is
// left for the zone check.
std::optional<double> parse_iso8601(const std::string& text) {
  std::tm parts{};
  int fraction_end = 0;
  if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%n", &parts.tm_year, &parts.tm_mon,
                  &parts.tm_mday, &parts.tm_hour, &parts.tm_min, &parts.tm_sec,
                  &fraction_end) != 6) {
    return std::nullopt;
  }
  // std::tm counts years from 1900 and months from 0, so 2026-12 becomes 126 and 11. timegm()
  // reads the parts as UTC, where mktime() would apply the local time zone.
  parts.tm_year -= 1900;
  parts.tm_mon -= 1;
  double seconds = static_cast<double>(timegm(&parts));
  std::string rest = text.substr(static_cast<std::size_t>(fraction_end));
  // The scan starts behind the dot: ".250Z" gives 4 characters, read as "0.250", and leaves "Z".
  if (!rest.empty() && rest[0] == '.') {
    std::size_t digits = 1;
    while (digits < rest.size() && std::isdigit(static_cast<unsigned char>(rest[digits]))) ++digits;
    seconds += std::strtod(("0" + rest.substr(0, digits)).c_str(), nullptr);
    rest = rest.substr(digits);
  }
  // A time without any zone is taken as UTC.
  if (rest == "Z" || rest == "+00:00" || rest.empty()) return seconds;
  int hours = 0, minutes = 0;
  char sign = 0;
  if (std::sscanf(rest.c_str(), "%c%2d:%2d", &sign, &hours, &minutes) == 3 &&
      (sign == '+' || sign == '-')) {
    // A zone ahead of UTC shows a later clock time, so its offset is taken off: 16:00:00+02:00 is
    // 14:00:00 UTC, 7200 seconds less. An offset without a colon, such as +0200, is refused.
    const double offset = hours * 3600.0 + minutes * 60.0;
    return sign == '+' ? seconds - offset : seconds + offset;
  }
  return std::nullopt;
}

CredentialChain::CredentialChain(CredentialSourceOptions options) : options_(std::move(options)) {}

// Once a source has delivered, only that one is asked again, even if it now gives nothing. A
// source that throws during the first walk leaves the index at -1, so the next call starts from
// the top.
std::optional<AwsCredentials> CredentialChain::resolve() {
  auto sources = make_sources();
  if (source_index_ >= 0) return sources[static_cast<std::size_t>(source_index_)]->fetch(options_);
  for (std::size_t i = 0; i < sources.size(); ++i) {
    if (auto credentials = sources[i]->fetch(options_)) {
      source_index_ = static_cast<int>(i);
      return credentials;
    }
  }
  return std::nullopt;
}

// With 1000 seconds left the cached credentials are returned; with 900 a fetch is tried. If it
// fails, the cached ones serve until they expire, and each call in that time tries the fetch
// again.
AwsCredentials CredentialChain::credentials() {
  if (cached_ &&
      (!cached_->expiration || *cached_->expiration - options_.clock() > kRefreshMargin)) {
    return *cached_;
  }
  std::optional<AwsCredentials> fresh;
  try {
    fresh = resolve();
  } catch (const std::exception& error) {
    // Credentials that are due for renewal but not yet expired still serve.
    if (cached_ && *cached_->expiration > options_.clock()) return *cached_;
    // Errors of this type pass unchanged; others, such as transport errors, are wrapped so that
    // callers have one type to catch.
    if (dynamic_cast<const CredentialsError*>(&error) != nullptr) throw;
    throw CredentialsError(std::string("cannot fetch AWS credentials: ") + error.what());
  }
  // Reading the expiration is sound here: cached credentials without one were already returned at
  // the top.
  if (!fresh && cached_ && *cached_->expiration > options_.clock()) return *cached_;
  if (!fresh) {
    throw CredentialsError(
        "no AWS credentials found (tried the environment, the shared credentials and config "
        "files, web identity, container credentials and the instance metadata service)");
  }
  cached_ = std::move(fresh);
  return *cached_;
}

}  // namespace kelpwarden
