/*
 * Turns the daemon's JSON configuration into typed, range-checked settings. read_config_file
 * yields the parsed object, apply_environment_overrides writes variables into that same object,
 * and the section readers then take their values from it, so overrides count only for readers that
 * run after them. Bad content is thrown as StartupError at the first problem found. Messages that
 * name a key and its section share a fixed wording, which with_sources searches for to add the
 * variable's name. Nothing is kept between calls, and a missing optional key leaves the default of
 * its settings struct.
 */
#include "daemon/daemon_config.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "core/int_text.h"
#include "core/json_text.h"
#include "core/text_codec.h"

namespace kelpwarden {
namespace {

// The JSON type that a variable's text becomes. The section readers check JSON types, so a port
// stored as the text "6379" would be refused by integer_in_range.
enum class Kind { text, integer, boolean };

// One row of the table: the variable, and the section and key it writes. Rows are applied from top
// to bottom, so when two variables are bad, the earlier row is the one reported.
struct Override {
  const char* variable;
  const char* section;
  const char* key;
  Kind kind;
};

// The thirteen of old first, in their order, then those of the connection keys.
constexpr std::array<Override, 33> kOverrides{{
    {"VELMORA_ALERTING_HOST", "alerting", "host", Kind::text},
    {"VELMORA_ALERTING_SSL_CERT", "alerting", "ssl_cert", Kind::text},
    {"VELMORA_ALERTING_SSL_KEY", "alerting", "ssl_key", Kind::text},
    {"VELMORA_CHECK_STORE_HOST", "check_store", "host", Kind::text},
    {"VELMORA_CHECK_STORE_PREFIX", "check_store", "prefix", Kind::text},
    {"VELMORA_STATE_STORE_HOST", "state_store", "host", Kind::text},
    {"VELMORA_STATE_STORE_PREFIX", "state_store", "prefix", Kind::text},
    {"VELMORA_METRICS_HOST", "metrics", "host", Kind::text},
    {"VELMORA_METRICS_PORT", "metrics", "port", Kind::integer},
    {"VELMORA_METRICS_DBNAME", "metrics", "dbname", Kind::text},
    {"VELMORA_METRICS_URI", "metrics", "write_uri", Kind::text},
    {"VELMORA_SVC_TS_REGION", "timestream", "region", Kind::text},
    {"VELMORA_SVC_TS_WORK_THREADS", "tuning", "worker_threads", Kind::integer},
    {"VELMORA_CHECK_STORE_PORT", "check_store", "port", Kind::integer},
    {"VELMORA_CHECK_STORE_DATABASE", "check_store", "database", Kind::integer},
    {"VELMORA_CHECK_STORE_USERNAME", "check_store", "username", Kind::text},
    {"VELMORA_CHECK_STORE_PASSWORD", "check_store", "password", Kind::text},
    {"VELMORA_CHECK_STORE_PASSWORD_FILE", "check_store", "password_file", Kind::text},
    {"VELMORA_CHECK_STORE_TLS", "check_store", "tls", Kind::boolean},
    {"VELMORA_CHECK_STORE_TLS_CA_FILE", "check_store", "tls_ca_file", Kind::text},
    {"VELMORA_CHECK_STORE_TLS_CERT", "check_store", "tls_cert", Kind::text},
    {"VELMORA_CHECK_STORE_TLS_KEY", "check_store", "tls_key", Kind::text},
    {"VELMORA_CHECK_STORE_TLS_SERVER_NAME", "check_store", "tls_server_name", Kind::text},
    {"VELMORA_STATE_STORE_PORT", "state_store", "port", Kind::integer},
    {"VELMORA_STATE_STORE_DATABASE", "state_store", "database", Kind::integer},
    {"VELMORA_STATE_STORE_USERNAME", "state_store", "username", Kind::text},
    {"VELMORA_STATE_STORE_PASSWORD", "state_store", "password", Kind::text},
    {"VELMORA_STATE_STORE_PASSWORD_FILE", "state_store", "password_file", Kind::text},
    {"VELMORA_STATE_STORE_TLS", "state_store", "tls", Kind::boolean},
    {"VELMORA_STATE_STORE_TLS_CA_FILE", "state_store", "tls_ca_file", Kind::text},
    {"VELMORA_STATE_STORE_TLS_CERT", "state_store", "tls_cert", Kind::text},
    {"VELMORA_STATE_STORE_TLS_KEY", "state_store", "tls_key", Kind::text},
    {"VELMORA_STATE_STORE_TLS_SERVER_NAME", "state_store", "tls_server_name", Kind::text},
}};

// Nothing means that the text is none of the eight accepted words; the caller turns that into an
// error instead of taking it for false.
std::optional<bool> parse_bool_text(const std::string& given) {
  const std::string text = ascii_lower(given);
  if (text == "true" || text == "1" || text == "yes" || text == "on") return true;
  if (text == "false" || text == "0" || text == "no" || text == "off") return false;
  return std::nullopt;
}

}  // namespace

// Opening, parsing and the shape of the result fail with separate messages, so that the operator
// can tell a wrong path from a wrong content.
nlohmann::json read_config_file(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    throw StartupError(
        fmt::format("Cannot open the configuration file {}: {}", path, std::strerror(errno)));
  }
  std::ostringstream text;
  // An empty file leaves the text empty without an exception here; the parser then refuses the
  // empty input as invalid JSON.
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
  // Valid JSON may still be an array or a number. Finding a key in such a value gives end(), so
  // without this check it would pass for a configuration that has no sections.
  if (!parsed.is_object()) {
    throw StartupError(fmt::format("The configuration file {} does not hold a JSON object", path));
  }
  return parsed;
}

