/*
 * Builds the shared context from its options, with defaults for some left unset.
 */
#include "core/config.h"

namespace kelpwarden {

// Members initialise in the header's order: settings copies from the daemon_config member, which
// must stay declared before it.
Config::Config(ConfigOptions options)
    : work_threads(options.work_threads.value_or(DEFAULT_WORK_THREADS)),
      logger(options.logger ? std::move(*options.logger) : make_logger(false)),
      check_store(std::move(options.check_store)),
      state_store(std::move(options.state_store)),
      daemon_config(options.daemon_config ? std::move(*options.daemon_config)
                                          : nlohmann::json::object()),
      settings(daemon_config),
      alerts_enabled(options.alerts_enabled.value_or(true)),
      leases(std::move(options.leases)) {}

}  // namespace kelpwarden
