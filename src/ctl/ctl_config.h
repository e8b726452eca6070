#pragma once

#include <nlohmann/json.hpp>

#include <string>

#include "core/store_settings.h"
#include "ctl/ctl_commands.h"

namespace kelpwarden {

// The daemon's configuration as the daemon reads it: the file of `--config` (default
// kelpwarden.conf) with the VELMORA_* variables laid over it. Throws StartupError.
nlohmann::json read_ctl_config(const CtlArgs& args);

// The settings of a store section, on the port of `--redis-port` when given (for a server reached
// through a tunnel, say) and else on the daemon's.
StoreSettings ctl_store_settings(const CtlArgs& args, const nlohmann::json& daemon_config,
                                 const std::string& section);

}  // namespace kelpwarden
