/*
 * Checks that keys are shared out among members by weight, so that members computing on their own
 * reach the same answer. The owner function returns an index into the member list; the helper
 * turns it into a name, because indexes shift when the list changes. The tests cover even spread,
 * few moves when membership changes, independence from list order, and fixed weights.
 */
#include "coord/rendezvous.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

namespace kelpwarden {
namespace {

using Members = std::vector<std::string>;

std::vector<std::string> rule_names(int count) {
  std::vector<std::string> names;
  for (int i = 0; i < count; ++i) names.push_back("metricquery:rule" + std::to_string(i));
  return names;
}

std::map<std::string, std::string> owners(const std::vector<std::string>& keys,
                                          const Members& members) {
  std::map<std::string, std::string> owner_of;
  // The list must not be empty: the index 0 returned for no members would point past its end.
  for (const std::string& key : keys) owner_of[key] = members[rendezvous_owner(key, members)];
  return owner_of;
}

const Members kThree{"web1:100:1765884000000", "web2:100:1765884000000", "web2:101:1765884000500"};

TEST(RendezvousTest, SpreadsKeysEvenlyOverTheMembers) {
  std::map<std::string, int> share;
  for (const auto& [key, owner] : owners(rule_names(3000), kThree)) ++share[owner];
  // A member that won nothing has no entry at all, so the loop alone would miss it.
  ASSERT_EQ(share.size(), 3u);
  for (const auto& [owner, count] : share) {
    // An even share is 3000 / 3 = 1000 keys; 15 percent either way is allowed.
    EXPECT_GT(count, 850) << owner;
    EXPECT_LT(count, 1150) << owner;
  }
}

TEST(RendezvousTest, AMemberLeavingOrJoiningMovesOnlyTheKeysItHeldOrWins) {
  const std::vector<std::string> keys = rule_names(1000);
  const auto before = owners(keys, kThree);
  // Leaving out the middle member moves the last from index 2 to 1, which the comparison by name
  // does not notice.
  const Members two{kThree[0], kThree[2]};
  const auto after_leaving = owners(keys, two);
  int moved = 0;
  for (const std::string& key : keys) {
    if (before.at(key) == kThree[1]) {
      ++moved;
      continue;
    }
    EXPECT_EQ(after_leaving.at(key), before.at(key)) << key;
  }
  // Without this the test could pass with the departed member having owned no key.
  EXPECT_GT(moved, 0);
  // Joining again takes back exactly what it had.
  EXPECT_EQ(owners(keys, kThree), before);
}

TEST(RendezvousTest, TheOrderOfTheMemberListDoesNotMatter) {
  Members shuffled = kThree;
  std::reverse(shuffled.begin(), shuffled.end());
  EXPECT_EQ(owners(rule_names(200), shuffled), owners(rule_names(200), kThree));
}

TEST(RendezvousTest, NoMembersOwnNothing) {
  // 0 stands for no members as well as for the first one, so a caller has to check for an empty
  // list itself.
  EXPECT_EQ(rendezvous_owner("metricquery:cpu", {}), 0u);
  EXPECT_EQ(rendezvous_owner("metricquery:cpu", {"only"}), 0u);
}

// Instances of one release must agree wherever they run: the weights are part of the protocol
// between them.
TEST(RendezvousTest, WeightsAreFixed) {
  EXPECT_EQ(rendezvous_weight("web1:100:1765884000000", "metricquery:cpu"),
            17656603893993629132ULL);
  EXPECT_EQ(rendezvous_weight("", ""), 1809835532534700500ULL);
  // Joined, both pairs read abc: the border between member and key has to count in the weight.
  EXPECT_NE(rendezvous_weight("ab", "c"), rendezvous_weight("a", "bc"));
}

}  // namespace
}  // namespace kelpwarden