// Changes the configuration in place, row by row. When a later row throws, the rows before it have
// already been written, so the object is not to be used after a StartupError.
std::vector<EnvironmentOverride> apply_environment_overrides(nlohmann::json& daemon_config,
                                                             const EnvironmentLookup& getenv) {
  std::vector<EnvironmentOverride> applied;
  for (const Override& entry : kOverrides) {
    const char* value = getenv(entry.variable);
    // An empty variable counts as unset, so a variable cannot blank out a key that the file sets.
    if (value == nullptr || *value == '\0') continue;
    applied.push_back(EnvironmentOverride{entry.variable, entry.section, entry.key});
    const auto section = daemon_config.find(entry.section);
    // The section is not created on demand because its absence has a meaning: without the section
    // alerting, alerting_settings returns nothing, and VELMORA_ALERTING_HOST alone must not change
    // that.
    if (section == daemon_config.end()) {
      throw StartupError(fmt::format("{} is set, but the configuration has no section {}",
                                     entry.variable, entry.section));
    }
    // The assignment below would turn a null section into an object, and for text or a number
    // would throw the JSON library's own exception instead of a message that names the variable.
    if (!section->is_object()) {
      throw StartupError(fmt::format("{} is set, but the section {} is not a JSON object",
                                     entry.variable, entry.section));
    }
    if (entry.kind == Kind::integer) {
      // Beyond 64 bits is still an integer, only a large one: it meets the key's own limits.
      const auto number = parse_int_text_saturating(value);
      // The value is quoted in the messages for integers and booleans only. Passwords are text
      // rows, so their values do not reach an error text from here.
      if (!number) {
        throw StartupError(fmt::format("{} is not an integer: '{}'", entry.variable, value));
      }
      (*section)[entry.key] = *number;
    } else if (entry.kind == Kind::boolean) {
      // Stored as a JSON boolean because store_settings refuses text for tls: "on" in the variable
      // becomes true in the section.
      const auto flag = parse_bool_text(value);
      if (!flag) {
        throw StartupError(fmt::format("{} is not true or false: '{}'", entry.variable, value));
      }
      (*section)[entry.key] = *flag;
    } else {
      (*section)[entry.key] = value;
    }
  }
  return applied;
}

// Matches on wording, so the error texts of the readers and these phrases must change together.
// For an override of port in check_store, the message "The key port of the section check_store
// must be ..." contains the first phrase and gets " (set by VELMORA_CHECK_STORE_PORT)" at its end.
// A message without a matching phrase is returned as given.
std::string with_sources(std::string message, const std::vector<EnvironmentOverride>& overrides) {
  for (const EnvironmentOverride& source : overrides) {
    for (const std::string& phrase :
         {fmt::format("key {} of the section {}", source.key, source.section),
          fmt::format("the {} of the section {}", source.key, source.section),
          fmt::format("The {} of the section {}", source.key, source.section)}) {
      if (message.find(phrase) != std::string::npos) {
        message += fmt::format(" (set by {})", source.variable);
        // One match is enough; going on could name the same variable twice.
        break;
      }
    }
  }
  return message;
}

// The pointer leads into the section itself, so it holds only while that section exists and is not
// changed. A key that is present with the value null gives a pointer to that null, not a null
// pointer, and so fails the reader's type check instead of counting as absent.
const nlohmann::json* optional_key(const nlohmann::json& section, const char* key) {
  const auto value = section.find(key);
  return value == section.end() ? nullptr : &*value;
}

