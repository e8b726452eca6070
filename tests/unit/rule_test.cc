#include "rules/rule.h"

#include <gtest/gtest.h>

#include <cmath>

#include "rules/row_evaluation.h"

namespace kelpwarden {
namespace {

using nlohmann::json;

TEST(ClassifyTest, StrictComparisonsCriticalFirst) {
  const double nan = std::nan("");
  struct Case {
    const char* direction;
    double measure, warning, critical;
    int rc;
  };
  const Case cases[] = {
      {"above", 80, 80, 95.5, 0},    {"above", 80.1, 80, 95.5, 1}, {"above", 95.5, 80, 95.5, 1},
      {"above", 97.26, 80, 95.5, 2}, {"above", 85, 90, 80, 2},     {"above", 75, 90, 80, 0},
      {"below", 20, 20, 10, 0},      {"below", 15, 20, 10, 1},     {"below", 9.9, 20, 10, 2},
      {"above", nan, 80, 95, 0},     {"below", nan, 80, 95, 0},    {"Above", 1e9, 80, 95, 0},
      {"sideways", -1e9, 80, 95, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.direction) + " " + std::to_string(c.measure));
    EXPECT_EQ(classify(c.direction, c.measure, c.warning, c.critical), c.rc);
  }
  EXPECT_EQ(classify(json(5), 1e9, 80, 95), 0);
}

TEST(ColumnLookupTest, FirstExactMatchOrNothing) {
  const json result = json::parse(R"({"ColumnInfo": [{"Name": "hostname"}, {"Name": "cpu"},
                                                     {"Name": "usage"}, {"Name": "cpu"}],
                                      "Rows": []})");
  const json cpu = "cpu", upper = "CPU", empty = "", missing = "disk";
  EXPECT_EQ(res_get_column_num_by_name(&result, &cpu), 1u);
  EXPECT_EQ(res_get_column_num_by_name(&result, &upper), std::nullopt);
  EXPECT_EQ(res_get_column_num_by_name(&result, &empty), std::nullopt);
  EXPECT_EQ(res_get_column_num_by_name(&result, &missing), std::nullopt);
  EXPECT_EQ(res_get_column_num_by_name(&result, nullptr), std::nullopt);
  EXPECT_EQ(res_get_column_num_by_name(nullptr, &cpu), std::nullopt);
  const json empty_result = json::object(), no_columns = json{{"Rows", json::array()}};
  EXPECT_EQ(res_get_column_num_by_name(&empty_result, &cpu), std::nullopt);
  EXPECT_EQ(res_get_column_num_by_name(&no_columns, &cpu), std::nullopt);
}

TEST(ThresholdTest, NumbersAndNumberTextConvert) {
  EXPECT_EQ(threshold_value(json(80), "warning"), 80.0);
  EXPECT_EQ(threshold_value(json(95.5), "critical"), 95.5);
  EXPECT_EQ(threshold_value(json(" 1_000 "), "warning"), 1000.0);
  for (const json& bad : {json(nullptr), json::array({1}), json::object(), json("high")}) {
    SCOPED_TRACE(bad.dump());
    EXPECT_THROW(threshold_value(bad, "warning"), RuleError);
  }
}

TEST(PrepareQueryTest, FillsIntervalAndThresholdsAsDecoded) {
  const json rule = json::parse(R"({"query": "ago({interval}) >= {warning} < {critical}",
                                    "query_interval": "15m", "warning": 80, "critical": 95.5})");
  EXPECT_EQ(prepare_query(rule), "ago(15m) >= 80 < 95.5");
  for (const char* broken :
       {R"({"query_interval": "1m", "warning": 1, "critical": 2})",
        R"({"query": "{interval}", "warning": 1, "critical": 2})",
        R"({"query": "{nope}", "query_interval": "1m", "warning": 1, "critical": 2})",
        R"({"query": "{interval}", "query_interval": null, "warning": 1, "critical": 2})",
        R"({"query": 5, "query_interval": "1m", "warning": 1, "critical": 2})"}) {
    SCOPED_TRACE(broken);
    EXPECT_THROW(prepare_query(json::parse(broken)), RuleError);
  }
}

}  // namespace
}  // namespace kelpwarden

namespace kelpwarden {
namespace {

// A query language's own braces that are not doubled fail the template; the failure shows the
// query as it would read with them doubled, and says nothing of the kind for a misspelt
// placeholder.
TEST(PrepareQueryTest, TheLanguagesOwnBracesAreShownDoubled) {
  struct Case {
    std::string query;
    std::string error;
  };
  const std::vector<Case> cases{
      {R"(SELECT mean(v) FROM cpu WHERE host =~ /web{2}/ AND time > now() - {interval})",
       R"(; braces that the query itself needs are written doubled: SELECT mean(v) FROM cpu WHERE host =~ /web{{2}}/ AND time > now() - {interval})"},
      {R"(up{job="node"} > {warning})",
       R"(; braces that the query itself needs are written doubled: up{{job="node"}} > {warning})"},
      {"SELECT x WHERE time > now() - {intervall}", ""},
  };
  for (const Case& c : cases) {
    nlohmann::json rule{
        {"query", c.query}, {"query_interval", "5m"}, {"warning", 1}, {"critical", 2}};
    try {
      prepare_query(rule);
      ADD_FAILURE() << c.query << ": no error";
    } catch (const RuleError& error) {
      const std::string text = error.what();
      EXPECT_EQ(text.rfind("the query template cannot be filled: ", 0), 0u) << text;
      if (c.error.empty()) {
        EXPECT_EQ(text.find("doubled"), std::string::npos) << text;
      } else {
        EXPECT_EQ(text.substr(text.size() - std::min(text.size(), c.error.size())), c.error)
            << text;
      }
    }
  }
  // Doubled as the hint says, the query is filled.
  EXPECT_EQ(prepare_query({{"query", R"(up{{job="node"}} > {warning})"},
                           {"query_interval", "5m"},
                           {"warning", 1},
                           {"critical", 2}}),
            R"(up{job="node"} > 1)");
}

}  // namespace
}  // namespace kelpwarden
