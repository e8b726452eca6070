#include "daemon/daemon_config.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "core/int_text.h"

namespace kelpwarden {
namespace {

struct Override {
  const char* variable;
  const char* section;
  const char* key;
  bool integer;
};

constexpr std::array<Override, 13> kOverrides{{
    {"VELMORA_ALERTING_HOST", "alerting", "host", false},
    {"VELMORA_ALERTING_SSL_CERT", "alerting", "ssl_cert", false},
    {"VELMORA_ALERTING_SSL_KEY", "alerting", "ssl_key", false},
    {"VELMORA_CHECK_STORE_HOST", "check_store", "host", false},
    {"VELMORA_CHECK_STORE_PREFIX", "check_store", "prefix", false},
    {"VELMORA_STATE_STORE_HOST", "state_store", "host", false},
    {"VELMORA_STATE_STORE_PREFIX", "state_store", "prefix", false},
    {"VELMORA_METRICS_HOST", "metrics", "host", false},
    {"VELMORA_METRICS_PORT", "metrics", "port", true},
    {"VELMORA_METRICS_DBNAME", "metrics", "dbname", false},
    {"VELMORA_METRICS_URI", "metrics", "write_uri", false},
    {"VELMORA_SVC_TS_REGION", "timestream", "region", false},
    {"VELMORA_SVC_TS_WORK_THREADS", "tuning", "worker_threads", true},
}};

}  // namespace

nlohmann::json read_config_file(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    throw StartupError(
        fmt::format("Cannot open the configuration file {}: {}", path, std::strerror(errno)));
  }
  std::ostringstream text;
  text << file.rdbuf();
  if (file.bad()) {
    throw StartupError(fmt::format("Cannot read the configuration file {}", path));
  }
  nlohmann::json parsed;
  try {
    parsed = nlohmann::json::parse(text.str());
  } catch (const nlohmann::json::exception& error) {
    throw StartupError(
        fmt::format("The configuration file {} is not valid JSON: {}", path, error.what()));
  }
  if (!parsed.is_object()) {
    throw StartupError(fmt::format("The configuration file {} does not hold a JSON object", path));
  }
  return parsed;
}

void apply_environment_overrides(nlohmann::json& daemon_config, const EnvironmentLookup& getenv) {
  for (const Override& entry : kOverrides) {
    const char* value = getenv(entry.variable);
    if (value == nullptr || *value == '\0') continue;
    const auto section = daemon_config.find(entry.section);
    if (section == daemon_config.end()) {
      throw StartupError(fmt::format("{} is set, but the configuration has no section {}",
                                     entry.variable, entry.section));
    }
    if (!section->is_object()) {
      throw StartupError(fmt::format("{} is set, but the section {} is not a JSON object",
                                     entry.variable, entry.section));
    }
    if (entry.integer) {
      const auto number = parse_int_text(value);
      if (!number) {
        throw StartupError(fmt::format("{} is not an integer: '{}'", entry.variable, value));
      }
      (*section)[entry.key] = *number;
    } else {
      (*section)[entry.key] = value;
    }
  }
}

StoreSettings store_settings(const nlohmann::json& daemon_config, const std::string& section_name) {
  const auto section = daemon_config.find(section_name);
  if (section == daemon_config.end()) {
    throw StartupError(fmt::format("The configuration has no section {}", section_name));
  }
  if (!section->is_object()) {
    throw StartupError(fmt::format("The section {} is not a JSON object", section_name));
  }
  auto text_key = [&](const char* key) {
    const auto value = section->find(key);
    if (value == section->end()) {
      throw StartupError(fmt::format("The section {} has no key {}", section_name, key));
    }
    if (!value->is_string()) {
      throw StartupError(
          fmt::format("The key {} of the section {} must be text", key, section_name));
    }
    return value->get<std::string>();
  };
  StoreSettings settings;
  settings.host = text_key("host");
  settings.prefix = text_key("prefix");
  return settings;
}

int worker_count(const nlohmann::json& daemon_config, int default_count) {
  const auto tuning = daemon_config.find("tuning");
  if (tuning == daemon_config.end()) return default_count;
  if (!tuning->is_object()) throw StartupError("The section tuning is not a JSON object");
  const auto configured = tuning->find("worker_threads");
  if (configured == tuning->end()) return default_count;
  if (!configured->is_number_integer()) {
    throw StartupError(
        fmt::format("The key worker_threads of the section tuning must be an integer, not {}",
                    configured->dump()));
  }
  if (configured->is_number_unsigned()) {
    return static_cast<int>(
        std::min<std::uint64_t>(configured->get<std::uint64_t>(), MAX_WORKER_THREADS));
  }
  const std::int64_t value = configured->get<std::int64_t>();
  if (value > MAX_WORKER_THREADS) return MAX_WORKER_THREADS;
  return static_cast<int>(std::max<std::int64_t>(value, std::numeric_limits<int>::min()));
}

}  // namespace kelpwarden
