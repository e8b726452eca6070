#pragma once

#include <nlohmann/json.hpp>

#include <functional>
#include <optional>
#include <string>

namespace kelpwarden {

// The connection of a `postgresql` source, as libpq takes it. What is absent is left to libpq
// (and so to its PG* environment variables and defaults: sslmode "prefer").
struct PostgresqlSettings {
  std::string host;  // a name, an address, or a folder holding the server's Unix socket
  int port = 5432;
  std::string dbname;
  std::string user;
  std::optional<std::string> password;     // read from password_file
  std::optional<std::string> sslmode;      // one of libpq's six modes
  std::optional<std::string> sslrootcert;  // the CAs trusted for verify-ca and verify-full
};

// The keys of a `postgresql` entry, `type` among them.
const std::vector<std::string>& postgresql_keys();

// Reads the entry of the source `name` (its type already judged), telling `problem` each mistake:
// a missing or malformed key, an sslmode libpq does not have, a port out of range, a secret or
// CA file that cannot be read. Each text names the source, never a secret.
PostgresqlSettings read_postgresql_settings(const nlohmann::json& entry, const std::string& name,
                                            const std::function<void(std::string)>& problem);

}  // namespace kelpwarden
