#pragma once

#include <netdb.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace kelpwarden {

// getaddrinfo's status and, when it is 0, the addresses it found.
struct HostAddresses {
  int status = EAI_AGAIN;
  std::shared_ptr<const addrinfo> list;
};

// getaddrinfo for TCP (any address family); a stand-in in tests.
using Resolver = std::function<HostAddresses(const std::string& host, const std::string& port)>;
HostAddresses resolve_with_getaddrinfo(const std::string& host, const std::string& port);

// Looks up `host` for a TCP connection to `port`. A numeric address is read at once; a name is
// looked up on a thread of its own, so that a resolver that does not answer holds the caller no
// longer than it wants: `give_up` is asked every `check_every`, and when it says so, nothing is
// returned (the lookup ends in the background and its answer is dropped).
std::optional<HostAddresses> look_up_host(const std::string& host, const std::string& port,
                                          const std::function<bool()>& give_up,
                                          std::chrono::milliseconds check_every,
                                          const Resolver& resolver = resolve_with_getaddrinfo);

}  // namespace kelpwarden
