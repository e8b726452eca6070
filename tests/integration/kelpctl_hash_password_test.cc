/*
 * Checks the hash-password command by feeding it input in memory and then testing the printed hash
 * with PasswordCheck. Bad input and bad arguments must leave the output empty and give different
 * statuses.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "ctl/kelpctl.h"
#include "http/password_hash.h"

namespace kelpwarden {
namespace {

struct Outcome {
  int status;
  std::string out;
  std::string err;
};

Outcome kelpctl(const std::vector<std::string>& args, const std::string& input) {
  std::istringstream in(input);
  std::ostringstream out;
  std::ostringstream err;
  const int status = run_kelpctl(args, {in, out, err});
  return {status, out.str(), err.str()};
}

// The hash printed is one the endpoint accepts for that password, and only for it; the line end
// of the input (also a Windows one) is no part of the password.
TEST(KelpctlHashPasswordTest, PrintsAHashTheEndpointAccepts) {
  for (const std::string input : {"pa55 word\n", "pa55 word\r\n", "pa55 word"}) {
    // Cost 4 means 2^4 = 16 rounds of key setup, which keeps the hashes quick here; the default of
    // 10 below means 1024.
    const Outcome made = kelpctl({"hash-password", "--cost", "4"}, input);
    ASSERT_EQ(made.status, 0) << made.err;
    ASSERT_EQ(made.out.back(), '\n');
    const std::string hash = made.out.substr(0, made.out.size() - 1);
    EXPECT_EQ(bcrypt_hash_problem(hash), std::nullopt) << hash;
    EXPECT_EQ(hash.rfind("$2b$04$", 0), 0u) << hash;
    PasswordCheck check({{"u", hash}});
    EXPECT_TRUE(check.accepts("u", "pa55 word"));
    EXPECT_FALSE(check.accepts("u", "pa55 word\n"));
    EXPECT_FALSE(check.accepts("u", "pa55"));
    // The password must not be echoed along with its hash.
    EXPECT_EQ(made.out.find("pa55"), std::string::npos);
  }
  EXPECT_EQ(kelpctl({"hash-password"}, "x\n").out.rfind("$2b$10$", 0), 0u);
}

TEST(KelpctlHashPasswordTest, RefusesNoPasswordAndBadArguments) {
  const Outcome empty = kelpctl({"hash-password"}, "");
  EXPECT_EQ(empty.status, 1);
  EXPECT_EQ(empty.out, "");
  EXPECT_EQ(empty.err, "kelpctl hash-password: no password on standard input\n");
  // A lone line end is an empty password once it is stripped: status 1, while misused arguments
  // give 2.
  EXPECT_EQ(kelpctl({"hash-password"}, "\n").status, 1);
  // 3 and 32 lie just outside bcrypt's cost range of 4 to 31; a password given as an argument is
  // refused too.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"hash-password", "--cost", "3"},
        {"hash-password", "--cost", "32"},
        {"hash-password", "--cost", "ten"},
        {"hash-password", "secret-on-the-command-line"}}) {
    const Outcome refused = kelpctl(args, "x\n");
    EXPECT_EQ(refused.status, 2) << args.back();
    EXPECT_EQ(refused.out, "");
  }
}

}  // namespace
}  // namespace kelpwarden
