#pragma once

#include <fmt/format.h>

#include <string>
#include <string_view>

namespace kelpwarden {

// "1 alert", "2 alerts", "0 alerts": a count with its noun, for log lines and reports. Nouns here
// take an "s" in the plural.
inline std::string counted(long long count, std::string_view noun) {
  return fmt::format("{} {}{}", count, noun, count == 1 ? "" : "s");
}

}  // namespace kelpwarden
