/*
 * Resolves host names without letting a slow resolver hold the caller. Numeric addresses are
 * answered in place; names go to a detached thread that puts its result in a queue, which the
 * caller polls between calls of `give_up`. A failed lookup is still an answer, with its non-zero
 * status.
 */
#include "core/host_lookup.h"

#include <sys/socket.h>

#include <system_error>
#include <thread>

#include "core/blocking_queue.h"

namespace kelpwarden {
namespace {

HostAddresses lookup(const std::string& host, const std::string& port, int flags) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = flags;
  addrinfo* found = nullptr;
  HostAddresses addresses;
  addresses.status = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found);
  // The list is owned only on success; the last copy of the pointer frees the whole chain.
  if (addresses.status == 0) addresses.list.reset(found, &::freeaddrinfo);
  return addresses;
}

}  // namespace

HostAddresses resolve_with_getaddrinfo(const std::string& host, const std::string& port) {
  return lookup(host, port, 0);
}

std::optional<HostAddresses> look_up_host(const std::string& host, const std::string& port,
                                          const std::function<bool()>& give_up,
                                          std::chrono::milliseconds check_every,
                                          const Resolver& resolver) {
  HostAddresses numeric = lookup(host, port, AI_NUMERICHOST);
  if (numeric.status == 0) return numeric;
  // Shared with the lookup's thread, which may outlive this call.
  auto answer = std::make_shared<BlockingQueue<HostAddresses>>();
  try {
    // Everything is captured by value, since the caller's references may be gone before the
    // resolver returns.
    std::thread([answer, host, port, resolver] { answer->put(resolver(host, port)); }).detach();
  } catch (const std::system_error&) {
    return resolver(host, port);  // no thread to spare: wait as long as the resolver takes
  }
  for (;;) {
    if (auto addresses = answer->take(check_every)) return addresses;
    if (give_up()) return std::nullopt;
  }
}

}  // namespace kelpwarden
