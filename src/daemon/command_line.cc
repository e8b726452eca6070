#include "daemon/command_line.h"

#include <getopt.h>

#include <fmt/format.h>

namespace kelpwarden {
namespace {

constexpr const char* kUsage = "usage: kelpwarden [-h] [--config CONFIG]\n";

constexpr const char* kHelp =
    "\n"
    "Velmora metrics monitoring daemon.\n"
    "\n"
    "options:\n"
    "  -h, --help       show this help message and exit\n"
    "  --config CONFIG  (Optional)Configuration file to use (default=kelpwarden.conf).\n";

EarlyExit usage_error(const std::string& message) {
  return EarlyExit{2, "", fmt::format("{}kelpwarden: error: {}\n", kUsage, message)};
}

}  // namespace

std::variant<CommandLine, EarlyExit> parse_command_line(int argc, char** argv) {
  static const option kOptions[] = {
      {"config", required_argument, nullptr, 'c'},
      {"help", no_argument, nullptr, 'h'},
      {nullptr, 0, nullptr, 0},
  };
  CommandLine command_line;
  optind = 0;  // full re-initialisation, so that parsing can run more than once
  opterr = 0;
  while (true) {
    const int option = getopt_long(argc, argv, ":h", kOptions, nullptr);
    if (option == -1) break;
    switch (option) {
      case 'h':
        return EarlyExit{0, std::string(kUsage) + kHelp, ""};
      case 'c':
        command_line.config_path = optarg;
        break;
      case ':':
        return usage_error("argument --config: expected one argument");
      default:
        if (optopt != 0) {
          return usage_error(fmt::format("unrecognized arguments: -{}", static_cast<char>(optopt)));
        }
        return usage_error(fmt::format("unrecognized arguments: {}", argv[optind - 1]));
    }
  }
  if (optind < argc) {
    std::string rest;
    for (int i = optind; i < argc; ++i) rest += (rest.empty() ? "" : " ") + std::string(argv[i]);
    return usage_error("unrecognized arguments: " + rest);
  }
  return command_line;
}

}  // namespace kelpwarden
