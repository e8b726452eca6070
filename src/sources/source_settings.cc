/*
 * Checks the `sources` section of the daemon's configuration and turns its entries into typed
 * settings. The public functions share one reader, read_sources, and differ in the Problems object
 * they pass it: one gathers all mistakes for a report, the other throws at the first, so settings
 * are returned only from a section without a mistake. For each entry the reader settles the type,
 * compares the keys with those the type takes, then calls the reader of that type. Secrets and CA
 * files are opened during this pass, so even a mere check touches the disk.
 */
#include "sources/source_settings.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <string_view>

#include "core/did_you_mean.h"
#include "core/url.h"
#include "daemon/daemon_config.h"
#include "sources/postgresql_settings.h"

namespace kelpwarden {
namespace {

constexpr const char* kSection = "sources";

// The keys each type of source takes, `type` among them.
const std::map<std::string, std::vector<std::string>>& keys_by_type() {
  // source_types() takes its names from this map, so a type added here is accepted at once; it
  // also needs its reader in read_sources, or its settings stay at their defaults.
  static const std::map<std::string, std::vector<std::string>> keys{
      {"influxql",
       {"type", "url", "database", "retention_policy", "username", "password_file", "token_file",
        "ca_file"}},
      {"prometheus",
       {"type", "url", "bearer_token_file", "username", "password_file", "ca_file", "headers"}},
      {"postgresql", postgresql_keys()},
  };
  return keys;
}

// The section name the secret readers use in their texts: "sources.<name>".
std::string where(const std::string& name) {
  return fmt::format("{}.{}", kSection, name);
}

// Decides what a mistake does. With a list, add() returns and the reader carries on, so code after
// a call must cope with the missing value; without one, add() throws and nothing after it runs.
class Problems {
 public:
  explicit Problems(std::vector<std::string>* all) : all_(all) {}
  void add(std::string text) {
    if (all_ != nullptr) {
      all_->push_back(std::move(text));
    } else {
      throw StartupError(text);
    }
  }

