#include "ctl/ctl_commands.h"

namespace kelpwarden {

int check_config_command(const CtlArgs&, CtlStreams&) {
  return 0;
}

}  // namespace kelpwarden
