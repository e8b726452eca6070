#pragma once

#include <nlohmann/json.hpp>

#include <functional>
#include <stdexcept>
#include <string>

#include "core/config.h"

namespace kelpwarden {

// A reason why the daemon cannot start; what() is the message shown to the operator.
class StartupError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Reads the configuration file: one JSON text whose top-level value is an object.
nlohmann::json read_config_file(const std::string& path);

using EnvironmentLookup = std::function<const char*(const char* name)>;

// Lays the VELMORA_* variables over the configuration, in their fixed order. A variable that is
// unset or empty changes nothing; a set variable needs its section in the file; integer variables
// must hold integer text.
void apply_environment_overrides(nlohmann::json& daemon_config, const EnvironmentLookup& getenv);

// The settings of the check_store or state_store section; both keys are required text.
StoreSettings store_settings(const nlohmann::json& daemon_config, const std::string& section);

// The number of worker threads: tuning.worker_threads when given (at most 50, no lower bound),
// else `default_count`.
int worker_count(const nlohmann::json& daemon_config, int default_count);

}  // namespace kelpwarden
