#pragma once

#include <sys/socket.h>
#include <sys/un.h>

#include <optional>
#include <string>

#include "core/unique_fd.h"

namespace kelpwarden {

// Tells systemd how the daemon is doing when it runs as a Type=notify service: ready, stopping, a
// status line, and that the main loop is alive (the watchdog), as datagrams to the socket that
// NOTIFY_SOCKET names. Without it every call does nothing. Owns that socket; owned and used by the
// main thread.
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
  void notify(const std::string& message);

  std::optional<double> alive_interval_secs_;
  UniqueFd socket_;
  sockaddr_un address_{};
  socklen_t address_length_ = 0;
};

}  // namespace kelpwarden
