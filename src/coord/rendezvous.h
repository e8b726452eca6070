#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kelpwarden {

// Highest-random-weight (rendezvous) hashing: every instance computes the same owner for a key
// from the same member list, whatever its order, and a member joining or leaving moves only the
// keys it wins or held. The weights are fixed by this code, not by the platform: instances of
// one release always agree.
std::uint64_t rendezvous_weight(std::string_view member, std::string_view key);

// The index in `members` of the owner of `key`; members.size() when there are none.
std::size_t rendezvous_owner(std::string_view key, const std::vector<std::string>& members);

}  // namespace kelpwarden
