#pragma once

#include <signal.h>

#include "daemon/stop_signal.h"

namespace kelpwarden {

// SIGINT as a stop request. Construction blocks SIGINT in the calling thread, and so in every
// thread it starts later; the signal then stays pending until this object takes it synchronously,
// so no handler runs and nothing async-signal-unsafe can happen. Create it on the main thread
// before any other thread starts; destruction restores the previous signal mask.
class SigintWaiter final : public StopSignal {
 public:
  SigintWaiter();
  ~SigintWaiter() override;

  SigintWaiter(const SigintWaiter&) = delete;
  SigintWaiter& operator=(const SigintWaiter&) = delete;

  bool stop_requested() override;
  bool wait_for(std::chrono::duration<double> duration) override;

 private:
  sigset_t sigint_;
  sigset_t previous_mask_;
  bool received_ = false;
};

}  // namespace kelpwarden
