/*
 * Judges a configuration and gathers what it finds as errors, warnings and notes.
 * read_and_check_config reads the file, applies the environment overrides and hands the result to
 * check_config, which passes one Findings through the section checks, the sources, the webhooks,
 * the files on disk and the checks across sections. Values are judged by calling the reading
 * functions and turning their exceptions into errors, while unknown names are found by comparing
 * with the key lists of the schema table. An error makes the result unusable; warnings and notes
 * do not.
 */
#include "daemon/config_check.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <memory>

#include "alerting/velmora_client.h"
#include "aws/timestream_query_client.h"
#include "core/constants.h"
#include "core/counted.h"
#include "core/did_you_mean.h"
#include "daemon/daemon_config.h"
#include "daemon/http_config.h"
#include "daemon/metrics_writer.h"
#include "daemon/output_config.h"
#include "sources/source_settings.h"

namespace kelpwarden {
namespace {

// In seconds, 2,592,000; a certificate with exactly that long left is not yet warned about.
constexpr double kExpiryWarningSecs = 30 * 86'400;

// What a missing section leads to in check_section: an error, a warning, or nothing. A schema
// without a validate function returns before this is looked at.
enum class Need { required, warned_when_missing, optional };

// One row of the table that drives both check_section and config_warnings. The key lists serve
// twice, as the keys to validate and as the names that are known, so a key the daemon learns to
// read must be added here or it is reported as not read. `minimal` has to pass `validate` by
// itself; otherwise its own fault would be reported for each key tried on it.
struct SectionSchema {
  const char* name;
  Need need;
  std::vector<const char*> required_keys;
  std::vector<const char*> optional_keys;
  // The daemon's own reading of the section `name`, from a configuration holding it; throws.
  // Null for a section judged on its own, whose keys are only named here.
  void (*validate)(const nlohmann::json& daemon_config, const char* name);
  // The smallest section the validation accepts, to check one key at a time on.
  const char* minimal;
  // What running without the section means, for Need::warned_when_missing.
  const char* when_missing = "";
  // Keys that only make sense together, checked with the section whole rather than alone.
  std::vector<const char*> paired_keys = {};
};

// The two Redis stores take the same keys.
SectionSchema store_schema(const char* name) {
  // The lambda captures nothing, which lets it become the plain function pointer of the schema;
  // the section's name therefore reaches it as an argument.
  return {
      name,
      Need::required,
      {"host", "prefix"},
      {"port", "database", "username", "password", "password_file", "tls", "tls_ca_file",
       "tls_cert", "tls_key", "tls_server_name"},
      [](const nlohmann::json& config, const char* section) { store_settings(config, section); },
      R"({"host": "h", "prefix": "p"})",
      "",
      {"username", "password", "password_file"}};
}

// Built on the first call and shared afterwards. The order of the rows is the order in which
// check_config reports the sections.
const std::vector<SectionSchema>& sections() {
  static const std::vector<SectionSchema> all{
      store_schema("check_store"),
      store_schema("state_store"),
      // Without a usable region the daemon still runs: each worker says why it has no client
      // (check_query_service below warns about it).
      {"timestream", Need::optional, {}, {"region"}, nullptr, "{}"},
      {"metrics",
       Need::warned_when_missing,
       {"host", "port", "dbname", "write_uri"},
       {"username", "password", "password_file", "ssl", "ssl_ca_file", "timeout_secs",
        "queue_limit", "drain_secs"},
       [](const nlohmann::json& config, const char*) { metrics_options(config); },
       R"({"host": "h", "port": 8086, "dbname": "d", "write_uri": "/write"})",
       "measurements are not written"},
      {"alerting",
       Need::warned_when_missing,
       {"host", "ssl_cert", "ssl_key"},
       {"outbox_limit", "drain_secs"},
       [](const nlohmann::json& config, const char*) { alerting_settings(config); },
       R"({"host": "h", "ssl_cert": "c", "ssl_key": "k"})",
       "alerts will not be sent"},
      {"alertmanager",
       Need::optional,
       {"urls"},
       {"labels", "bearer_token_file", "username", "password_file", "ca_file", "outbox_limit",
        "drain_secs", "timeout_secs"},
       [](const nlohmann::json& config, const char*) { alertmanager_targets(config); },
       R"({"urls": ["http://127.0.0.1:9093"]})",
       "",
       {"username", "password_file"}},
      {"http",
       Need::optional,
       {"listen"},
       {"tls_cert_file", "tls_key_file", "client_ca_file", "basic_auth_users"},
       [](const nlohmann::json& config, const char*) { http_settings(config); },
       R"({"listen": ":9464"})",
       "",
       {"tls_cert_file", "tls_key_file", "client_ca_file"}},
      {"logging",
       Need::optional,
       {},
       {"format"},
       [](const nlohmann::json& config, const char*) { log_format(config); },
       "{}"},
      {"tuning",
       Need::optional,
       {},
       {"worker_threads", "cycle_secs", "failed_query_cycles", "query_deadline_secs",
        "max_response_mb", "close_on_expiry"},
       [](const nlohmann::json& config, const char*) {
         // Two readers share this section, and a throw from the first keeps the second from
         // running. As check_section also tries the keys one at a time, a bad key of one reader
         // does not hide a bad key of the other.
         tuning_settings(config);
         worker_count(config, DEFAULT_WORK_THREADS);
       },
       "{}"},
  };
  return all;
}

// Required keys come first, which is also the order in which check_section tries them.
std::vector<std::string> key_names(const SectionSchema& schema) {
  std::vector<std::string> names(schema.required_keys.begin(), schema.required_keys.end());
  names.insert(names.end(), schema.optional_keys.begin(), schema.optional_keys.end());
  return names;
}

// Collects findings in the order they are made and drops repeats. take() moves the list out, so it
// is the last call on an object.
class Findings {
 public:
  void error(std::string text) { add(ConfigFinding::Severity::error, std::move(text)); }
  void warning(std::string text) { add(ConfigFinding::Severity::warning, std::move(text)); }
  void note(std::string text) { add(ConfigFinding::Severity::note, std::move(text)); }
  std::vector<ConfigFinding> take() { return std::move(all_); }

