#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>

namespace kelpwarden {

class PasswordHashError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Why `hash` is not a bcrypt hash that the system's crypt library can check ("$2b$", "$2y$" or
// "$2a$", a cost and 53 characters of salt and digest), or nothing when it is one.
std::optional<std::string> bcrypt_hash_problem(const std::string& hash);

// A bcrypt hash of `password` with a fresh random salt and 2^cost rounds (4 to 31); throws
// PasswordHashError when the crypt library cannot make one.
std::string bcrypt_hash(const std::string& password, int cost = 10);

// Checks user names and passwords against bcrypt hashes, as given in the configuration. A bcrypt
// check costs tens of milliseconds on purpose, so passwords that checked out are remembered (as
// digests, a bounded number) and later requests with them cost a hash lookup; only one check that
// is not remembered runs at a time, so clients with wrong passwords cannot take every core.
// An unknown user costs the same as a wrong password. Owns the hashes; thread-safe.
class PasswordCheck {
 public:
  explicit PasswordCheck(std::map<std::string, std::string> user_hashes);
  bool accepts(const std::string& user, const std::string& password);

 private:
  const std::map<std::string, std::string> hashes_;
  const std::string stand_in_;  // checked for an unknown user, so that the answer takes as long
  std::mutex checking_;         // one uncached bcrypt check at a time
  std::mutex remembered_mutex_;
  std::set<std::string> remembered_;
};

}  // namespace kelpwarden
