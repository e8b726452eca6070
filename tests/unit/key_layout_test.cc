/*
 * Checks that a layout turns a name into a full key by putting the prefix and a colon before it,
 * and that it gets the same name back from that key.
 */
#include "store/key_layout.h"

#include <gtest/gtest.h>

namespace kelpwarden {
namespace {

struct LayoutCase {
  std::string prefix;
  // Counts the pieces between colons, not characters: team:rules is 2, and an empty prefix is
  // still 1, because its keys begin with a colon.
  std::size_t prefix_len;
  std::string name;
  std::string full_key;
};

TEST(KeyLayoutTest, FullKeysAndListedNamesRoundTrip) {
  const LayoutCase cases[] = {
      {"store", 1, "metricquery:cpu", "store:metricquery:cpu"},
      {"team:rules", 2, "metricquery:cpu", "team:rules:metricquery:cpu"},
      {"", 1, "metricquery:cpu", ":metricquery:cpu"},
      {"store", 1, "metricquery:team1:cpu", "store:metricquery:team1:cpu"},
      {"caf\xc3\xa9", 1, "web01:\xe2\x82\xac", "caf\xc3\xa9:web01:\xe2\x82\xac"},
  };
  for (const LayoutCase& c : cases) {
    SCOPED_TRACE("prefix '" + c.prefix + "'");
    const KeyLayout layout(c.prefix);
    EXPECT_EQ(layout.prefix_len(), c.prefix_len);
    EXPECT_EQ(layout.full_key(c.name), c.full_key);
    EXPECT_EQ(layout.listed_name(c.full_key), c.name);
  }
}

TEST(KeyLayoutTest, DefaultPrefixIsStore) {
  const KeyLayout layout;
  EXPECT_EQ(layout.prefix(), "store");
  EXPECT_EQ(layout.listing_run("metricquery"), "store:metricquery:");
}

}  // namespace
}  // namespace kelpwarden
