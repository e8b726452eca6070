/*
 * Turns the argument vector into either a CommandLine or an EarlyExit carrying a status and its
 * text; it prints nothing and does not end the process itself. getopt_long splits the words with
 * its own messages off, and usage_error puts the usage line in front of each rejection. The first
 * help, version or error met ends the parse, while stray words are reported after the options have
 * run out. The state lives in getopt's globals, so two threads must not parse at once.
 */
#include "daemon/command_line.h"

#include <getopt.h>

#include <fmt/format.h>

#include <string_view>

#include "core/version.h"

namespace kelpwarden {
namespace {

constexpr const char* kUsage = "usage: kelpwarden [-h] [--version] [--config CONFIG]\n";

constexpr const char* kHelp =
    "\n"
    "Velmora metrics monitoring daemon.\n"
    "\n"
    "options:\n"
    "  -h, --help       show this help message and exit\n"
    "  --version        show the version and the revision it was built from, and exit\n"
    "  --config CONFIG  (Optional)Configuration file to use (default=kelpwarden.conf).\n";

// A word that the parser reads as an option rather than a value: a dash and more, unless it is a
// negative number.
bool looks_like_an_option(std::string_view word) {
  if (word.size() < 2 || word[0] != '-') return false;
  for (const char c : word.substr(1)) {
    // Digits and dots after the dash make a number: "-1.5" passes as a value, "-1a" counts as an
    // option.
    if ((c < '0' || c > '9') && c != '.') return true;
  }
  return false;
}

EarlyExit usage_error(const std::string& message) {
  return EarlyExit{2, "", fmt::format("{}kelpwarden: error: {}\n", kUsage, message)};
}

}  // namespace

std::variant<CommandLine, EarlyExit> parse_command_line(int argc, char** argv) {
  static const option kOptions[] = {
      {"config", required_argument, nullptr, 'c'},
      {"help", no_argument, nullptr, 'h'},
      {"version", no_argument, nullptr, 'v'},
      {nullptr, 0, nullptr, 0},
  };
  CommandLine command_line;
  optind = 0;  // full re-initialisation, so that parsing can run more than once
  opterr = 0;
  while (true) {
    // The leading colon makes getopt_long return ':' for a missing argument instead of '?', which
    // tells that case from an unknown option.
    const int option = getopt_long(argc, argv, ":h", kOptions, nullptr);
    if (option == -1) break;
    switch (option) {
      case 'h':
        return EarlyExit{0, fmt::format("{}{}", kUsage, kHelp), ""};
      case 'v':
        return EarlyExit{0, version_text("kelpwarden") + "\n", ""};
      // The pointers are equal when the value was a word of its own; in --config=-x optarg points
      // inside the word, so that value is accepted.
      case 'c':
        // As a separate word, an option-like value is taken for a missing one ("--config -h").
        if (optarg == argv[optind - 1] && looks_like_an_option(optarg)) {
          return usage_error("argument --config: expected one argument");
        }
        command_line.config_path = optarg;
        break;
      case ':':
        return usage_error("argument --config: expected one argument");
      default:
        // For --help=now getopt_long sets optopt to the option's own 'h', and the message quotes
        // "now".
        if (optopt == 'h' && std::string_view(argv[optind - 1]).rfind("--", 0) == 0) {
          const std::string_view word = argv[optind - 1];
          const auto equals = word.find('=');
          return usage_error(fmt::format(
              "argument -h/--help: ignored explicit argument '{}'",
              equals == std::string_view::npos ? std::string_view() : word.substr(equals + 1)));
        }
        if (optopt != 0) {
          return usage_error(fmt::format("unrecognized arguments: -{}", static_cast<char>(optopt)));
        }
        // optopt is 0 for an unknown long option, so the word is quoted as typed.
        return usage_error(fmt::format("unrecognized arguments: {}", argv[optind - 1]));
    }
  }
  if (optind < argc) {
    std::string rest;
    // GNU getopt_long by default moves stray words behind the options, so "a --config f b" reports
    // "a b".
    for (int i = optind; i < argc; ++i) rest += (rest.empty() ? "" : " ") + std::string(argv[i]);
    return usage_error("unrecognized arguments: " + rest);
  }
  return command_line;
}

}  // namespace kelpwarden
