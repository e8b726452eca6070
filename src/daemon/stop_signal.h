#pragma once

#include <chrono>

namespace kelpwarden {

// What ends the scheduler loop: asked between steps, and waited on instead of a plain sleep so that
// the request cuts the sleep short.
class StopSignal {
 public:
  virtual ~StopSignal() = default;
  virtual bool stop_requested() = 0;
  // Sleeps up to `duration`; true when a stop was requested before or during the sleep.
  virtual bool wait_for(std::chrono::duration<double> duration) = 0;
};

}  // namespace kelpwarden