 private:
  // Each finding is a sentence of its own, whatever phrase it starts with.
  void add(ConfigFinding::Severity severity, std::string text) {
    // Done before the comparison below, so texts that differ just in the case of their first
    // letter count as one. The cast to unsigned char is needed because toupper is undefined for
    // negative char values.
    if (!text.empty())
      text[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(text[0])));
    // The text alone decides, not the severity, so the first finding with given words keeps its
    // severity. Repeats are expected: check_section validates a key alone and then again with its
    // whole section, and both passes may throw the same message.
    for (const ConfigFinding& seen : all_) {
      if (seen.text == text) return;
    }
    all_.push_back({severity, std::move(text)});
  }
  std::vector<ConfigFinding> all_;
};

struct X509Free {
  void operator()(X509* certificate) const { X509_free(certificate); }
};
// unique_ptr does not call its deleter for a null pointer, so a failed fopen never reaches fclose,
// which must not be given null.
struct FileClose {
  void operator()(std::FILE* file) const { std::fclose(file); }
};

// A mode that grants others read says nothing while a folder on the way keeps them out (as the
// package's /etc/kelpwarden, 0750, does): only the real path, links resolved, counts.
bool readable_by_every_user(const std::string& path) {
  struct stat status {};
  // stat follows links, so the mode is that of the file itself. A file that cannot be looked at
  // counts as not readable by others.
  if (::stat(path.c_str(), &status) != 0 || (status.st_mode & S_IROTH) == 0) return false;
  std::error_code error;
  const std::filesystem::path real = std::filesystem::canonical(path, error);
  // The mode already grants reading, and without a real path no folder can be shown to prevent it,
  // so the answer leans towards a warning.
  if (error) return true;
  // Climbs from the file's folder to the root, which is its own parent and ends the loop. For
  // /etc/kelpwarden/x the folders tested are /etc/kelpwarden, /etc and /. One folder without the
  // execute bit for others is enough to shut them out; a folder that stat fails on is passed over.
  for (std::filesystem::path folder = real.parent_path();; folder = folder.parent_path()) {
    if (::stat(folder.c_str(), &status) == 0 && (status.st_mode & S_IXOTH) == 0) return false;
    if (folder == folder.parent_path()) return true;
  }
}

// Sections holding an inline `password` (webhooks entries by their index).
std::vector<std::string> sections_with_inline_password(const nlohmann::json& file_config) {
  std::vector<std::string> names;
  // An empty password does not count, nor does one that is not a string.
  const auto holds = [](const nlohmann::json& section) {
    return section.is_object() && section.contains("password") && section["password"].is_string() &&
           !section["password"].get<std::string>().empty();
  };
  for (const auto& [name, section] : file_config.items()) {
    if (holds(section)) names.push_back(name);
    if (!section.is_array()) continue;
    // Any list at the top level is searched, not webhooks alone; the first entry of webhooks is
    // named "webhooks[0]", as in the other findings.
    for (std::size_t i = 0; i < section.size(); ++i) {
      if (holds(section[i])) names.push_back(fmt::format("{}[{}]", name, i));
    }
  }
  return names;
}

// An unreadable file, a file without a certificate, an expired certificate: errors; one that
// expires within 30 days: a warning.
void check_certificate_dates(const std::string& path, const std::string& where, double now,
                             Findings& findings) {
  std::unique_ptr<std::FILE, FileClose> file(std::fopen(path.c_str(), "r"));
  if (!file) {
    findings.error(fmt::format("Cannot read {} {}: {}", where, path, std::strerror(errno)));
    return;
  }
  // Reads the first certificate in the file, so for a file with several the dates judged are those
  // of the first.
  std::unique_ptr<X509, X509Free> certificate(PEM_read_X509(file.get(), nullptr, nullptr, nullptr));
  if (!certificate) {
    findings.error(fmt::format("{} {} holds no PEM certificate", where, path));
    return;
  }
  std::tm expiry{};
  // An end date that cannot be converted ends the check without a finding.
  if (ASN1_TIME_to_tm(X509_get0_notAfter(certificate.get()), &expiry) != 1) return;
  // The converted time is in UTC, hence timegm; mktime would shift it by the local time zone.
  const double left = static_cast<double>(timegm(&expiry)) - now;
  if (left <= 0) {
    findings.error(fmt::format("{} {} has expired", where, path));
  } else if (left < kExpiryWarningSecs) {
    // Rounded up, so a certificate that is still valid is never said to expire in 0 days: 1 second
    // left gives 1 day, 86,401 seconds give 2 days.
    const auto days = static_cast<long long>(std::ceil(left / 86'400));
    findings.warning(fmt::format("{} {} expires in {}", where, path, counted(days, "day")));
  }
}

}  // namespace

// The same date check for a single certificate, callable from outside. Each path through it makes
// at most one finding, so the result is empty or holds one entry, whose first letter Findings has
// put in upper case even when `where` starts with a small one.
std::vector<ConfigFinding> check_certificate_expiry(const std::string& path,
                                                    const std::string& where, double now) {
  Findings findings;
  check_certificate_dates(path, where, now, findings);
  return findings.take();
}

namespace {

// Opens the file instead of looking at its mode, so the answer holds for the user who runs the
// check. An account other than the daemon's may get a different answer.
bool readable(const std::string& path, const std::string& where, Findings& findings) {
  std::unique_ptr<std::FILE, FileClose> file(std::fopen(path.c_str(), "r"));
  if (file) return true;
  findings.error(fmt::format("Cannot read {} {}: {}", where, path, std::strerror(errno)));
  return false;
}

// A certificate and its key, loaded as the clients load them, and the certificate's dates.
void check_key_pair(const std::string& cert, const std::string& key, const std::string& section,
                    const char* cert_key, const char* key_key, double now, Findings& findings) {
  const std::string cert_where = fmt::format("the {} of the section {}", cert_key, section);
  // Both files are tried before the return below, so that two unreadable files give two errors in
  // one run. The return then keeps the later steps from reporting the same files again.
  const bool cert_readable = readable(cert, cert_where, findings);
  const bool key_readable =
      readable(key, fmt::format("the {} of the section {}", key_key, section), findings);
  if (!cert_readable || !key_readable) return;
  check_certificate_dates(cert, cert_where, now, findings);
  // Just the two paths are set and the other options keep their defaults. This one check serves
  // the pairs of the stores, of alerting and of http, so the section's name is put in front of the
  // error.
  VelmoraClientOptions options;
  options.cert = cert;
  options.key = key;
  try {
    VelmoraClient::check_credentials(options);
  } catch (const VelmoraClientError& error) {
    findings.error(fmt::format("The section {}: {}", section, error.what()));
  }
}

// Needs no call of readable() first, since the date check itself reports a file that cannot be
// opened.
void check_ca_file(const std::string& path, const std::string& section, const char* key, double now,
                   Findings& findings) {
  check_certificate_dates(path, fmt::format("the {} of the section {}", key, section), now,
                          findings);
}

// A warning and not an error: the configuration stays usable with such a file.
void warn_if_readable_by_every_user(const std::string& path, const char* key,
                                    const std::string& section, Findings& findings) {
  if (readable_by_every_user(path)) {
    findings.warning(
        fmt::format("The {} {} of the section {} can be read by every user", key, path, section));
  }
}

// Serves other secrets as well, through `key`. A key that is absent or not a string is passed
// over, as this step looks at the file and not at the form of the section.
void check_password_file(const nlohmann::json& section_value, const std::string& section,
                         Findings& findings, const char* key = "password_file") {
  const auto file = section_value.find(key);
  if (file == section_value.end() || !file->is_string()) return;
  const std::string path = file->get<std::string>();
  try {
    // Called for its exception alone; the secret it reads is not kept. After a failure the
    // question of who else can read the file is skipped.
    read_secret_file(path, section, key);
  } catch (const StartupError& error) {
    findings.error(error.what());
    return;
  }
  warn_if_readable_by_every_user(path, key, section, findings);
}

// A missing key and one of another type both give nullopt, so callers cannot tell the two apart
// and simply skip the file.
std::optional<std::string> text_key(const nlohmann::json& section, const char* key) {
  const auto value = section.find(key);
  if (value == section.end() || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

// The part of the check that goes to the files the sections name. It runs even when a section has
// been found wrong, so it tests each section's type and each key again before use.
void check_files(const nlohmann::json& config, double now, Findings& findings) {
  // One loop fits all three sections because a key that a section lacks is just not found: the
  // stores use the tls_ names, metrics has ssl_ca_file.
  for (const char* name : {"check_store", "state_store", "metrics"}) {
    const auto section = config.find(name);
    if (section == config.end() || !section->is_object()) continue;
    check_password_file(*section, name, findings);
    for (const char* ca_key : {"tls_ca_file", "ssl_ca_file"}) {
      if (const auto ca = text_key(*section, ca_key))
        check_ca_file(*ca, name, ca_key, now, findings);
    }
    const auto cert = text_key(*section, "tls_cert");
    const auto key = text_key(*section, "tls_key");
    // A pair is looked at when both halves are given; one half alone brings no finding from here.
    if (cert && key) {
      check_key_pair(*cert, *key, name, "tls_cert", "tls_key", now, findings);
      warn_if_readable_by_every_user(*key, "tls_key", name, findings);
    }
  }
  // The outputs' secrets and CA files.
  const auto check_output = [&](const nlohmann::json& section, const std::string& name) {
    // Each name is tried on each output, although the schemas differ: alertmanager has
    // password_file, webhooks has secret_file.
    for (const char* key : {"password_file", "bearer_token_file", "secret_file"}) {
      check_password_file(section, name, findings, key);
    }
    if (const auto ca = text_key(section, "ca_file"))
      check_ca_file(*ca, name, "ca_file", now, findings);
  };
  if (const auto am = config.find("alertmanager"); am != config.end() && am->is_object()) {
    check_output(*am, "alertmanager");
  }
  if (const auto hooks = config.find("webhooks"); hooks != config.end() && hooks->is_array()) {
    for (std::size_t i = 0; i < hooks->size(); ++i) {
      if ((*hooks)[i].is_object()) check_output((*hooks)[i], fmt::format("webhooks[{}]", i));
    }
  }
  const auto alerting = config.find("alerting");
  if (alerting != config.end() && alerting->is_object()) {
    const auto cert = text_key(*alerting, "ssl_cert");
    const auto key = text_key(*alerting, "ssl_key");
    if (cert && key) {
      check_key_pair(*cert, *key, "alerting", "ssl_cert", "ssl_key", now, findings);
      warn_if_readable_by_every_user(*key, "ssl_key", "alerting", findings);
    }
  }
  if (const auto http = config.find("http"); http != config.end() && http->is_object()) {
    const auto cert = text_key(*http, "tls_cert_file");
    const auto key = text_key(*http, "tls_key_file");
    if (cert && key) {
      check_key_pair(*cert, *key, "http", "tls_cert_file", "tls_key_file", now, findings);
    }
    if (const auto ca = text_key(*http, "client_ca_file"))
      check_ca_file(*ca, "http", "client_ca_file", now, findings);
  }
}

// Reports missing required keys, then tries the section's keys in isolation, then the whole
// section. The isolated tries find several faults in one run, where a reader that throws would
// show just its first; the whole try finds what they cannot.
void check_section(const nlohmann::json& config, const SectionSchema& schema, Findings& findings) {
  if (schema.validate == nullptr) return;
  const auto section = config.find(schema.name);
  if (section == config.end()) {
    if (schema.need == Need::required) {
      findings.error(fmt::format("The configuration has no section {}", schema.name));
    } else if (schema.need == Need::warned_when_missing) {
      findings.warning(
          fmt::format("The configuration has no section {}: {}", schema.name, schema.when_missing));
    }
    return;
  }
  if (!section->is_object()) {
    findings.error(fmt::format("The section {} is not a JSON object", schema.name));
    return;
  }
  // Goes on after a missing key, so all of them are named at once.
  for (const char* key : schema.required_keys) {
    if (!section->contains(key)) {
      findings.error(fmt::format("The section {} has no key {}", schema.name, key));
    }
  }
  // Each key on its own, so that one problem does not hide the next; keys that only make sense
  // together as one group.
  const auto validate_with = [&](const std::vector<std::string>& keys) {
    // A fresh minimal section for each try, with the configured value laid over it. A check_store
    // port of "x" is tried as host "h", prefix "p", port "x", so an exception points to the port
    // and not to the configured host.
    nlohmann::json alone = nlohmann::json::parse(schema.minimal);
    for (const std::string& key : keys) alone[key] = section->at(key);
    try {
      // The inner pair starts with a string, which makes the JSON library build an object holding
      // this one section. Faults in other sections therefore cannot show up here.
      schema.validate(nlohmann::json{{schema.name, std::move(alone)}}, schema.name);
    } catch (const std::exception& error) {
      // Catching std::exception takes in the JSON library's own type errors as well as
      // StartupError, so a value of the wrong type becomes a finding and does not end the check.
      findings.error(error.what());
    }
  };
  std::vector<std::string> paired;
  for (const std::string& key : key_names(schema)) {
    if (!section->contains(key)) continue;
    if (std::find(schema.paired_keys.begin(), schema.paired_keys.end(), key) !=
        schema.paired_keys.end()) {
      paired.push_back(key);
      continue;
    }
    validate_with({key});
  }
  if (!paired.empty()) validate_with(paired);
  // Then the section whole, for what only keys together can get wrong.
  bool complete = true;
  // With a required key missing the whole try is left out, since its absence has already been
  // reported above. When it does run, it gets the full configuration, and messages already known
  // from the isolated tries are dropped by Findings.
  for (const char* key : schema.required_keys) complete = complete && section->contains(key);
  if (complete) {
    try {
      schema.validate(config, schema.name);
    } catch (const std::exception& error) {
      findings.error(error.what());
    }
  }
}

// Kept apart from sections() because webhooks is a list and its keys belong to the entries. A key
// that webhook_target learns to read has to be added here too, or config_warnings calls it unread.
const std::vector<std::string>& webhook_keys() {
  static const std::vector<std::string> keys{"url",         "secret_file",  "bearer_token_file",
                                             "ca_file",     "outbox_limit", "drain_secs",
                                             "timeout_secs"};
  return keys;
}

// The `webhooks` list: each entry read as the daemon reads it.
void check_webhooks(const nlohmann::json& config, Findings& findings) {
  const auto hooks = config.find("webhooks");
  if (hooks == config.end()) return;
  if (!hooks->is_array()) {
    findings.error("The section webhooks is not a JSON list");
    return;
  }
  for (std::size_t i = 0; i < hooks->size(); ++i) {
    // The try is inside the loop so that one bad entry does not hide those after it.
    try {
      webhook_target((*hooks)[i], i);
    } catch (const StartupError& error) {
      findings.error(error.what());
    }
  }
}

}  // namespace

// Finds sections and keys whose names are not in the lists, which are probably misspelt, and
// worker counts that are allowed but have a surprising effect. It returns plain texts and needs
// neither the clock nor the files.
std::vector<std::string> config_warnings(const nlohmann::json& daemon_config) {
  std::vector<std::string> warnings;
  std::vector<std::string> section_names;
  for (const SectionSchema& schema : sections()) section_names.push_back(schema.name);
  // These two have no schema, so they are added by hand for did_you_mean to suggest them for a
  // misspelt section name.
  section_names.push_back("webhooks");
  section_names.push_back("sources");
  for (const auto& [name, value] : daemon_config.items()) {
    if (name == "sources") continue;  // judged whole by source_problems
    if (name == "webhooks") {
      // The wrong type is already an error of check_webhooks, and there are no entries whose keys
      // could be compared.
      if (!value.is_array()) continue;
      for (std::size_t i = 0; i < value.size(); ++i) {
        if (!value[i].is_object()) continue;
        for (const auto& [key, ignored] : value[i].items()) {
          if (std::find(webhook_keys().begin(), webhook_keys().end(), key) ==
              webhook_keys().end()) {
            warnings.push_back(
                fmt::format("The section webhooks[{}] has a key {} that is not read{}", i, key,
                            did_you_mean(key, webhook_keys())));
          }
        }
      }
      continue;
    }
    const auto schema =
        std::find_if(sections().begin(), sections().end(),
                     [&](const SectionSchema& known) { return name == known.name; });
    if (schema == sections().end()) {
      warnings.push_back(fmt::format("The configuration has a section {} that is not read{}", name,
                                     did_you_mean(name, section_names)));
      continue;
    }
    if (!value.is_object()) continue;
    const std::vector<std::string> known = key_names(*schema);
    for (const auto& [key, ignored] : value.items()) {
      if (std::find(known.begin(), known.end(), key) == known.end()) {
        warnings.push_back(fmt::format("The section {} has a key {} that is not read{}", name, key,
                                       did_you_mean(key, known)));
      }
    }
  }
  const auto tuning = daemon_config.find("tuning");
  if (tuning != daemon_config.end() && tuning->is_object()) {
    const auto workers = tuning->find("worker_threads");
    // The JSON library stores integers as signed or unsigned, and each must be read as its own
    // kind. Read as signed, 18446744073709551615 would turn into -1 and slip under the maximum.
    if (workers != tuning->end() && workers->is_number_integer() &&
        (workers->is_number_unsigned() ? workers->get<std::uint64_t>() > MAX_WORKER_THREADS
                                       : workers->get<std::int64_t>() > MAX_WORKER_THREADS)) {
      warnings.push_back(fmt::format(
          "The key worker_threads of the section tuning is {}; {} worker threads are started, the "
          "most there can be",
          workers->dump(), MAX_WORKER_THREADS));
    }
    // Zero can be held as either kind, while a negative number is always signed, hence == 0 in one
    // branch and <= 0 in the other.
    if (workers != tuning->end() && workers->is_number_integer() &&
        (workers->is_number_unsigned() ? workers->get<std::uint64_t>() == 0
                                       : workers->get<std::int64_t>() <= 0)) {
      warnings.push_back(fmt::format(
          "The key worker_threads of the section tuning is {}: no worker thread is started, so no "
          "rule will run",
          workers->dump()));
    }
  }
  return warnings;
}

// Rules and states in one logical database: every rule listing walks the states' keys as well.
void check_shared_database(const nlohmann::json& daemon_config, Findings& findings) {
  // Both sections must be readable before they can be compared, so a failure of either ends this
  // check.
  StoreSettings checks;
  StoreSettings states;
  try {
    checks = store_settings(daemon_config, "check_store");
    states = store_settings(daemon_config, "state_store");
  } catch (const StartupError&) {
    return;  // told as errors of their sections
  }
  // Host, port and database must all be equal. The hosts are compared as text with no name lookup,
  // so two names for one server count as two servers.
  if (checks.host != states.host || checks.port != states.port ||
      checks.database != states.database) {
    return;
  }
  findings.note(fmt::format(
      "The check_store and the state_store are one Redis server and database ({}:{}, database "
      "{}): "
      "listing the rules each cycle walks every tracked state too; a database of their own for "
      "the states (state_store.database, for example 1) keeps the listing short",
      checks.host, checks.port, checks.database));
}

// Without a Timestream client no rule without a `source` can run. The workers retry with every
// such rule they take, so this stops nothing.
void check_query_service(const nlohmann::json& daemon_config, Findings& findings) {
  // Called just to learn whether it throws; the region itself is not used.
  try {
    timestream_region(daemon_config);
  } catch (const std::exception& error) {
    // Rules of the `sources` section run all the same.
    findings.warning(fmt::format("{}: no {}rule can run a query", error.what(),
                                 source_names(daemon_config).empty() ? "" : "Timestream "));
  }
}

// Runs each check through to its end, whatever the earlier ones found. The order is the order of
// the report, and it also settles the severity of a repeated text, as the first one stays.
std::vector<ConfigFinding> check_config(const nlohmann::json& daemon_config, double now) {
  Findings findings;
  for (const SectionSchema& schema : sections()) check_section(daemon_config, schema, findings);
  for (std::string& problem : source_problems(daemon_config)) findings.error(std::move(problem));
  check_query_service(daemon_config, findings);
  check_webhooks(daemon_config, findings);
  check_files(daemon_config, now, findings);
  for (std::string& warning : config_warnings(daemon_config)) findings.warning(std::move(warning));
  if (auto exposed = http_exposure_warning(daemon_config)) findings.warning(std::move(*exposed));
  check_shared_database(daemon_config, findings);
  return findings.take();
}

// The configuration is null when it could not be read. One that was read but has errors is still
// stored, so callers must ask this and not merely test whether `config` is there.
bool CheckedConfig::usable() const {
  return !config.is_null() &&
         std::none_of(findings.begin(), findings.end(), [](const ConfigFinding& finding) {
           return finding.severity == ConfigFinding::Severity::error;
         });
}

// Takes the environment lookup and the time as arguments, which lets a caller supply its own. A
// StartupError from reading or overriding is not passed on but returned as an error finding.
CheckedConfig read_and_check_config(const std::string& path,
                                    const std::function<const char*(const char*)>& getenv,
                                    double now) {
  CheckedConfig checked;
  try {
    nlohmann::json config = read_config_file(path);
    // Of the file as written: a password that a variable brings is not in it.
    const std::vector<std::string> inline_passwords = sections_with_inline_password(config);
    const std::vector<EnvironmentOverride> overrides = apply_environment_overrides(config, getenv);
    // Checks the values after the overrides, so a variable can both repair and break what the file
    // says.
    checked.findings = check_config(config, now);
    // Done after check_config has dropped the repeats, so the wording that with_sources gives has
    // no part in that comparison.
    for (ConfigFinding& finding : checked.findings) {
      finding.text = with_sources(std::move(finding.text), overrides);
    }
    // The file's permissions matter here just when it holds a password itself; without one, a file
    // open to all brings no warning.
    if (!inline_passwords.empty() && readable_by_every_user(path)) {
      checked.findings.push_back(
          {ConfigFinding::Severity::warning,
           fmt::format("The configuration file {} can be read by every user and holds a password "
                       "in the {} {}; keep it in a password_file that only the daemon can read, "
                       "or make the file unreadable to other users",
                       path, inline_passwords.size() == 1 ? "section" : "sections",
                       fmt::join(inline_passwords, ", "))});
    }
    // Moved last, when nothing above needs it any more. An exception before this point leaves
    // `config` null, which usable() also turns down.
    checked.config = std::move(config);
  } catch (const StartupError& error) {
    checked.findings.push_back({ConfigFinding::Severity::error, error.what()});
  }
  return checked;
}

}  // namespace kelpwarden
