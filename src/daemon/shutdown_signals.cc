/*
 * Takes SIGINT, SIGTERM and SIGHUP synchronously with sigtimedwait after blocking them.
 * stop_requested polls without waiting and wait_for sleeps until a deadline; both keep the stop
 * signal in received_, after which they return true at once. A SIGHUP met by the poll is parked in
 * reload_pending_ for the next wait_for.
 */
#include "daemon/shutdown_signals.h"

#include <pthread.h>

#include <cerrno>
#include <ctime>

namespace kelpwarden {

ShutdownSignals::ShutdownSignals() {
  sigemptyset(&signals_);
  sigaddset(&signals_, SIGINT);
  sigaddset(&signals_, SIGTERM);
  sigaddset(&signals_, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &signals_, &previous_mask_);
}

ShutdownSignals::~ShutdownSignals() {
  pthread_sigmask(SIG_SETMASK, &previous_mask_, nullptr);
}

void ShutdownSignals::reload() {
  if (reload_) reload_();
}

bool ShutdownSignals::stop_requested() {
  if (received_ != 0) return true;
  const timespec no_wait{0, 0};
  int signal;
  // A reload in the middle of a cycle would change stores under it: it waits for the pause.
  while ((signal = sigtimedwait(&signals_, nullptr, &no_wait)) == SIGHUP) reload_pending_ = true;
  // With nothing pending sigtimedwait returns -1, which must not be stored as a signal.
  if (signal > 0) received_ = signal;
  return received_ != 0;
}

bool ShutdownSignals::wait_for(std::chrono::duration<double> duration) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(duration);
  // Several SIGHUPs parked since the last wait cause one reload, whose time counts against the
  // deadline set above.
  if (received_ == 0 && reload_pending_) {
    reload_pending_ = false;
    reload();
  }
  while (received_ == 0) {
    const auto left = deadline - Clock::now();
    // A last poll still finds a signal that arrived as the time ran out.
    if (left <= Clock::duration::zero()) return stop_requested();
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(left);
    const auto nanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(left - seconds);
    const timespec timeout{static_cast<time_t>(seconds.count()),
                           static_cast<long>(nanoseconds.count())};
    const int signal = sigtimedwait(&signals_, nullptr, &timeout);
    if (signal == SIGHUP) {
      reload();
    } else if (signal > 0) {
      received_ = signal;
    }
    // EAGAIN: the time ran out (checked above); EINTR: another signal, wait on.
  }
  return true;
}

}  // namespace kelpwarden
