#pragma once

#include <chrono>
#include <functional>

namespace kelpwarden {

// A wall-clock reading in seconds since the Unix epoch, with fraction. Tests give their own.
using WallClock = std::function<double()>;

inline double wall_clock_seconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace kelpwarden
