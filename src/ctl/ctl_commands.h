#pragma once

#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "ctl/kelpctl.h"

namespace kelpwarden {

// A command line the command cannot run with; what() says why. Exit status 2.
class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A command's options (`--name value` or `--name=value`) and its other arguments, in order.
struct CtlArgs {
  std::map<std::string, std::string> options;
  std::vector<std::string> positional;

  std::optional<std::string> option(const std::string& name) const;
  // Throws UsageError unless there are between `min` and `max` other arguments.
  void expect_positional(std::size_t min, std::size_t max) const;
};

// Splits a command's arguments. Every option must be one of `known`, which take a value, or of
// `flags`, which take none (their value is "true").
CtlArgs parse_ctl_args(const std::vector<std::string>& args, const std::vector<std::string>& known,
                       const std::vector<std::string>& flags = {});

// A TCP port number (0 to 65535) written in decimal; throws UsageError for anything else.
int port_number(const std::string& text);

int fill_command(const CtlArgs& args, CtlStreams& io);
int lint_command(const CtlArgs& args, CtlStreams& io);
int dry_run_command(const CtlArgs& args, CtlStreams& io);
int test_command(const CtlArgs& args, CtlStreams& io);
int check_config_command(const CtlArgs& args, CtlStreams& io);
int states_command(const CtlArgs& args, CtlStreams& io);
int silence_command(const CtlArgs& args, CtlStreams& io);
int instances_command(const CtlArgs& args, CtlStreams& io);
int decode_command(const CtlArgs& args, CtlStreams& io);
int sink_command(const CtlArgs& args, CtlStreams& io);
int rules_command(const CtlArgs& args, CtlStreams& io);
int why_command(const CtlArgs& args, CtlStreams& io);
int hash_password_command(const CtlArgs& args, CtlStreams& io);
int query_command(const CtlArgs& args, CtlStreams& io);

}  // namespace kelpwarden
