#include "daemon/systemd_notifier.h"

#include <systemd/sd-daemon.h>

#include <cstdint>

namespace kelpwarden {

SystemdNotifier::SystemdNotifier() {
  std::uint64_t usec = 0;
  if (sd_watchdog_enabled(0, &usec) > 0 && usec > 0) {
    alive_interval_secs_ = static_cast<double>(usec) / 2e6;
  }
}

// sd_notify fails only when there is no one to tell; the daemon runs on either way.
void SystemdNotifier::ready() {
  sd_notify(0, "READY=1");
}

void SystemdNotifier::stopping() {
  sd_notify(0, "STOPPING=1");
}

void SystemdNotifier::status(const std::string& text) {
  sd_notifyf(0, "STATUS=%s", text.c_str());
}

void SystemdNotifier::alive() {
  sd_notify(0, "WATCHDOG=1");
}

}  // namespace kelpwarden
