#include <fmt/format.h>
#include <termios.h>
#include <unistd.h>

#include <iostream>
#include <istream>
#include <optional>
#include <ostream>

#include "core/int_text.h"
#include "ctl/ctl_commands.h"
#include "http/password_hash.h"

namespace kelpwarden {
namespace {

// Typing at a terminal: asked for on standard error, and not echoed, so that it stays off the
// screen (and any recording of it). Restores the terminal when it goes.
class HiddenTyping {
 public:
  explicit HiddenTyping(std::ostream& err) : err_(err) {
    if (::isatty(STDIN_FILENO) != 1 || ::tcgetattr(STDIN_FILENO, &saved_) != 0) return;
    termios quiet = saved_;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    active_ = ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet) == 0;
    if (active_) err << "Password: " << std::flush;
  }
  ~HiddenTyping() {
    if (!active_) return;
    ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved_);
    err_ << "\n";
  }
  HiddenTyping(const HiddenTyping&) = delete;
  HiddenTyping& operator=(const HiddenTyping&) = delete;

 private:
  std::ostream& err_;
  termios saved_{};
  bool active_ = false;
};

}  // namespace

// Reads one password from standard input (its first line, without the line end: `echo`, a pipe
// or typing it, unechoed, all work) and prints its bcrypt hash for the endpoint's
// basic_auth_users. The password is never an argument, where every user's `ps` would show it.
int hash_password_command(const CtlArgs& args, CtlStreams& io) {
  args.expect_positional(0, 0);
  int cost = 10;
  if (const auto text = args.option("cost")) {
    const std::optional<std::int64_t> parsed = parse_int_text(*text);
    if (!parsed || *parsed < 4 || *parsed > 31) {
      throw UsageError(fmt::format("--cost must be a whole number from 4 to 31, not '{}'", *text));
    }
    cost = static_cast<int>(*parsed);
  }
  std::string password;
  {
    // Only the process's own standard input can be a terminal; tests hand other streams.
    std::optional<HiddenTyping> hidden;
    if (&io.in == &std::cin) hidden.emplace(io.err);
    std::getline(io.in, password);
  }
  if (!password.empty() && password.back() == '\r') password.pop_back();
  if (password.empty()) {
    io.err << "kelpctl hash-password: no password on standard input\n";
    return 1;
  }
  io.out << bcrypt_hash(password, cost) << "\n";
  return 0;
}

}  // namespace kelpwarden
