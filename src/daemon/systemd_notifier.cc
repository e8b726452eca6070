#include "daemon/systemd_notifier.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace kelpwarden {
namespace {

std::optional<std::uint64_t> environment_number(const char* name) {
  const char* text = std::getenv(name);
  if (text == nullptr || *text == '\0') return std::nullopt;
  std::uint64_t value = 0;
  const char* end = text + std::strlen(text);
  const auto [stop, error] = std::from_chars(text, end, value);
  if (error != std::errc() || stop != end) return std::nullopt;
  return value;
}

}  // namespace

SystemdNotifier::SystemdNotifier() {
  // The watchdog is this process's only when systemd named no other PID for it.
  const auto watchdog_pid = environment_number("WATCHDOG_PID");
  const auto usec = environment_number("WATCHDOG_USEC");
  if (usec && *usec > 0 &&
      (!watchdog_pid || *watchdog_pid == static_cast<std::uint64_t>(::getpid()))) {
    alive_interval_secs_ = static_cast<double>(*usec) / 2e6;
  }

  // A file system path, or an abstract one when it starts with '@'. Other kinds (vsock) are not
  // spoken here.
  const char* path = std::getenv("NOTIFY_SOCKET");
  if (path == nullptr || (path[0] != '/' && path[0] != '@')) return;
  const std::size_t length = std::strlen(path);
  if (length >= sizeof address_.sun_path) return;
  address_.sun_family = AF_UNIX;
  std::memcpy(address_.sun_path, path, length);
  if (path[0] == '@') address_.sun_path[0] = '\0';
  address_length_ =
      static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + length + (path[0] == '@' ? 0 : 1));
  socket_.reset(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
}

// A message that cannot be sent means no one is listening; the daemon runs on either way.
void SystemdNotifier::notify(const std::string& message) {
  if (socket_.get() < 0) return;
  ::sendto(socket_.get(), message.data(), message.size(), MSG_NOSIGNAL,
           reinterpret_cast<const sockaddr*>(&address_), address_length_);
}

void SystemdNotifier::ready() {
  notify("READY=1");
}

void SystemdNotifier::stopping() {
  notify("STOPPING=1");
}

void SystemdNotifier::status(const std::string& text) {
  notify("STATUS=" + text);
}

void SystemdNotifier::alive() {
  notify("WATCHDOG=1");
}

}  // namespace kelpwarden
