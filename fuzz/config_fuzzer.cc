// The configuration loader: any JSON text with any values of the VELMORA_* variables. Start-up
// either goes on or stops with StartupError; nothing else may escape.
#include <map>
#include <nlohmann/json.hpp>

#include "daemon/daemon_config.h"
#include "fuzz_input.h"

// The first zero-delimited part of the input becomes the configuration and the later parts become
// environment variables by position. The override step and then the settings readers all work on
// that one object. An exception other than StartupError from them leaves the function uncaught,
// which ends the run as a crash.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const kelpwarden::fuzz::FuzzInput input(data, size);
  nlohmann::json config;
  try {
    config = nlohmann::json::parse(input.part(0));
  } catch (const nlohmann::json::exception&) {
    return 0;
  }
  static const char* const kVariables[] = {
      "VELMORA_ALERTING_HOST",      "VELMORA_ALERTING_SSL_CERT",  "VELMORA_ALERTING_SSL_KEY",
      "VELMORA_CHECK_STORE_HOST",   "VELMORA_CHECK_STORE_PREFIX", "VELMORA_STATE_STORE_HOST",
      "VELMORA_STATE_STORE_PREFIX", "VELMORA_METRICS_HOST",       "VELMORA_METRICS_PORT",
      "VELMORA_METRICS_DBNAME",     "VELMORA_METRICS_URI",        "VELMORA_SVC_TS_REGION",
      "VELMORA_SVC_TS_WORK_THREADS"};
  std::map<std::string, std::string> environment;
  // Part i sets variable i - 1: parts "{}", "a", "" and "b" give the first three variables "a",
  // empty and "b", and leave the rest unset.
  for (std::size_t i = 1; i < input.size() && i <= std::size(kVariables); ++i) {
    environment[kVariables[i - 1]] = input.part(i);
  }
  try {
    if (!config.is_object()) return 0;  // read_config_file refuses it before this point
    kelpwarden::apply_environment_overrides(config, [&](const char* name) -> const char* {
      const auto found = environment.find(name);
      // Null stands for unset, distinct from an empty text; the pointers stay valid because the
      // map no longer changes.
      return found == environment.end() ? nullptr : found->second.c_str();
    });
    kelpwarden::store_settings(config, "check_store");
    kelpwarden::store_settings(config, "state_store");
    kelpwarden::worker_count(config, 2);
    kelpwarden::tuning_settings(config);
    kelpwarden::alerting_settings(config);
  } catch (const kelpwarden::StartupError&) {
  }
  return 0;
}
