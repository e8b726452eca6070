/*
 * Runs a timed loop on its own thread; the mutex covers the stop flag and is released during each
 * renewal, so stop() can set the flag without waiting for the store.
 */
#include "coord/registry_renewal.h"

#include <chrono>
#include <exception>

namespace kelpwarden {

RegistryRenewal::RegistryRenewal(Coordinator& coordinator, double every_secs,
                                 RedisStoreOptions store, StoreMoves moves)
    : coordinator_(coordinator),
      every_secs_(every_secs),
      store_(std::move(store)),
      moves_(std::move(moves)),
      thread_([this] { run(); }) {}

RegistryRenewal::~RegistryRenewal() {
  stop();
}

void RegistryRenewal::stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  // False once joined, so the destructor may follow an explicit stop().
  if (thread_.joinable()) thread_.join();
}

void RegistryRenewal::run() {
  const auto every = std::chrono::duration<double>(every_secs_);
  std::unique_lock lock(mutex_);
  // The first renewal comes one interval after the start. The predicate also catches a stop
  // signalled during a renewal.
  while (!wake_.wait_for(lock, every, [this] { return stopping_; })) {
    lock.unlock();
    try {
      if (moves_) {
        if (std::optional<RedisStoreOptions> moved = moves_()) store_ = RedisStore(*moved);
      }
      coordinator_.renew(store_);
    } catch (const std::exception&) {
      // renew() reports its own failures; the next renewal tries again.
    }
    lock.lock();
  }
}

}  // namespace kelpwarden
