#pragma once

#include <mutex>

namespace kelpwarden {

// Notices steps of the wall clock by comparing it with the monotonic clock from one reading to the
// next: the two run at the same pace, so their difference moves only when the wall clock is set.
// Keeps how far the wall clock has been set back in all, which is how far a time stored before a
// step can lie ahead of the clock now. Safe for concurrent use (every worker reads the clocks).
class ClockSteps {
 public:
  // Less than this between two readings is the clock's own drift and correction.
  static constexpr double kTolerance = 2.0;

  // A pair of readings taken together; returns how many seconds the wall clock was set back
  // since the previous pair (0 when it was not). Only the caller that sees a step is told it.
  double observe(double wall, double steady) {
    std::lock_guard lock(mutex_);
    const double offset = wall - steady;
    double back = 0;
    if (seen_ && offset < offset_ - kTolerance) {
      back = offset_ - offset;
      set_back_ += back;
    }
    // Followed always: slow corrections of the clock never add up to a step.
    offset_ = offset;
    seen_ = true;
    return back;
  }
  // Seconds the wall clock has been set back since the first reading.
  double set_back() const {
    std::lock_guard lock(mutex_);
    return set_back_;
  }

 private:
  mutable std::mutex mutex_;
  bool seen_ = false;    // guarded by mutex_
  double offset_ = 0;    // wall minus steady at the last reading; guarded by mutex_
  double set_back_ = 0;  // guarded by mutex_
};

// The age at `now` of a time stored as `stamp`. A stamp ahead of the clock was written before the
// clock was set back (by `set_back` seconds in all): it is judged on the clock it was written by,
// not as a state younger than nothing.
inline double judged_age(double now, double stamp, double set_back) {
  if (!(stamp > now)) return now - stamp;
  const double age = now + set_back - stamp;
  return age > 0 ? age : 0;
}

}  // namespace kelpwarden
