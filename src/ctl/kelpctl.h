#pragma once

#include <iosfwd>
#include <string>
#include <vector>

namespace kelpwarden {

// Where a kelpctl command reads and writes; the process's own streams in the tool itself.
struct CtlStreams {
  std::istream& in;
  std::ostream& out;
  std::ostream& err;
};

// Runs one kelpctl command line (without the program name) and returns the exit status: 0 done,
// 1 the command failed or found problems, 2 a usage error.
int run_kelpctl(const std::vector<std::string>& args, CtlStreams io);

}  // namespace kelpwarden
