#pragma once

#include <string>
#include <variant>

namespace kelpwarden {

inline constexpr const char* DEFAULT_CONFIG_FILE = "kelpwarden.conf";

struct CommandLine {
  std::string config_path = DEFAULT_CONFIG_FILE;
};

// The process should end at once: help was asked for (status 0, text for standard output) or the
// command line is wrong (status 2, usage and error for standard error).
struct EarlyExit {
  int status;
  std::string stdout_text;
  std::string stderr_text;
};

// Reads `--config FILE` / `--config=FILE` (last one wins, unique abbreviations accepted) and
// `-h`/`--help`.
std::variant<CommandLine, EarlyExit> parse_command_line(int argc, char** argv);

}  // namespace kelpwarden
