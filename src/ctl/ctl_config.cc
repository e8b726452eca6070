#include "ctl/ctl_config.h"

#include <cstdlib>

#include "daemon/command_line.h"
#include "daemon/daemon_config.h"

namespace kelpwarden {

nlohmann::json read_ctl_config(const CtlArgs& args) {
  nlohmann::json daemon_config =
      read_config_file(args.option("config").value_or(DEFAULT_CONFIG_FILE));
  apply_environment_overrides(daemon_config, [](const char* name) { return std::getenv(name); });
  return daemon_config;
}

StoreSettings ctl_store_settings(const CtlArgs& args, const nlohmann::json& daemon_config,
                                 const std::string& section) {
  StoreSettings settings = store_settings(daemon_config, section);
  if (const auto port = args.option("redis-port")) settings.port = port_number(*port);
  return settings;
}

}  // namespace kelpwarden