// Both bounds are allowed values, and integers are accepted as well as fractions. The type is
// tested first because get would throw the library's exception for text. The negated form of the
// comparison also refuses NaN, for which both comparisons are false.
double number_in_range(const nlohmann::json& value, const char* section, const char* key,
                       double low, double high) {
  if (!value.is_number() || !(value.get<double>() >= low && value.get<double>() <= high)) {
    throw StartupError(
        fmt::format("The key {} of the section {} must be a number from {} to {}, not {}", key,
                    section, low, high, value.dump()));
  }
  return value.get<double>();
}

// Both bounds are allowed values; high must not be negative, since it is also compared as an
// unsigned number. A fraction is refused even when it is whole, such as 80.0.
std::int64_t integer_in_range(const nlohmann::json& value, const char* section, const char* key,
                              std::int64_t low, std::int64_t high) {
  // The JSON parser stores numbers of 0 and above as unsigned and negative ones as signed. An
  // unsigned value is compared as such: 18446744073709551615 read as a signed integer would become
  // -1 and pass under any high limit.
  const bool fits = value.is_number_unsigned()
                        ? value.get<std::uint64_t>() <= static_cast<std::uint64_t>(high)
                        : value.is_number_integer() && value.get<std::int64_t>() <= high;
  // The signed read happens only when the value is known to be at most high, so it cannot wrap.
  if (!fits || value.get<std::int64_t>() < low) {
    throw StartupError(
        fmt::format("The key {} of the section {} must be an integer from {} to {}, not {}", key,
                    section, low, high, value.dump()));
  }
  return value.get<std::int64_t>();
}

StoreSettings store_settings(const nlohmann::json& daemon_config, const std::string& section_name) {
  const auto section = daemon_config.find(section_name);
  if (section == daemon_config.end()) {
    throw StartupError(fmt::format("The configuration has no section {}", section_name));
  }
  if (!section->is_object()) {
    throw StartupError(fmt::format("The section {} is not a JSON object", section_name));
  }
  // Tells a missing key from one of the wrong type. The value itself stays out of both messages,
  // since this also reads the password.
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
  // Only absence gives nothing; a key that is present but not text still throws through text_key.
  auto optional_text = [&](const char* key) -> std::optional<std::string> {
    if (section->find(key) == section->end()) return std::nullopt;
    return text_key(key);
  };
  StoreSettings settings;
  settings.section = section_name;
  settings.host = text_key("host");
  settings.prefix = text_key("prefix");
  if (const nlohmann::json* port = optional_key(*section, "port")) {
    settings.port =
        static_cast<int>(integer_in_range(*port, section_name.c_str(), "port", 1, 65535));
  }
  if (const nlohmann::json* database = optional_key(*section, "database")) {
    // The upper bound is the largest 32-bit int, so the cast loses nothing.
    settings.database = static_cast<int>(
        integer_in_range(*database, section_name.c_str(), "database", 0, 2147483647));
  }
  settings.username = optional_text("username");
  // A password alone logs in as Redis's default user; a username always needs one of the two.
  settings.password = optional_text("password");
  // The conflict is found before the file is opened. It also arises when one of the two comes from
  // the file and the other from a variable, because the overrides are already merged into the
  // section.
  if (const auto file = optional_text("password_file")) {
    if (settings.password) {
      throw StartupError(fmt::format("The section {} has both password and password_file; keep one",
                                     section_name));
    }
    settings.password = read_secret_file(*file, section_name);
  }
  // Must follow the reading of password_file, which may have filled in the password; checked
  // earlier, a username with a password_file would be refused.
  if (settings.username && !settings.password) {
    throw StartupError(fmt::format("The section {} has a username but no password", section_name));
  }
  bool tls = false;
  // Only a JSON boolean will do: 1 or "true" in the file is refused, although the variable accepts
  // both spellings.
  if (const nlohmann::json* flag = optional_key(*section, "tls")) {
    if (!flag->is_boolean()) {
      throw StartupError(
          fmt::format("The key tls of the section {} must be true or false", section_name));
    }
    tls = flag->get<bool>();
  }
  // With tls absent or false the tls_ keys are not looked at, so leftovers among them neither fail
  // nor take effect.
  if (tls) {
    RedisTlsSettings tls_settings;
    tls_settings.ca_file = optional_text("tls_ca_file");
    tls_settings.cert = optional_text("tls_cert");
    tls_settings.key = optional_text("tls_key");
    tls_settings.server_name = optional_text("tls_server_name");
    // The two differ exactly when one is given without the other.
    if (tls_settings.cert.has_value() != tls_settings.key.has_value()) {
      throw StartupError(
          fmt::format("The section {} needs both tls_cert and tls_key, or neither", section_name));
    }
    settings.tls = std::move(tls_settings);
  }
  return settings;
}

