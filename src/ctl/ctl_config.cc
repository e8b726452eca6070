/*
 * Finds the configuration file and loads it for kelpctl's commands. choose_ctl_config only decides
 * on a path and takes the environment and the file test as functions, so it touches neither
 * itself. read_ctl_config supplies the real ones, reports the choice, reads the file and then lays
 * the environment over it. ctl_store_settings works on the JSON that results.
 */
#include "ctl/ctl_config.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>

#include "daemon/command_line.h"
#include "daemon/daemon_config.h"

namespace kelpwarden {

CtlConfigChoice choose_ctl_config(const CtlArgs& args,
                                  const std::function<const char*(const char*)>& getenv,
                                  const std::function<bool(const std::string&)>& exists) {
  CtlConfigChoice choice;
  // A file named by option or environment is not tested for existence, so a wrong name does not
  // quietly fall through to another file.
  if (const auto given = args.option("config")) {
    choice.path = *given;
    return choice;
  }
  if (const char* named = getenv("KELPWARDEN_CONFIG"); named != nullptr && *named != '\0') {
    choice.path = named;
    choice.source = "KELPWARDEN_CONFIG";
    return choice;
  }
  for (const std::string& candidate :
       {std::string(DEFAULT_CONFIG_FILE), std::string(kPackageConfigFile)}) {
    // Noted before the test and cleared on success, so a non-empty `tried` means that no file was
    // found; read_ctl_config relies on this.
    choice.tried.push_back(candidate);
    if (exists(candidate)) {
      choice.path = candidate;
      if (candidate == kPackageConfigFile) choice.source = "the package's configuration";
      choice.tried.clear();
      return choice;
    }
  }
  // Neither exists: the error names the current folder's file, as the daemon's would.
  choice.path = DEFAULT_CONFIG_FILE;
  return choice;
}

nlohmann::json read_ctl_config(const CtlArgs& args) {
  const CtlConfigChoice choice = choose_ctl_config(
      args, [](const char* name) { return std::getenv(name); },
      [](const std::string& path) {
        std::error_code error;
        return std::filesystem::exists(path, error);
      });
  if (!choice.tried.empty()) {
    throw StartupError(fmt::format(
        "no configuration found: give --config FILE or set KELPWARDEN_CONFIG (looked for {})",
        fmt::join(choice.tried, " and ")));
  }
  if (!choice.source.empty()) {
    std::cerr << fmt::format("kelpctl: reading {} ({})\n", choice.path, choice.source);
  }
  nlohmann::json daemon_config = read_config_file(choice.path);
  // Must follow the reading, so that the variables win over the file's values.
  apply_environment_overrides(daemon_config, [](const char* name) { return std::getenv(name); });
  return daemon_config;
}

StoreSettings ctl_store_settings(const CtlArgs& args, const nlohmann::json& daemon_config,
                                 const std::string& section) {
  StoreSettings settings = store_settings(daemon_config, section);
  // port_number throws UsageError for a text that is not a port.
  if (const auto port = args.option("redis-port")) settings.port = port_number(*port);
  return settings;
}

}  // namespace kelpwarden
