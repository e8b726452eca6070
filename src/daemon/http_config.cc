/*
 * Reads the http section of the daemon configuration into HttpSettings and judges whether the
 * resulting endpoint is open to other hosts. http_settings checks the listen address, the TLS
 * files and then the users, and throws at the first fault, so settings it returns have passed each
 * check. http_exposure_warning parses the section afresh and looks at the result, leaving the
 * listen host to is_loopback_host. No state is kept between calls.
 */
#include "daemon/http_config.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>

#include "daemon/daemon_config.h"
#include "http/password_hash.h"

namespace kelpwarden {
namespace {

// An absent key gives an empty string and a present but empty one is refused, so callers may read
// empty as not configured.
std::string file_key(const nlohmann::json& section, const char* key) {
  const auto value = section.find(key);
  if (value == section.end()) return {};
  if (!value->is_string() || value->get<std::string>().empty()) {
    throw StartupError(fmt::format("The key {} of the section http must be a file name", key));
  }
  return value->get<std::string>();
}

}  // namespace

std::optional<HttpSettings> http_settings(const nlohmann::json& daemon_config) {
  const std::optional<ListenAddress> listen = http_listen_address(daemon_config);
  if (!listen) return std::nullopt;
  const nlohmann::json& section = daemon_config.at("http");
  HttpSettings settings;
  settings.listen = *listen;
  settings.tls_cert_file = file_key(section, "tls_cert_file");
  settings.tls_key_file = file_key(section, "tls_key_file");
  settings.client_ca_file = file_key(section, "client_ca_file");
  // The two flags differ when exactly one file is named: a certificate without a key compares
  // false with true and throws.
  if (settings.tls_cert_file.empty() != settings.tls_key_file.empty()) {
    throw StartupError(
        "The section http needs both tls_cert_file and tls_key_file for TLS, or neither");
  }
  if (!settings.client_ca_file.empty() && settings.tls_cert_file.empty()) {
    throw StartupError(
        "The key client_ca_file of the section http needs TLS: tls_cert_file and tls_key_file");
  }
  const auto users = section.find("basic_auth_users");
  if (users != section.end()) {
    if (!users->is_object()) {
      throw StartupError(
          "The key basic_auth_users of the section http must be an object of user names to "
          "bcrypt hashes");
    }
    for (const auto& [user, hash] : users->items()) {
      // Basic authentication joins name and password with a colon, so a name that holds one could
      // not be told apart from its password.
      if (user.empty() || user.find(':') != std::string::npos) {
        throw StartupError(fmt::format(
            "The user name \"{}\" in basic_auth_users of the section http must be non-empty and "
            "without ':'",
            user));
      }
      if (!hash.is_string()) {
        throw StartupError(fmt::format(
            "The hash of the user {} in basic_auth_users of the section http must be text", user));
      }
      // The hash itself is never repeated: it is as good as a password to an offline attack.
      if (const auto problem = bcrypt_hash_problem(hash.get<std::string>())) {
        throw StartupError(fmt::format(
            "The hash of the user {} in basic_auth_users of the section http {}", user, *problem));
      }
      settings.basic_auth_users[user] = hash.get<std::string>();
    }
  }
  return settings;
}

bool is_loopback_host(const std::string& host) {
  in_addr ipv4{};
  // Only numeric addresses parse, so a name such as localhost fails both attempts and counts as
  // not loopback.
  if (::inet_pton(AF_INET, host.c_str(), &ipv4) == 1) {
    return (ntohl(ipv4.s_addr) >> 24) == 127;
  }
  in6_addr ipv6{};
  if (::inet_pton(AF_INET6, host.c_str(), &ipv6) == 1) {
    return IN6_IS_ADDR_LOOPBACK(&ipv6) || (IN6_IS_ADDR_V4MAPPED(&ipv6) && ipv6.s6_addr[12] == 127);
  }
  return false;
}

std::optional<std::string> http_exposure_warning(const nlohmann::json& daemon_config) {
  std::optional<HttpSettings> settings;
  try {
    settings = http_settings(daemon_config);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (!settings || is_loopback_host(settings->listen.host) || settings->tls() ||
      !settings->basic_auth_users.empty()) {
    return std::nullopt;
  }
  return fmt::format(
      "The HTTP endpoint listens on {}, which other hosts can reach, with neither TLS nor basic "
      "authentication: anyone who reaches it reads host names, alert texts and silences "
      "(http.tls_cert_file and http.tls_key_file, or http.basic_auth_users, or a loopback "
      "address such as 127.0.0.1:9464)",
      settings->listen.text());
}

}  // namespace kelpwarden
