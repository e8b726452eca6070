#pragma once

#include <nlohmann/json.hpp>

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "sources/postgresql_settings.h"

namespace kelpwarden {

// The connection of an `influxql` source: the server's /query endpoint answers InfluxQL.
struct InfluxqlSettings {
  std::string url;  // http or https, the server's base (the path /query is added)
  std::string database;
  std::optional<std::string> retention_policy;
  std::optional<std::string> username;  // with password
  std::optional<std::string> password;  // read from password_file
  std::optional<std::string> token;     // read from token_file
  std::optional<std::string> ca_file;   // the only CAs trusted for https when given
};

// The connection of a `prometheus` source: a server of the Prometheus HTTP API.
struct PrometheusSettings {
  std::string url;  // http or https, the server's base (the path /api/v1/query is added)
  std::optional<std::string> bearer_token;  // read from bearer_token_file
  std::optional<std::string> username;      // with password
  std::optional<std::string> password;      // read from password_file
  std::optional<std::string> ca_file;
  std::vector<std::pair<std::string, std::string>> headers;  // sent with every request
};

// One entry of the `sources` section: its name, its type and that type's connection.
struct SourceSettings {
  std::string name;
  std::string type;
  InfluxqlSettings influxql;      // for type "influxql"
  PrometheusSettings prometheus;  // for type "prometheus"
  PostgresqlSettings postgresql;  // for type "postgresql"
};

// The source types there are, by name.
const std::vector<std::string>& source_types();

// Every problem of the `sources` section (none without one): a section that is no object, an
// entry that is no object, a missing or unknown type, a key that does not belong to the type, a
// missing or malformed connection key and a secret file that cannot be read, each with the name
// it most resembles. Each text is a sentence naming the source, never a secret.
std::vector<std::string> source_problems(const nlohmann::json& daemon_config);

// The sources of the configuration by name; throws StartupError with the first problem.
std::map<std::string, SourceSettings> source_settings(const nlohmann::json& daemon_config);

// The one source `name`; throws StartupError when there is none of that name (with the name it
// most resembles) or it has a problem.
SourceSettings source_setting(const nlohmann::json& daemon_config, const std::string& name);

// The names of the sources the configuration declares (whether or not they are usable).
std::vector<std::string> source_names(const nlohmann::json& daemon_config);

}  // namespace kelpwarden
