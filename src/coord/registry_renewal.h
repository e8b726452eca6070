#pragma once

#include <condition_variable>
#include <mutex>
#include <thread>

#include "coord/coordinator.h"
#include "store/redis_store.h"

namespace kelpwarden {

// A thread that renews one instance's registry entry every `every_secs` on a store of its own
// until stopped, so that the entry stays alive while the scheduler sleeps or works, and a renewal
// that waits on a stalled server delays nothing else. Owns the thread and its store; the
// coordinator must outlive it. Stopping waits for a renewal in progress (at most the store's
// time-out).
class RegistryRenewal {
 public:
  RegistryRenewal(Coordinator& coordinator, double every_secs, RedisStoreOptions store,
                  StoreMoves moves);
  ~RegistryRenewal();
  RegistryRenewal(const RegistryRenewal&) = delete;
  RegistryRenewal& operator=(const RegistryRenewal&) = delete;

  void stop();

 private:
  void run();

  Coordinator& coordinator_;
  const double every_secs_;
  RedisStore store_;  // used by the thread alone
  StoreMoves moves_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;  // guarded by mutex_
  std::thread thread_;     // last: starts once everything above is set
};

}  // namespace kelpwarden