// The section and key serve the messages only; store_settings leaves the key at its default,
// password_file.
std::string read_secret_file(const std::string& path, const std::string& section_name,
                             const std::string& key) {
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    throw StartupError(fmt::format("Cannot read the {} {} of the section {}: {}", key, path,
                                   section_name, std::strerror(errno)));
  }
  std::ostringstream text;
  text << file.rdbuf();
  std::string secret = text.str();
  // One line, as `echo secret > file` leaves it.
  while (!secret.empty() && (secret.back() == '\n' || secret.back() == '\r')) secret.pop_back();
  // Also catches a file that held nothing but line ends. Spaces are kept as part of the secret:
  // "abc \n" gives "abc " with its space.
  if (secret.empty()) {
    throw StartupError(
        fmt::format("The {} {} of the section {} is empty", key, path, section_name));
  }
  return secret;
}

// A missing section is a valid choice and gives nothing, while a section that is present has to be
// complete.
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
  // The lower bound of 1 keeps the cast to an unsigned type from wrapping.
  if (const nlohmann::json* limit = optional_key(*section, "outbox_limit")) {
    settings.outbox_limit = static_cast<std::size_t>(
        integer_in_range(*limit, "alerting", "outbox_limit", 1, 100'000'000));
  }
  if (const nlohmann::json* drain = optional_key(*section, "drain_secs")) {
    // Seconds may have a fraction, and what is below a millisecond is cut off: 2.5 becomes 2500
    // ms, 0.0005 becomes 0 ms.
    settings.drain_time = std::chrono::milliseconds(
        static_cast<long long>(number_in_range(*drain, "alerting", "drain_secs", 0, 3600) * 1000));
  }
  return settings;
}

// Unlike the other readers, this one treats a section that is not an object like a missing one and
// gives the text format.
LogFormat log_format(const nlohmann::json& daemon_config) {
  const auto section = daemon_config.find("logging");
  if (section == daemon_config.end() || !section->is_object()) return LogFormat::text;
  const auto format = section->find("format");
  if (format == section->end()) return LogFormat::text;
  // A value that is not text and a name that is not known both fall through to the same error.
  if (format->is_string()) {
    if (const auto named = log_format_named(format->get<std::string>())) return *named;
  }
  throw StartupError(
      fmt::format("The key format of the section logging must be \"text\" or \"json\", not {}",
                  compact_json(*format)));
}

// Starts from the struct's defaults and replaces only the keys that are present, so an absent
// section and an empty one give the same result.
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
  if (const nlohmann::json* limit = optional_key(*tuning, "max_response_mb")) {
    settings.max_response_mb = number_in_range(*limit, "tuning", "max_response_mb", 1, 4096);
  }
  if (const nlohmann::json* cycles = optional_key(*tuning, "failed_query_cycles")) {
    settings.failed_query_cycles =
        static_cast<int>(integer_in_range(*cycles, "tuning", "failed_query_cycles", 1, 1'000'000));
  }
  if (const nlohmann::json* close = optional_key(*tuning, "close_on_expiry")) {
    if (!close->is_boolean()) {
      throw StartupError("The key close_on_expiry of the section tuning must be true or false");
    }
    settings.close_on_expiry = close->get<bool>();
  }
  return settings;
}

// A number above the limit is lowered to MAX_WORKER_THREADS instead of being refused, which is why
// integer_in_range is not used here.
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
  // The minimum is taken while the value is still unsigned. Converted first, 18446744073709551615
  // would become -1 and mean no workers instead of the maximum.
  if (configured->is_number_unsigned()) {
    return static_cast<std::int64_t>(
        std::min<std::uint64_t>(configured->get<std::uint64_t>(), MAX_WORKER_THREADS));
  }
  return std::min<std::int64_t>(configured->get<std::int64_t>(), MAX_WORKER_THREADS);
}

std::optional<ListenAddress> http_listen_address(const nlohmann::json& daemon_config) {
  const auto section = daemon_config.find("http");
  if (section == daemon_config.end()) return std::nullopt;
  if (!section->is_object()) throw StartupError("The section http is not a JSON object");
  const auto listen = section->find("listen");
  if (listen == section->end()) throw StartupError("The section http has no key listen");
  if (!listen->is_string()) throw StartupError("The key listen of the section http must be text");
  // The parser's invalid_argument knows only the address text; it is rethrown as StartupError with
  // the key and section in front.
  try {
    return parse_listen_address(listen->get<std::string>());
  } catch (const std::invalid_argument& error) {
    throw StartupError(fmt::format("The key listen of the section http: {}", error.what()));
  }
}

}  // namespace kelpwarden
