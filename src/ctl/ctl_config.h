#pragma once

#include <nlohmann/json.hpp>

#include <functional>
#include <string>
#include <vector>

#include "core/store_settings.h"
#include "ctl/ctl_commands.h"

namespace kelpwarden {

// The configuration file kelpctl reads: `--config` when given, else $KELPWARDEN_CONFIG when set
// and not empty, else kelpwarden.conf in the current folder when it exists, else the package's
// /etc/kelpwarden/kelpwarden.conf when that exists. `source` says how it was chosen, for a note
// where the choice is not obvious; `tried` lists the places looked at when none exists.
struct CtlConfigChoice {
  std::string path;
  std::string source;  // "" for --config and ./kelpwarden.conf, else where the name came from
  std::vector<std::string> tried;
};
inline constexpr const char* kPackageConfigFile = "/etc/kelpwarden/kelpwarden.conf";
CtlConfigChoice choose_ctl_config(const CtlArgs& args,
                                  const std::function<const char*(const char*)>& getenv,
                                  const std::function<bool(const std::string&)>& exists);

// The daemon's configuration as the daemon reads it: the file chosen above with the VELMORA_*
// variables laid over it. Writes a note to standard error when the file was found elsewhere
// than named or in the current folder. Throws StartupError.
nlohmann::json read_ctl_config(const CtlArgs& args);

// The settings of a store section, on the port of `--redis-port` when given (for a server reached
// through a tunnel, say) and else on the daemon's.
StoreSettings ctl_store_settings(const CtlArgs& args, const nlohmann::json& daemon_config,
                                 const std::string& section);

}  // namespace kelpwarden
