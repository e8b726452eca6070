#pragma once

#include <optional>
#include <string>

namespace kelpwarden {

// TLS towards a Redis server: verification is always on, against `ca_file` when given (else the
// system trust store) and the host name (`server_name` when given).
struct RedisTlsSettings {
  std::optional<std::string> ca_file;
  std::optional<std::string> cert;  // client certificate, with `key`
  std::optional<std::string> key;
  std::optional<std::string> server_name;
};

// How a thread opens its own Redis store: the server, the login, TLS and the key prefix. Values are
// JSON. `password` holds the secret itself (read from `password_file` at start-up); it is never
// shown. `section` names the store in errors.
struct StoreSettings {
  std::string host;
  std::string prefix;
  int port = 6379;
  std::optional<std::string> username = std::nullopt;
  std::optional<std::string> password = std::nullopt;
  std::optional<RedisTlsSettings> tls = std::nullopt;
  std::string section = {};
  int database = 0;  // the logical database (SELECT); only 0 on a Redis Cluster
};

}  // namespace kelpwarden
