#pragma once

#include <nlohmann/json.hpp>

#include <functional>
#include <string>
#include <vector>

namespace kelpwarden {

// One thing found in a daemon configuration. An error stops the daemon or one of its parts; a
// warning points at a setting that is ignored, changed or about to break.
struct ConfigFinding {
  enum class Severity { error, warning, note };
  Severity severity;
  std::string text;
};

// What the daemon warns about at start-up: sections and keys it does not read (with the known key
// they most resemble) and values it clamps.
std::vector<std::string> config_warnings(const nlohmann::json& daemon_config);

// Checks a configuration (with the environment overrides already laid over it) without connecting
// to anything: every section and key the daemon reads, each problem reported rather than the first
// only; the warnings above; the files it names (password files readable and not readable by every
// user, certificates and keys loadable and matching, private keys not readable by every user, CA
// files readable, certificates expired or expiring within 30 days of `now`, seconds since the Unix
// epoch). A worker count of 0 or below and a missing or unusable Timestream region are warnings:
// the daemon runs, but no rule does.
std::vector<ConfigFinding> check_config(const nlohmann::json& daemon_config, double now);

// A configuration file read, with the variables laid over it, and checked: what check-config
// prints and what the daemon judges at start-up and on reload. Messages about a key that a
// variable set name the variable. A file that every user can read (its folders let them pass)
// and that holds an inline password is warned about.
struct CheckedConfig {
  nlohmann::json config;  // as read and overlaid; null when it could not be read
  std::vector<ConfigFinding> findings;
  bool usable() const;  // read, and no error found
};
CheckedConfig read_and_check_config(const std::string& path,
                                    const std::function<const char*(const char*)>& getenv,
                                    double now);

// The dates of the certificate in the PEM file `path` (described as `where` in the text): an
// error when it has expired (or cannot be read), a warning when it expires within 30 days of
// `now`, nothing otherwise. The same judgement as check_config's, for the daemon's start-up.
std::vector<ConfigFinding> check_certificate_expiry(const std::string& path,
                                                    const std::string& where, double now);

}  // namespace kelpwarden
