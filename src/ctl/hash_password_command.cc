#include <fmt/format.h>

#include <istream>
#include <ostream>

#include "core/int_text.h"
#include "ctl/ctl_commands.h"
#include "http/password_hash.h"

namespace kelpwarden {

// Reads one password from standard input (its first line, without the line end: `echo`, a pipe
// or typing it all work) and prints its bcrypt hash for the endpoint's basic_auth_users. The
// password is never an argument, where every user's `ps` would show it.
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
  std::getline(io.in, password);
  if (!password.empty() && password.back() == '\r') password.pop_back();
  if (password.empty()) {
    io.err << "kelpctl hash-password: no password on standard input\n";
    return 1;
  }
  io.out << bcrypt_hash(password, cost) << "\n";
  return 0;
}

}  // namespace kelpwarden
