#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/config.h"
#include "core/logging.h"
#include "http/http_endpoint.h"

namespace kelpwarden {

// A reason why the daemon cannot start; what() is the message shown to the operator.
class StartupError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Reads the configuration file: one JSON text whose top-level value is an object.
nlohmann::json read_config_file(const std::string& path);

using EnvironmentLookup = std::function<const char*(const char* name)>;

// A key of the configuration whose value came from a variable.
struct EnvironmentOverride {
  std::string variable;
  std::string section;
  std::string key;
};

// Lays the VELMORA_* variables over the configuration, in their fixed order, and says which keys
// they set. A variable that is unset or empty changes nothing; a set variable needs its section in
// the file; integer variables must hold integer text.
std::vector<EnvironmentOverride> apply_environment_overrides(nlohmann::json& daemon_config,
                                                             const EnvironmentLookup& getenv);

// A message about the configuration with the variable named wherever it speaks of a key that a
// variable set: "The key port of the section metrics ... (set by VELMORA_METRICS_PORT)".
std::string with_sources(std::string message, const std::vector<EnvironmentOverride>& overrides);

// The settings of the check_store or state_store section: host and prefix (required text), port
// (1..65535), username and password or password_file (read now), tls (true or false) with
// tls_ca_file, tls_cert and tls_key (both or neither) and tls_server_name. Throws StartupError;
// its text never holds a secret.
StoreSettings store_settings(const nlohmann::json& daemon_config, const std::string& section);

// A secret kept in a file: its text without the trailing line end. Throws StartupError naming the
// file and its key (never its content) when it cannot be read or is empty.
std::string read_secret_file(const std::string& path, const std::string& section_name,
                             const std::string& key = "password_file");

// For the readers of sections: a key's value or null; a number or an integer within bounds, else a
// StartupError naming the key and the section.
const nlohmann::json* optional_key(const nlohmann::json& section, const char* key);
double number_in_range(const nlohmann::json& value, const char* section, const char* key,
                       double low, double high);
std::int64_t integer_in_range(const nlohmann::json& value, const char* section, const char* key,
                              std::int64_t low, std::int64_t high);

// The `alerting` section: where alerts go and how undeliverable ones are held.
struct AlertingSettings {
  std::string host;
  std::string ssl_cert;
  std::string ssl_key;
  std::size_t outbox_limit = 10'000;             // held events beyond it: the oldest dropped
  std::chrono::milliseconds drain_time{10'000};  // sending on at shutdown, at most this long
};

// Nothing when the configuration has no `alerting` section. Throws StartupError for a section
// without text keys host, ssl_cert and ssl_key, or with an outbox_limit that is not a positive
// integer or a drain_secs that is not a number from 0 to 3600.
std::optional<AlertingSettings> alerting_settings(const nlohmann::json& daemon_config);

// Optional keys of the `tuning` section beyond worker_threads.
struct TuningSettings {
  double cycle_secs = CHECK_INTERVAL_DEFAULT;  // the scheduler's cycle; at least 1
  int failed_query_cycles = 3;      // a rule's query failing this many cycles running is alerted
  double query_deadline_secs = 50;  // one query's wait for the service, retries included
  double max_response_mb = 64;      // a larger answer of the service is refused
  bool close_on_expiry = false;     // every rule's announced problems get their end at expiry
};

// The log's line format from the optional section `logging`, key `format`: "text" (the default)
// or "json". Throws StartupError for another value.
LogFormat log_format(const nlohmann::json& daemon_config);

// Throws StartupError for values of the wrong kind or out of range.
TuningSettings tuning_settings(const nlohmann::json& daemon_config);

// The `listen` address of the optional `http` section ("127.0.0.1:9464", "[::1]:9464", ":9464");
// nothing without the section. Throws StartupError naming the key.
std::optional<ListenAddress> http_listen_address(const nlohmann::json& daemon_config);

// The number of worker threads: tuning.worker_threads when given (at most 50), else
// `default_count`. A value of 0 or below is returned as given: no worker is started (the
// configuration check warns that no rule will run). Throws StartupError for a value that is not an
// integer.
std::int64_t worker_count(const nlohmann::json& daemon_config, int default_count);

}  // namespace kelpwarden
