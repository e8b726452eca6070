/*
 * Turns a blocked SIGINT into a lasting stop flag: stop_requested polls for it without waiting,
 * while wait_for sleeps until it comes or the deadline passes. Once received_ is true, both return
 * true at once.
 */
#include "daemon/sigint_waiter.h"

#include <pthread.h>

#include <cerrno>
#include <ctime>

namespace kelpwarden {

SigintWaiter::SigintWaiter() {
  sigemptyset(&sigint_);
  sigaddset(&sigint_, SIGINT);
  pthread_sigmask(SIG_BLOCK, &sigint_, &previous_mask_);
}

SigintWaiter::~SigintWaiter() {
  pthread_sigmask(SIG_SETMASK, &previous_mask_, nullptr);
}

bool SigintWaiter::stop_requested() {
  if (received_) return true;
  const timespec no_wait{0, 0};
  received_ = sigtimedwait(&sigint_, nullptr, &no_wait) == SIGINT;
  return received_;
}

bool SigintWaiter::wait_for(std::chrono::duration<double> duration) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(duration);
  while (!received_) {
    const auto left = deadline - Clock::now();
    // A duration of zero or less ends here with a single poll, which still finds a SIGINT already
    // pending.
    if (left <= Clock::duration::zero()) return stop_requested();
    // Split for timespec: 1.25 s left become 1 s and 250000000 ns.
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(left);
    const auto nanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(left - seconds);
    const timespec timeout{static_cast<time_t>(seconds.count()),
                           static_cast<long>(nanoseconds.count())};
    if (sigtimedwait(&sigint_, nullptr, &timeout) == SIGINT) received_ = true;
    // EAGAIN: the time ran out (checked above); EINTR: another signal, wait on.
  }
  return true;
}

}  // namespace kelpwarden
