#pragma once

#include <signal.h>

#include "daemon/stop_signal.h"

namespace kelpwarden {

// SIGINT and SIGTERM as stop requests. Construction blocks both in the calling thread, and so in
// every thread it starts later; a signal then stays pending until this object takes it
// synchronously, so no handler runs and nothing async-signal-unsafe can happen. Create it on the
// main thread before any other thread starts; destruction restores the previous signal mask.
class ShutdownSignals final : public StopSignal {
 public:
  ShutdownSignals();
  ~ShutdownSignals() override;

  ShutdownSignals(const ShutdownSignals&) = delete;
  ShutdownSignals& operator=(const ShutdownSignals&) = delete;

  bool stop_requested() override;
  bool wait_for(std::chrono::duration<double> duration) override;
  // The signal that asked for the stop; 0 before one came.
  int received() const { return received_; }

 private:
  sigset_t signals_;
  sigset_t previous_mask_;
  int received_ = 0;
};

}  // namespace kelpwarden
