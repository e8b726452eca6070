#pragma once

#include <signal.h>

#include <functional>

#include "daemon/stop_signal.h"

namespace kelpwarden {

// SIGINT and SIGTERM as stop requests, SIGHUP as a request to reload the configuration.
// Construction blocks the three in the calling thread, and so in every thread it starts later; a
// signal then stays pending until this object takes it synchronously, so no handler runs and
// nothing async-signal-unsafe can happen. A SIGHUP calls the reload handler on the waiting thread:
// at once while waiting, else at the start of the next wait (never in the middle of a cycle); the
// wait goes on. Create it on the main thread before any other thread starts; destruction restores
// the previous signal mask.
class ShutdownSignals final : public StopSignal {
 public:
  ShutdownSignals();
  ~ShutdownSignals() override;

  ShutdownSignals(const ShutdownSignals&) = delete;
  ShutdownSignals& operator=(const ShutdownSignals&) = delete;

  // Called on the waiting thread for each SIGHUP; without one, SIGHUP is ignored.
  void on_reload(std::function<void()> reload) { reload_ = std::move(reload); }

  bool stop_requested() override;
  bool wait_for(std::chrono::duration<double> duration) override;
  // The signal that asked for the stop; 0 before one came.
  int received() const { return received_; }

 private:
  void reload();
  sigset_t signals_;
  sigset_t previous_mask_;
  int received_ = 0;
  std::function<void()> reload_;
  bool reload_pending_ = false;  // a SIGHUP taken outside a wait
};

}  // namespace kelpwarden
