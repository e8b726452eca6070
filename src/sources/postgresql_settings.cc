/*
 * Turns the JSON entry of one PostgreSQL source into a PostgresqlSettings and tells each mistake
 * to a callback. The keys are looked up one after another, so when the callback returns, one bad
 * key does not hide the next; when it throws, reading ends there. A key that is absent or of the
 * wrong kind leaves its field at the default, so the result is fit for connecting only if no
 * problem was told.
 */
#include "sources/postgresql_settings.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>

#include "daemon/daemon_config.h"

namespace kelpwarden {
namespace {

const std::vector<std::string> kSslModes{"disable", "allow",     "prefer",
                                         "require", "verify-ca", "verify-full"};

// An empty result stands for both an absent and a malformed key; only `problem` tells them apart.
// Empty text counts as malformed, so a returned value has at least one character.
std::optional<std::string> text_key(const nlohmann::json& entry, const std::string& name,
                                    const char* key, bool required,
                                    const std::function<void(std::string)>& problem) {
  const auto value = entry.find(key);
  if (value == entry.end()) {
    if (required) problem(fmt::format("The source {} has no key {}", name, key));
    return std::nullopt;
  }
  if (!value->is_string() || value->get<std::string>().empty()) {
    problem(
        fmt::format("The key {} of the source {} must be text, not {}", key, name, value->dump()));
    return std::nullopt;
  }
  return value->get<std::string>();
}

}  // namespace

const std::vector<std::string>& postgresql_keys() {
  static const std::vector<std::string> keys{"type", "host",          "port",    "dbname",
                                             "user", "password_file", "sslmode", "sslrootcert"};
  return keys;
}

PostgresqlSettings read_postgresql_settings(const nlohmann::json& entry, const std::string& name,
                                            const std::function<void(std::string)>& problem) {
  PostgresqlSettings settings;
  if (auto host = text_key(entry, name, "host", true, problem)) settings.host = std::move(*host);
  if (const auto port = entry.find("port"); port != entry.end()) {
    // The integer check comes first because reading text as a number would throw. 5432.0 is a
    // float to the JSON library and is refused, as are 0 and 65536.
    if (port->is_number_integer() && port->get<long long>() >= 1 &&
        port->get<long long>() <= 65535) {
      settings.port = port->get<int>();
    } else {
      problem(fmt::format("The port of the source {} must be a number from 1 to 65535, not {}",
                          name, port->dump()));
    }
  }
  if (auto dbname = text_key(entry, name, "dbname", true, problem)) {
    settings.dbname = std::move(*dbname);
  }
  if (auto user = text_key(entry, name, "user", true, problem)) settings.user = std::move(*user);
  if (const auto path = text_key(entry, name, "password_file", false, problem)) {
    try {
      // A StartupError becomes one more problem, so the TLS keys below are still judged.
      settings.password = read_secret_file(*path, "sources." + name, "password_file");
    } catch (const StartupError& error) {
      problem(error.what());
    }
  }
  settings.sslmode = text_key(entry, name, "sslmode", false, problem);
  if (settings.sslmode &&
      std::find(kSslModes.begin(), kSslModes.end(), *settings.sslmode) == kSslModes.end()) {
    problem(fmt::format("The sslmode of the source {} is {}, not one of {}", name,
                        *settings.sslmode, fmt::join(kSslModes, ", ")));
  }
  settings.sslrootcert = text_key(entry, name, "sslrootcert", false, problem);
  // Being able to open the file is the whole test; its content is not looked at here.
  if (settings.sslrootcert && !std::ifstream(*settings.sslrootcert)) {
    problem(fmt::format("Cannot read the sslrootcert {} of the source {}: {}",
                        *settings.sslrootcert, name, std::strerror(errno)));
  }
  return settings;
}

}  // namespace kelpwarden
