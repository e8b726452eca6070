#pragma once

#include <optional>
#include <string>

namespace kelpwarden {

// Tells systemd how the daemon is doing when it runs as a Type=notify service: ready, stopping, a
// status line, and that the main loop is alive (the watchdog). Without NOTIFY_SOCKET in the
// environment every call does nothing. Owned and used by the main thread.
class SystemdNotifier {
 public:
  SystemdNotifier();

  void ready();
  void stopping();
  void status(const std::string& text);
  void alive();
  // Half of WatchdogSec when the service has a watchdog for this process: how often alive() must
  // be called at the least.
  std::optional<double> alive_interval_secs() const { return alive_interval_secs_; }

 private:
  std::optional<double> alive_interval_secs_;
};

}  // namespace kelpwarden
