#include "core/key_names.h"

#include <gtest/gtest.h>

#include <set>
#include <tuple>

#include "rules/row_evaluation.h"
#include "state/state_rows.h"

namespace kelpwarden {
namespace {

RowDatum row(std::string host, std::string obj) {
  RowDatum datum;
  datum.host = std::move(host);
  datum.obj = std::move(obj);
  return datum;
}

// Names without ':' or '\' keep the keys they have always had (other tools read them); the others
// get the escaped form, and each pair reads back from its override key.
TEST(KeyNamesTest, KeysOfHostsAndObjects) {
  struct Case {
    std::string host, obj, objid, override_name;
  };
  const std::vector<Case> cases{
      {"web01", "3", "metricquery:cpu:web01:3", "mhst:web01:3"},
      {"web01", "/var/log", "metricquery:cpu:web01:/var/log", "mhst:web01:/var/log"},
      {"", "", "metricquery:cpu::", "mhst::"},
      {"10.0.0.1:9100", "cpu0", R"(metricquery:cpu:10.0.0.1\:9100:cpu0)",
       R"(mhst:10.0.0.1\:9100:cpu0)"},
      {"10.0.0.1", "9100:cpu0", R"(metricquery:cpu:10.0.0.1:9100\:cpu0)",
       R"(mhst:10.0.0.1:9100\:cpu0)"},
      {"fe80::1", "eth0", R"(metricquery:cpu:fe80\:\:1:eth0)", R"(mhst:fe80\:\:1:eth0)"},
      {R"(C:\)", R"(\\srv\share)", R"(metricquery:cpu:C\:\\:\\\\srv\\share)",
       R"(mhst:C\:\\:\\\\srv\\share)"},
      {R"(a\)", "b", R"(metricquery:cpu:a\\:b)", R"(mhst:a\\:b)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host + " / " + c.obj);
    EXPECT_EQ(object_id("metricquery:cpu", row(c.host, c.obj)), c.objid);
    EXPECT_EQ(override_key(row(c.host, c.obj)), c.override_name);
    const auto parts = split_host_object(std::string_view(c.override_name).substr(5));
    ASSERT_TRUE(parts.has_value());
    EXPECT_EQ(parts->first, c.host);
    EXPECT_EQ(parts->second, c.obj);
    EXPECT_EQ(read_key_parts(std::string_view(c.override_name).substr(5)).separators, 1u);
  }
}

// Pairs that joined to one key before, and names made of the escape characters themselves: every
// distinct (rule, host, object) has a state and an override of its own.
TEST(KeyNamesTest, NoTwoPairsShareAKey) {
  const std::vector<std::string> pieces{
      "", "a", ":", "\\", "a:", ":a", "a\\", "\\:", "\\\\", "a:b"};
  std::set<std::string> ids;
  std::set<std::string> overrides;
  std::size_t pairs = 0;
  for (const std::string rule : {"metricquery:r", "metricquery:r:a", "metricquery:r:a:b"}) {
    for (const std::string& host : pieces) {
      for (const std::string& obj : pieces) {
        ids.insert(object_id(rule, row(host, obj)));
        if (rule == std::string("metricquery:r")) overrides.insert(override_key(row(host, obj)));
        ++pairs;
      }
    }
  }
  EXPECT_EQ(ids.size(), pairs);
  EXPECT_EQ(overrides.size(), pieces.size() * pieces.size());
}

TEST(KeyNamesTest, SplittingRefusesWhatNoPairWrites) {
  for (const char* text : {"web01", "a:b:c", R"(a\x:b)", R"(a:b\)", R"(a\)"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(split_host_object(text).has_value());
  }
  const KeyPartsReading reading = read_key_parts(R"(a:b\x:c)");
  EXPECT_EQ(reading.separators, 2u);
  EXPECT_EQ(reading.bad_escape, 3u);
}

// The listing finds a state's rule by taking its host and object off the end of its id.
TEST(KeyNamesTest, AStatesRuleIsWhatComesBeforeItsHostAndObject) {
  struct Case {
    std::string id, host, object, rule;
  };
  const std::vector<Case> cases{
      {"metricquery:cpu:web01:3", "web01", "3", "metricquery:cpu"},
      {"metricquery:cpu:v2:web01:3", "web01", "3", "metricquery:cpu:v2"},
      {R"(metricquery:cpu:10.0.0.1\:9100:cpu0)", "10.0.0.1:9100", "cpu0", "metricquery:cpu"},
      {R"(metricquery:cpu:10.0.0.1:9100\:cpu0)", "10.0.0.1", "9100:cpu0", "metricquery:cpu"},
      // The daemon's own states, and those kept from before such names were escaped.
      {"kelpwarden:vm:kelpwarden/metricquery:cpu", "vm", "kelpwarden/metricquery:cpu",
       "kelpwarden"},
      {"metricquery:cpu:10.0.0.1:9100:cpu0", "10.0.0.1:9100", "cpu0", "metricquery:cpu"},
      // A record of another object: its id is all that can be shown.
      {"metricquery:cpu:web02:3", "web01", "3", "metricquery:cpu:web02:3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    const nlohmann::json record{
        {"last_change", 1},
        {"last_touched", 2},
        {"state", "normal"},
        {"data", {{"alert_hostname", c.host}, {"alert_object", c.object}, {"rc_text", "t"}}}};
    const StateRow row = read_state_row(c.id, record, 3);
    EXPECT_EQ(row.rule, c.rule);
    EXPECT_EQ(row.host, c.host);
    EXPECT_EQ(row.object, c.object);
  }
}

}  // namespace
}  // namespace kelpwarden