 private:
  std::vector<std::string>* all_;  // null: the first problem is thrown
};

// Nothing returned means absent or malformed, and only the second is a problem for an optional
// key. Empty text is malformed too.
std::optional<std::string> text_key(const nlohmann::json& entry, const std::string& name,
                                    const char* key, bool required, Problems& problems) {
  const auto value = entry.find(key);
  if (value == entry.end()) {
    if (required) problems.add(fmt::format("The source {} has no key {}", name, key));
    return std::nullopt;
  }
  if (!value->is_string() || value->get<std::string>().empty()) {
    problems.add(
        fmt::format("The key {} of the source {} must be text, not {}", key, name, value->dump()));
    return std::nullopt;
  }
  return value->get<std::string>();
}

// The key holds a path; what is returned is the secret read from that file. An unreadable file is
// reported once and then looks like an absent secret, so callers that need to know whether the key
// was given ask the entry itself.
std::optional<std::string> secret(const nlohmann::json& entry, const std::string& name,
                                  const char* key, Problems& problems) {
  const std::optional<std::string> path = text_key(entry, name, key, false, problems);
  if (!path) return std::nullopt;
  try {
    return read_secret_file(*path, where(name), key);
  } catch (const StartupError& error) {
    problems.add(error.what());
    return std::nullopt;
  }
}

std::string http_url(const nlohmann::json& entry, const std::string& name, Problems& problems) {
  if (const auto url = text_key(entry, name, "url", true, problems)) {
    try {
      const Url parsed = parse_url(*url);
      if (!parsed.query.empty()) throw std::invalid_argument("it has a query part");
      return *url;
    } catch (const std::invalid_argument& error) {
      problems.add(fmt::format("The url of the source {} is not an http or https URL: {}", name,
                               error.what()));
    }
  }
  // Reached only when the problems are being gathered; the empty URL never leaves through
  // source_settings, which has thrown by then.
  return {};
}

InfluxqlSettings read_influxql(const nlohmann::json& entry, const std::string& name,
                               Problems& problems) {
  InfluxqlSettings settings;
  settings.url = http_url(entry, name, problems);
  if (auto database = text_key(entry, name, "database", true, problems)) {
    settings.database = std::move(*database);
  }
  settings.retention_policy = text_key(entry, name, "retention_policy", false, problems);
  settings.username = text_key(entry, name, "username", false, problems);
  settings.password = secret(entry, name, "password_file", problems);
  settings.token = secret(entry, name, "token_file", problems);
  settings.ca_file = text_key(entry, name, "ca_file", false, problems);
  if (settings.ca_file && !std::ifstream(*settings.ca_file)) {
    problems.add(fmt::format("Cannot read the ca_file {} of the source {}: {}", *settings.ca_file,
                             name, std::strerror(errno)));
  }
  // Asks for the key, not for settings.password: a password file that cannot be read was reported
  // above and must not also be told as missing.
  const bool has_password = entry.contains("password_file");
  // True when exactly one of the two is there; both or neither is fine.
  if (entry.contains("username") != has_password) {
    problems.add(fmt::format("The source {} needs username and password_file together", name));
  }
  if (entry.contains("token_file") && (entry.contains("username") || has_password)) {
    problems.add(fmt::format(
        "The source {} has token_file and username/password_file; keep one way to log in", name));
  }
  return settings;
}

std::string lower_case(std::string text) {
  // The cast to unsigned char matters, as std::tolower is undefined for the negative values a
  // plain char can hold.
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// A header name is a token: letters, digits and the few marks HTTP allows.
bool header_name(const std::string& text) {
  // The empty name needs its own test because all_of is true for an empty range.
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 ||
           std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
  });
}

PrometheusSettings read_prometheus(const nlohmann::json& entry, const std::string& name,
                                   Problems& problems) {
  PrometheusSettings settings;
  settings.url = http_url(entry, name, problems);
  settings.bearer_token = secret(entry, name, "bearer_token_file", problems);
  settings.username = text_key(entry, name, "username", false, problems);
  settings.password = secret(entry, name, "password_file", problems);
  settings.ca_file = text_key(entry, name, "ca_file", false, problems);
  if (settings.ca_file && !std::ifstream(*settings.ca_file)) {
    problems.add(fmt::format("Cannot read the ca_file {} of the source {}: {}", *settings.ca_file,
                             name, std::strerror(errno)));
  }
  const bool has_password = entry.contains("password_file");
  if (entry.contains("username") != has_password) {
    problems.add(fmt::format("The source {} needs username and password_file together", name));
  }
  // Goes by the keys given, so an Authorization header still clashes with a login whose secret
  // file could not be read.
  const bool logs_in = entry.contains("bearer_token_file") || entry.contains("username");
  if (entry.contains("bearer_token_file") && (entry.contains("username") || has_password)) {
    problems.add(fmt::format(
        "The source {} has bearer_token_file and username/password_file; keep one way to log in",
        name));
  }
  const auto headers = entry.find("headers");
  if (headers == entry.end()) return settings;
  if (!headers->is_object()) {
    problems.add(fmt::format(
        "The key headers of the source {} must be a JSON object of header names to values", name));
    return settings;
  }
  for (const auto& [header, value] : headers->items()) {
    // Values are never shown: a header may carry a secret.
    if (!header_name(header)) {
      problems.add(
          fmt::format("The header {} of the source {} is not a header name", header, name));
    } else if (!value.is_string() ||
               value.get<std::string>().find_first_of("\r\n") != std::string::npos) {
      // A line break in a value would end the header early and let the rest pass as another
      // header, so it is refused together with values that are not text.
      problems.add(
          fmt::format("The header {} of the source {} must be text on one line", header, name));
    } else if (logs_in && lower_case(header) == "authorization") {
      // Header names ignore case in HTTP, hence the lowered comparison. Without a configured login
      // the header is accepted, which leaves room for other ways to authenticate.
      problems.add(fmt::format(
          "The source {} has an Authorization header and a way to log in; keep one", name));
    } else {
      settings.headers.emplace_back(header, value.get<std::string>());
    }
  }
  return settings;
}

// A configuration without the section has no sources, which is no mistake. When problems are
// gathered, an entry that is no object or has no known type is left out of the map, while one with
// other mistakes stays in with what could be read.
std::map<std::string, SourceSettings> read_sources(const nlohmann::json& daemon_config,
                                                   Problems& problems) {
  std::map<std::string, SourceSettings> sources;
  const auto section = daemon_config.find(kSection);
  if (section == daemon_config.end()) return sources;
  if (!section->is_object()) {
    problems.add("The section sources is not a JSON object of sources by name");
    return sources;
  }
  for (const auto& [name, entry] : section->items()) {
    if (!entry.is_object()) {
      problems.add(fmt::format("The source {} is not a JSON object", name));
      continue;
    }
    const auto type = entry.find("type");
    if (type == entry.end()) {
      problems.add(fmt::format("The source {} has no key type (one of {})", name,
                               fmt::join(source_types(), ", ")));
      continue;
    }
    // A type that is not text is turned into its JSON form, so 5 is reported as the unknown type 5
    // instead of failing on the conversion.
    const std::string type_name = type->is_string() ? type->get<std::string>() : type->dump();
    if (std::find(source_types().begin(), source_types().end(), type_name) ==
        source_types().end()) {
      problems.add(fmt::format("The source {} has an unknown type {}{}", name, type_name,
                               did_you_mean(type_name, source_types())));
      continue;
    }
    // at() finds the type, since the check above used names from this same map.
    const std::vector<std::string>& keys = keys_by_type().at(type_name);
    for (const auto& [key, ignored] : entry.items()) {
      // A misspelt optional key would otherwise go unnoticed and leave its default in force.
      // Reading goes on afterwards, so a misspelt required key is also reported as missing.
      if (std::find(keys.begin(), keys.end(), key) == keys.end()) {
        problems.add(
            fmt::format("The source {} of type {} has a key {} that does not belong to "
                        "it{}",
                        name, type_name, key, did_you_mean(key, keys)));
      }
    }
    SourceSettings settings;
    settings.name = name;
    settings.type = type_name;
    if (type_name == "influxql") settings.influxql = read_influxql(entry, name, problems);
    if (type_name == "prometheus") settings.prometheus = read_prometheus(entry, name, problems);
    if (type_name == "postgresql") {
      settings.postgresql = read_postgresql_settings(
          entry, name, [&problems](std::string text) { problems.add(std::move(text)); });
    }
    sources.emplace(name, std::move(settings));
  }
  return sources;
}

}  // namespace

