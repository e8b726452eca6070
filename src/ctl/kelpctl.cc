/*
 * Runs the kelpctl command line from a table of commands. run_kelpctl answers help and version
 * requests itself, otherwise finds the named command, parses the remaining arguments against the
 * options that its table entry allows, and calls its function with output streams that escape
 * control characters. Problems travel as exceptions: a UsageError becomes status 2 with the
 * command's synopsis, other standard exceptions become status 1, and without one the command's own
 * return value is the status.
 */
#include "ctl/kelpctl.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <functional>
#include <ostream>

#include "core/did_you_mean.h"
#include "core/version.h"
#include "ctl/ctl_commands.h"
#include "ctl/terminal_output.h"

namespace kelpwarden {
namespace {

// One row of the command table. Option and flag names are written without the leading dashes, as
// parse_ctl_args compares them. The synopsis omits the first "kelpctl", which the help printers
// add, so further lines of a long synopsis must carry their own.
struct Command {
  const char* name;
  std::vector<std::string> options;  // each takes a value
  std::vector<std::string> flags;    // each takes none
  int (*run)(const CtlArgs&, CtlStreams&);
  const char* synopsis;
  const char* summary;
};

// Built on the first call and kept for the life of the program, so the reference stays valid. The
// order here is the order of the help text. An option that a command reads must be listed in its
// entry, or parsing rejects it before the command runs.
const std::vector<Command>& commands() {
  static const std::vector<Command> all{
      {"fill",
       {},
       {},
       fill_command,
       "fill TEMPLATE [RECORD]",
       "fill a query or message template from a JSON object"},
      {"lint",
       {"config", "redis-port"},
       {"json"},
       lint_command,
       "lint [--config FILE] [--json] [FILE|DIR...]",
       "check every rule and override in the check store, or in rule files\n"
       "      (no store needed: each a JSON object of key names and records;\n"
       "      a folder means its *.json files)"},
      {"rules",
       {"config", "redis-port"},
       {"dry-run", "prune", "json"},
       rules_command,
       "rules apply [--dry-run] [--prune] [--json] [--config FILE] DIR\n"
       "  kelpctl rules export [--config FILE] DIR",
       "apply: lint the rule files of DIR, show what they change in the check store\n"
       "      and write it (--dry-run: only show; --prune: also remove the rules and\n"
       "      overrides the files no longer have); export: write the check store's\n"
       "      rules and overrides into DIR as files that apply reads"},
      {"dry-run",
       {"config", "redis-port"},
       {"json"},
       dry_run_command,
       "dry-run RULE RESULT [--config FILE] [--json]",
       "classify the rows of a saved query result with a rule file\n"
       "      (overrides from the check store with --config)"},
      {"test",
       {},
       {"verbose", "json"},
       test_command,
       "test [--verbose] [--json] FILE...",
       "run rule tests: a rule, overrides and query results at given times,\n"
       "      with the alerts expected at each step; status 1 on any difference"},
      {"check-config",
       {"config"},
       {"json"},
       check_config_command,
       "check-config [--config FILE | FILE] [--json]",
       "check a daemon configuration offline and report every problem\n"
       "      (the file the other commands read by default; the VELMORA_* variables apply)"},
      {"states",
       {"config", "redis-port", "state", "limit"},
       {"json"},
       states_command,
       "states [--config FILE] [--state S] [--limit N] [--json] [RULE]",
       "show the tracked object states, of one rule or of all, sorted,\n"
       "      with where each stands in its alert timing"},
      {"silence",
       {"config", "redis-port", "rule", "host", "object", "for", "until", "start", "comment",
        "author", "every", "tz"},
       {"json", "all", "strict"},
       silence_command,
       "silence add [--rule GLOB] [--host GLOB] [--object GLOB] (--for DURATION | --until TIME)\n"
       "                [--start TIME] --comment TEXT [--author NAME] [--strict]\n"
       "  kelpctl silence add MATCHERS --every \"sat 22:00\" --for 4h [--tz ZONE] [--until TIME]\n"
       "                --comment TEXT\n"
       "  kelpctl silence list [--json] [--all]\n"
       "  kelpctl silence extend ID (--for DURATION | --until TIME)\n"
       "  kelpctl silence expire ID",
       "hold back the packets of matching objects for a while (maintenance);\n"
       "      add prints the new silence's id and warns when --rule matches no rule\n"
       "      (--strict: refuses); DURATION like 90m, 2h, 3d; TIME as ISO 8601\n"
       "      or Unix seconds; list shows active silences (--all: pending and recently\n"
       "      ended too) and how many objects each matches now; extend moves the end\n"
       "      (--for: from now); expire ends one at once"},
      {"why",
       {"config", "redis-port"},
       {"json"},
       why_command,
       "why [--config FILE] [--json] RULE HOST OBJECT",
       "explain an object: the thresholds in effect and where they come from,\n"
       "      its state, when its next packet would go out or why none will,\n"
       "      the silences that match it and its last decisions, newest first"},
      {"query",
       {"config", "redis-port", "rows"},
       {},
       query_command,
       "query [--config FILE] [--rows N] RULE",
       "run a rule's query now and print the columns and the first rows\n"
       "      (10 unless --rows) it returns: what its fields can name"},
      {"instances",
       {"config", "redis-port"},
       {"json"},
       instances_command,
       "instances [--config FILE] [--json]",
       "list the daemons sharing the check store's rules: when each was\n"
       "      last heard from and what its last cycle did"},
      {"decode",
       {},
       {},
       decode_command,
       "decode [FILE]",
       "print the events of 408-byte packets as JSON lines\n      (standard input without FILE)"},
      {"sink",
       {"host", "port", "cert", "key", "ca"},
       {},
       sink_command,
       "sink --cert F --key F --ca F [--host H] [--port P]",
       "receive events over mutual TLS and print them\n      as JSON lines (default "
       "127.0.0.1:5011)"},
      {"hash-password",
       {"cost"},
       {},
       hash_password_command,
       "hash-password [--cost N] < password",
       "print a bcrypt hash of the password on standard input, for\n"
       "      http.basic_auth_users (cost 10 unless given, 4 to 31)"},
  };
  return all;
}

std::string usage() {
  std::string text = "usage: kelpctl COMMAND [ARGS]\n\ncommands:\n";
  for (const Command& command : commands()) {
    // Only the first summary line gets its six-space indent here; continuation lines in the table
    // bring their own.
    text += fmt::format("  kelpctl {}\n      {}\n", command.synopsis, command.summary);
  }
  text +=
      "\n--config defaults to $KELPWARDEN_CONFIG, else kelpwarden.conf, else\n"
      "/etc/kelpwarden/kelpwarden.conf; the VELMORA_* variables apply as for the daemon.\n"
      "--redis-port N reaches the stores on port N instead of 6379.\n";
  return text;
}

}  // namespace

int run_kelpctl(const std::vector<std::string>& args, CtlStreams io) {
  if (args.empty()) {
    io.err << usage();
    return 2;
  }
  // These words are tested before the table, so a command with one of these names could not be
  // reached.
  if (args[0] == "-h" || args[0] == "--help" || args[0] == "help") {
    io.out << usage();
    return 0;
  }
  if (args[0] == "--version" || args[0] == "version") {
    io.out << version_text("kelpctl") << "\n";
    return 0;
  }
  for (const Command& command : commands()) {
    if (args[0] != command.name) continue;
    // A help request anywhere after the command name wins, and it is looked for before parsing, so
    // it works even beside wrong options. It also catches option values: "--comment -h" prints
    // help, while "--comment=-h" passes the text on.
    if (std::find_if(args.begin() + 1, args.end(), [](const std::string& arg) {
          return arg == "-h" || arg == "--help";
        }) != args.end()) {
      io.out << "usage: kelpctl " << command.synopsis << "\n" << command.summary << "\n";
      return 0;
    }
    // Names and texts from stores and results reach the terminal: no control they hold may drive
    // it (a colour, a title, the clipboard), whatever the command missed.
    ControlEscapingStream err(io.err, false);
    // The err stream is made before the try because the handlers below write through it; out has
    // to wait until the parsed options are known.
    try {
      const CtlArgs parsed = parse_ctl_args(std::vector<std::string>(args.begin() + 1, args.end()),
                                            command.options, command.flags);
      // decode and sink print JSON lines without having a --json flag, so they are named here to
      // get the same output treatment.
      const bool json = parsed.option("json").has_value() ||
                        std::string_view(command.name) == "decode" ||
                        std::string_view(command.name) == "sink";
      ControlEscapingStream out(io.out, json);
      // The input is passed on unwrapped: hash-password compares its address with std::cin to
      // decide whether to hide typing.
      CtlStreams escaped{io.in, out, err};
      return command.run(parsed, escaped);
    } catch (const UsageError& error) {
      // Both parse_ctl_args and the command itself can end up here, for instance through
      // expect_positional, so a wrong argument count also shows the synopsis.
      err << "kelpctl " << command.name << ": " << error.what() << "\nusage: kelpctl "
          << command.synopsis << "\n";
      return 2;
    } catch (const std::exception& error) {
      err << "kelpctl " << command.name << ": " << error.what() << "\n";
      return 1;
    }
  }
  // Reached only when no table name matched, since a matching command returns from inside the
  // loop. The names are collected so that a near miss can be suggested.
  std::vector<std::string> names;
  for (const Command& command : commands()) names.push_back(command.name);
  io.err << "kelpctl: unknown command '" << args[0] << "'" << did_you_mean(args[0], names)
         << "\nrun 'kelpctl --help' for the list of commands\n";
  return 2;
}

// Empty when the option was not given. A given flag holds "true", so has_value() is the test for
// flags, and "--name=" yields a present but empty string.
std::optional<std::string> CtlArgs::option(const std::string& name) const {
  const auto found = options.find(name);
  if (found == options.end()) return std::nullopt;
  return found->second;
}

// Both bounds are inclusive. The message names the first argument too many: with max 1 and two
// arguments, that is positional[1], the second.
void CtlArgs::expect_positional(std::size_t min, std::size_t max) const {
  if (positional.size() < min) throw UsageError("too few arguments");
  if (positional.size() > max) {
    throw UsageError(fmt::format("unexpected argument '{}'", positional[max]));
  }
}

// Accepts 0 to 65535 in plain digits and throws UsageError otherwise. 0 is let through because the
// sink takes it to mean any free port.
int port_number(const std::string& text) {
  std::size_t used = 0;
  int port = -1;
  try {
    // stoi throws on text without a number and on overflow; port then stays -1 and the test below
    // rejects it.
    port = std::stoi(text, &used);
  } catch (const std::exception&) {
  }
  // stoi skips leading blanks and takes a sign, so the first character must be a digit to refuse "
  // 80" and "+80". Comparing used with the length refuses "80x", where stoi stops after 2 of 3
  // characters; "70000" parses whole but fails the range.
  if (text.empty() || !std::isdigit(static_cast<unsigned char>(text[0])) || used != text.size() ||
      port < 0 || port > 65535) {
    throw UsageError(fmt::format("'{}' is not a port number", text));
  }
  return port;
}

// Splits arguments into positionals, in their given order, and a map of options. Options and
// positionals may be mixed freely, and when an option is repeated the last value stays.
CtlArgs parse_ctl_args(const std::vector<std::string>& args, const std::vector<std::string>& known,
                       const std::vector<std::string>& flags) {
  CtlArgs parsed;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // Anything shorter than three characters is positional, so "-" reaches decode as its name for
    // standard input. A bare "--" is positional too and does not end the options, and so is a
    // single-dash word such as "-x".
    if (arg.size() < 3 || arg.compare(0, 2, "--") != 0) {
      parsed.positional.push_back(arg);
      continue;
    }
    const std::size_t equals = arg.find('=');
    // For "--limit=5" the equals sign is at 7, so 5 characters from position 2 give "limit".
    // Without one, npos as the length takes the rest of the argument.
    const std::string name = arg.substr(2, equals == std::string::npos ? equals : equals - 2);
    if (std::find(flags.begin(), flags.end(), name) != flags.end()) {
      if (equals != std::string::npos) {
        throw UsageError(fmt::format("option '--{}' takes no value", name));
      }
      // Flags share the map with valued options; the stored text only marks them as given.
      parsed.options[name] = "true";
      continue;
    }
    if (std::find(known.begin(), known.end(), name) == known.end()) {
      throw UsageError(fmt::format("unknown option '--{}'", name));
    }
    if (equals != std::string::npos) {
      // Cut at the first equals sign, so the value may hold more of them: "--comment=a=b" gives
      // "a=b".
      parsed.options[name] = arg.substr(equals + 1);
    } else if (i + 1 < args.size()) {
      // The next argument is taken whatever it looks like, so "--comment --json" makes "--json"
      // the comment. Advancing i keeps it from being parsed again as an argument of its own.
      parsed.options[name] = args[++i];
    } else {
      throw UsageError(fmt::format("option '--{}' needs a value", name));
    }
  }
  return parsed;
}

}  // namespace kelpwarden
