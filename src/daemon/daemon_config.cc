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
      // Beyond 64 bits is still an integer, only a large one: it meets the key's own limits.
      const auto number = parse_int_text_saturating(value);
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

namespace {

const nlohmann::json* optional_key(const nlohmann::json& section, const char* key) {
  const auto value = section.find(key);
  return value == section.end() ? nullptr : &*value;
}

double number_in_range(const nlohmann::json& value, const char* section, const char* key,
                       double low, double high) {
  if (!value.is_number() || !(value.get<double>() >= low && value.get<double>() <= high)) {
    throw StartupError(
        fmt::format("The key {} of the section {} must be a number from {} to {}, not {}", key,
                    section, low, high, value.dump()));
  }
  return value.get<double>();
}

std::int64_t integer_in_range(const nlohmann::json& value, const char* section, const char* key,
                              std::int64_t low, std::int64_t high) {
  const bool fits = value.is_number_unsigned()
                        ? value.get<std::uint64_t>() <= static_cast<std::uint64_t>(high)
                        : value.is_number_integer() && value.get<std::int64_t>() <= high;
  if (!fits || value.get<std::int64_t>() < low) {
    throw StartupError(
        fmt::format("The key {} of the section {} must be an integer from {} to {}, not {}", key,
                    section, low, high, value.dump()));
  }
  return value.get<std::int64_t>();
}

}  // namespace

std::optional<AlertingSettings> alerting_settings(const nlohmann::json& daemon_config) {
  const auto section = daemon_config.find("alerting");
  if (section == daemon_config.end()) return std::nullopt;
  if (!section->is_object()) throw StartupError("The section alerting is not a JSON object");
  auto text_key = [&](const char* key) {
    const nlohmann::json* value = optional_key(*section, key);
    if (value == nullptr)
      throw StartupError(fmt::format("The section alerting has no key {}", key));
    if (!value->is_string()) {
      throw StartupError(fmt::format("The key {} of the section alerting must be text", key));
    }
    return value->get<std::string>();
  };
  AlertingSettings settings;
  settings.host = text_key("host");
  settings.ssl_cert = text_key("ssl_cert");
  settings.ssl_key = text_key("ssl_key");
  if (const nlohmann::json* limit = optional_key(*section, "outbox_limit")) {
    settings.outbox_limit = static_cast<std::size_t>(
        integer_in_range(*limit, "alerting", "outbox_limit", 1, 100'000'000));
  }
  if (const nlohmann::json* drain = optional_key(*section, "drain_secs")) {
    settings.drain_time = std::chrono::milliseconds(
        static_cast<long long>(number_in_range(*drain, "alerting", "drain_secs", 0, 3600) * 1000));
  }
  return settings;
}

TuningSettings tuning_settings(const nlohmann::json& daemon_config) {
  TuningSettings settings;
  const auto tuning = daemon_config.find("tuning");
  if (tuning == daemon_config.end()) return settings;
  if (!tuning->is_object()) throw StartupError("The section tuning is not a JSON object");
  if (const nlohmann::json* cycle = optional_key(*tuning, "cycle_secs")) {
    settings.cycle_secs = number_in_range(*cycle, "tuning", "cycle_secs", 1, 86'400);
  }
  if (const nlohmann::json* deadline = optional_key(*tuning, "query_deadline_secs")) {
    settings.query_deadline_secs =
        number_in_range(*deadline, "tuning", "query_deadline_secs", 1, 3600);
  }
  if (const nlohmann::json* cycles = optional_key(*tuning, "failed_query_cycles")) {
    settings.failed_query_cycles =
        static_cast<int>(integer_in_range(*cycles, "tuning", "failed_query_cycles", 1, 1'000'000));
  }
  return settings;
}

std::int64_t worker_count(const nlohmann::json& daemon_config, int default_count) {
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
    return static_cast<std::int64_t>(
        std::min<std::uint64_t>(configured->get<std::uint64_t>(), MAX_WORKER_THREADS));
  }
  return std::min<std::int64_t>(configured->get<std::int64_t>(), MAX_WORKER_THREADS);
}

}  // namespace kelpwarden