const std::vector<std::string>& source_types() {
  // Built once from the sorted map, so the names come in alphabetical order and the returned
  // reference stays valid.
  static const std::vector<std::string> types = [] {
    std::vector<std::string> names;
    for (const auto& [type, keys] : keys_by_type()) names.push_back(type);
    return names;
  }();
  return types;
}

// An empty list means that the whole section can be read; the settings themselves are thrown away.
std::vector<std::string> source_problems(const nlohmann::json& daemon_config) {
  std::vector<std::string> all;
  Problems problems(&all);
  read_sources(daemon_config, problems);
  return all;
}

// Throws StartupError at the first mistake in any source, so one bad entry withholds the settings
// of all.
std::map<std::string, SourceSettings> source_settings(const nlohmann::json& daemon_config) {
  Problems problems(nullptr);
  return read_sources(daemon_config, problems);
}

// Lists names without judging the entries: a source with mistakes is listed too, and a missing or
// malformed section gives an empty list, not an error.
std::vector<std::string> source_names(const nlohmann::json& daemon_config) {
  std::vector<std::string> names;
  const auto section = daemon_config.find(kSection);
  if (section == daemon_config.end() || !section->is_object()) return names;
  for (const auto& [name, ignored] : section->items()) names.push_back(name);
  return names;
}

SourceSettings source_setting(const nlohmann::json& daemon_config, const std::string& name) {
  const std::vector<std::string> names = source_names(daemon_config);
  if (std::find(names.begin(), names.end(), name) == names.end()) {
    throw StartupError(
        fmt::format("the configuration has no source {}{}", name, did_you_mean(name, names)));
  }
  // Puts the one entry into a configuration of its own, so that a mistake or an unreadable secret
  // in another source does not stop this one.
  nlohmann::json only{{kSection, {{name, daemon_config.at(kSection).at(name)}}}};
  Problems problems(nullptr);
  // The entry is surely in the map: each way read_sources skips one reports a problem first, and
  // here that throws.
  return read_sources(only, problems).at(name);
}

}  // namespace kelpwarden
