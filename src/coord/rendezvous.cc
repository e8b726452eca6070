#include "coord/rendezvous.h"

namespace kelpwarden {
namespace {

constexpr std::uint64_t kFnvOffset = 14695981039346656037ULL;
constexpr std::uint64_t kFnvPrime = 1099511628211ULL;

std::uint64_t fnv1a(std::uint64_t hash, std::string_view bytes) {
  for (const char byte : bytes) {
    hash ^= static_cast<unsigned char>(byte);
    hash *= kFnvPrime;
  }
  return hash;
}

// FNV alone spreads keys that differ in their last bytes poorly over the high bits; this
// finalizer mixes every bit into every other.
std::uint64_t mix(std::uint64_t value) {
  value ^= value >> 33;
  value *= 0xff51afd7ed558ccdULL;
  value ^= value >> 33;
  value *= 0xc4ceb9fe1a85ec53ULL;
  value ^= value >> 33;
  return value;
}

}  // namespace

std::uint64_t rendezvous_weight(std::string_view member, std::string_view key) {
  // The member's length first, so that ("ab", "c") and ("a", "bc") weigh differently.
  const std::string length = std::to_string(member.size()) + ":";
  return mix(fnv1a(fnv1a(fnv1a(kFnvOffset, length), member), key));
}

std::size_t rendezvous_owner(std::string_view key, const std::vector<std::string>& members) {
  std::size_t owner = members.size();
  std::uint64_t best = 0;
  for (std::size_t i = 0; i < members.size(); ++i) {
    const std::uint64_t weight = rendezvous_weight(members[i], key);
    // Ties (practically never) go to the smaller id, so that the order of the list never matters.
    if (owner == members.size() || weight > best ||
        (weight == best && members[i] < members[owner])) {
      owner = i;
      best = weight;
    }
  }
  return owner;
}

}  // namespace kelpwarden
