/*
 * Makes bcrypt hashes, judges whether a text is one, and checks passwords against them through the
 * crypt library. PasswordCheck::accepts first looks for a digest of the user, password and hash
 * among the remembered successes and runs bcrypt when it finds none. Two mutexes split the work:
 * one is held for brief use of the remembered set, the other for the whole of a slow check. The
 * hashes are const, so threads read them without a lock.
 */
#include "http/password_hash.h"

#include <crypt.h>
#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <array>
#include <cstring>
#include <memory>

namespace kelpwarden {
namespace {

// Passwords remembered after a successful check; enough for a few scrapers and people.
constexpr std::size_t kRemembered = 64;
// Four characters of prefix, two of cost, one $ and 53 of salt and digest: 4 + 2 + 1 + 53 = 60.
constexpr std::size_t kBcryptLength = 60;

// The NUL between the parts keeps "ab" with "c" apart from "a" with "bc". Hashing the whole means
// that the remembered set holds no plain password.
std::string digest(const std::string& user, const std::string& password, const std::string& hash) {
  const std::string input = user + '\0' + password + '\0' + hash;
  std::array<unsigned char, EVP_MAX_MD_SIZE> out{};
  unsigned int size = 0;
  EVP_Digest(input.data(), input.size(), out.data(), &size, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<const char*>(out.data()), size);
}

// The stored hash serves as the setting: crypt_r reads prefix, cost and salt from it, so the right
// password reproduces the whole text.
bool crypt_matches(const std::string& password, const std::string& hash) {
  // Zeroed, as crypt_r wants before first use, and on the heap because crypt_data is large for a
  // thread's stack.
  auto data = std::make_unique<crypt_data>();
  const char* made = ::crypt_r(password.c_str(), hash.c_str(), data.get());
  // The library reports failure by null or by a text beginning with '*', which no bcrypt hash
  // does.
  if (made == nullptr || made[0] == '*') return false;
  const std::size_t size = std::strlen(made);
  // Sizes are compared first so that CRYPTO_memcmp, whose time does not depend on where the bytes
  // differ, stays inside both texts.
  return size == hash.size() && CRYPTO_memcmp(made, hash.data(), size) == 0;
}

}  // namespace

std::optional<std::string> bcrypt_hash_problem(const std::string& hash) {
  if (hash.rfind("$2b$", 0) != 0 && hash.rfind("$2y$", 0) != 0 && hash.rfind("$2a$", 0) != 0) {
    return "is not a bcrypt hash (one begins with $2b$, $2y$ or $2a$; kelpctl hash-password makes "
           "one)";
  }
  if (hash.size() != kBcryptLength || ::crypt_checksalt(hash.c_str()) != CRYPT_SALT_OK) {
    return "is not a whole bcrypt hash (60 characters: $2b$, a cost of two digits, $ and 53 "
           "characters)";
  }
  return std::nullopt;
}

std::string bcrypt_hash(const std::string& password, int cost) {
  if (cost < 4 || cost > 31) throw PasswordHashError("the cost must be from 4 to 31");
  std::array<char, CRYPT_GENSALT_OUTPUT_SIZE> salt{};
  // With no random bytes given, the library draws the salt from the system itself.
  if (::crypt_gensalt_rn("$2b$", static_cast<unsigned long>(cost), nullptr, 0, salt.data(),
                         static_cast<int>(salt.size())) == nullptr) {
    throw PasswordHashError(
        fmt::format("the crypt library cannot make a bcrypt salt: {}", std::strerror(errno)));
  }
  auto data = std::make_unique<crypt_data>();
  const char* made = ::crypt_r(password.c_str(), salt.data(), data.get());
  if (made == nullptr || made[0] == '*') {
    throw PasswordHashError("the crypt library cannot make a bcrypt hash");
  }
  return made;
}

PasswordCheck::PasswordCheck(std::map<std::string, std::string> user_hashes)
    : hashes_(std::move(user_hashes)), stand_in_(bcrypt_hash("", 10)) {}

bool PasswordCheck::accepts(const std::string& user, const std::string& password) {
  const auto known = hashes_.find(user);
  const std::string& hash = known != hashes_.end() ? known->second : stand_in_;
  const std::string key = digest(user, password, hash);
  {
    std::lock_guard lock(remembered_mutex_);
    if (known != hashes_.end() && remembered_.count(key) != 0) return true;
  }
  bool matches = false;
  {
    std::lock_guard lock(checking_);
    matches = crypt_matches(password, hash);
  }
  // A match with stand_in_ must not let an unknown user in, so the lookup's result counts here
  // too.
  if (!matches || known == hashes_.end()) return false;
  std::lock_guard lock(remembered_mutex_);
  // The set is emptied rather than aged: the 65th success leaves one entry, and the others each
  // pay for one more bcrypt check.
  if (remembered_.size() >= kRemembered) remembered_.clear();
  remembered_.insert(key);
  return true;
}

}  // namespace kelpwarden
