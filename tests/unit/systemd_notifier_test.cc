/*
 * Checks the messages sent to systemd and the interval for its watchdog, both steered by
 * environment variables. Each notifier is created while a scoped variable is set, and the socket
 * test plays the receiving side itself by binding a datagram socket and reading back what arrives.
 */
#include "daemon/systemd_notifier.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "support/process.h"

namespace kelpwarden {
namespace {

using testing::ScopedEnv;

TEST(SystemdNotifierTest, WatchdogIntervalIsHalfOfWatchdogUsecForThisProcessOnly) {
  const std::string self = std::to_string(::getpid());
  struct Case {
    std::optional<std::string> usec;
    std::optional<std::string> pid;
    std::optional<double> interval;
  };
  const Case cases[] = {
      {"400000", std::nullopt, 0.2},     {"400000", self, 0.2},
      {"400000", "1", std::nullopt},  // another process's watchdog
      {"0", std::nullopt, std::nullopt}, {"4e5", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},  {std::nullopt, std::nullopt, std::nullopt},
  };
  // Zero, an exponent form, an empty text and an unset variable yield no interval.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.usec.value_or("(unset)") + " pid " + c.pid.value_or("(unset)"));
    ScopedEnv usec("WATCHDOG_USEC", c.usec);
    ScopedEnv pid("WATCHDOG_PID", c.pid);
    EXPECT_EQ(SystemdNotifier().alive_interval_secs(), c.interval);
  }
}

TEST(SystemdNotifierTest, AnAbstractSocketNameIsSpokenToo) {
  const std::string name = "kelpwarden-notify-test-" + std::to_string(::getpid());
  const int listener = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // An abstract address starts with a zero byte, so the name is copied in behind it.
  std::memcpy(address.sun_path + 1, name.data(), name.size());
  // The length must end exactly with the name: in an abstract address trailing zero bytes would
  // count as part of it, and the notifier's messages would go elsewhere.
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  ASSERT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&address), length), 0);
  {
    // The "@" stands for the leading zero byte, which an environment variable cannot hold.
    ScopedEnv socket("NOTIFY_SOCKET", "@" + name);
    SystemdNotifier notifier;
    notifier.ready();
    notifier.status("Cycle: 0 rules queued");
  }
  char buffer[256];
  // Waits at most one second for each message, so a lost one fails the comparison with an empty
  // text instead of hanging the test.
  timeval wait{1, 0};
  ::setsockopt(listener, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  const ssize_t first = ::recv(listener, buffer, sizeof buffer, 0);
  EXPECT_EQ(std::string(buffer, first > 0 ? first : 0), "READY=1");
  const ssize_t second = ::recv(listener, buffer, sizeof buffer, 0);
  EXPECT_EQ(std::string(buffer, second > 0 ? second : 0), "STATUS=Cycle: 0 rules queued");
  ::close(listener);
}

TEST(SystemdNotifierTest, NoSocketOrAnUnusableOneIsQuiet) {
  for (const std::optional<std::string>& path :
       {std::optional<std::string>(), std::optional<std::string>("relative/path"),
        std::optional<std::string>("/nonexistent/notify"),
        std::optional<std::string>("vsock:2:1234")}) {
    // Nothing is compared here: the test passes when none of the calls throws or crashes.
    ScopedEnv socket("NOTIFY_SOCKET", path);
    SystemdNotifier notifier;
    notifier.ready();
    notifier.alive();
    notifier.stopping();
  }
}

}  // namespace
}  // namespace kelpwarden
