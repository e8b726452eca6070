/*
 * Runs the configuration check from the command line and reports its findings as JSON or as text.
 * The path comes from the argument or from the same choice the other commands make, then
 * read_and_check_config does the reading and judging. Both report forms only count and print its
 * findings, and both take the exit status from the number of errors alone, so warnings and notes
 * leave it at 0.
 */
#include <fmt/format.h>

#include <cstdlib>
#include <filesystem>
#include <ostream>

#include "core/clock.h"
#include "core/counted.h"
#include "ctl/ctl_commands.h"
#include "ctl/ctl_config.h"
#include "daemon/command_line.h"
#include "daemon/config_check.h"
#include "daemon/daemon_config.h"

namespace kelpwarden {

// Checks a daemon configuration as the daemon would read it, with the VELMORA_* variables of the
// environment laid over it, without connecting to anything. Prints every finding, errors first;
// status 1 when there is an error.
int check_config_command(const CtlArgs& args, CtlStreams& io) {
  args.expect_positional(0, 1);
  // One positional argument is allowed, but not beside --config, as the two could name different
  // files.
  if (!args.positional.empty() && args.option("config")) {
    throw UsageError("give the file either as --config FILE or as FILE");
  }
  std::string path;
  if (!args.positional.empty()) {
    path = args.positional[0];
  } else {
    // The file every other command would read.
    const CtlConfigChoice choice = choose_ctl_config(
        args, [](const char* name) { return std::getenv(name); },
        [](const std::string& candidate) {
          // With the error_code form, a path that cannot be examined counts as absent instead of
          // throwing.
          std::error_code error;
          return std::filesystem::exists(candidate, error);
        });
    // When no file was found this is still the current folder's name, which goes on to the check
    // below.
    path = choice.path;
    if (!choice.source.empty())
      io.err << fmt::format("kelpctl: reading {} ({})\n", path, choice.source);
  }
  const std::vector<ConfigFinding> findings =
      read_and_check_config(
          path, [](const char* name) { return std::getenv(name); }, wall_clock_seconds())
          .findings;
  if (args.option("json")) {
    // Indexed by the number of the Severity value, so the order must match the enum; the same
    // holds for kLabels and counts below.
    static constexpr const char* kNames[] = {"error", "warning", "note"};
    nlohmann::json list = nlohmann::json::array();
    std::size_t errors = 0;
    for (const ConfigFinding& finding : findings) {
      list.push_back(
          {{"severity", kNames[static_cast<int>(finding.severity)]}, {"text", finding.text}});
      if (finding.severity == ConfigFinding::Severity::error) ++errors;
    }
    // The replace handler puts U+FFFD for bytes that are not UTF-8 in the path or a finding, where
    // dump would otherwise throw.
    io.out << nlohmann::json{{"file", path}, {"findings", std::move(list)}, {"errors", errors}}
                  .dump(2, ' ', false, nlohmann::json::error_handler_t::replace)
           << "\n";
    return errors == 0 ? 0 : 1;
  }
  std::size_t counts[3] = {};
  // One pass for each severity puts errors first and keeps the findings' own order within a
  // severity.
  for (const auto severity : {ConfigFinding::Severity::error, ConfigFinding::Severity::warning,
                              ConfigFinding::Severity::note}) {
    for (const ConfigFinding& finding : findings) {
      if (finding.severity != severity) continue;
      static constexpr const char* kLabels[] = {"error: ", "warning: ", "note: "};
      io.out << kLabels[static_cast<int>(severity)] << finding.text << "\n";
      ++counts[static_cast<int>(severity)];
    }
  }
  const std::size_t errors = counts[0];
  io.out << fmt::format("{}: {}, {}{}\n", path, counted(errors, "error"),
                        counted(counts[1], "warning"),
                        counts[2] > 0 ? ", " + counted(counts[2], "note") : "");
  return errors == 0 ? 0 : 1;
}

}  // namespace kelpwarden
