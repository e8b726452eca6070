#include "http/prometheus_text.h"

#include <gtest/gtest.h>

#include <limits>

namespace kelpwarden {
namespace {

TEST(PrometheusTextTest, FamiliesOnceWithHelpAndTypeAndLabelValuesEscaped) {
  PrometheusText page;
  page.family("kelpwarden_rule_runs_total", "counter", "Runs of the rule.\nHere.")
      .sample(3, {{"rule", "metricquery:a\"b\\c\nd"}})
      .sample(0.25, {{"rule", "x"}, {"state", "warning"}});
  page.family("kelpwarden_alerts_held", "gauge", "Held.")
      .sample(1e20)
      .sample(std::numeric_limits<double>::quiet_NaN());
  EXPECT_EQ(page.text(),
            "# HELP kelpwarden_rule_runs_total Runs of the rule.\\nHere.\n"
            "# TYPE kelpwarden_rule_runs_total counter\n"
            "kelpwarden_rule_runs_total{rule=\"metricquery:a\\\"b\\\\c\\nd\"} 3\n"
            "kelpwarden_rule_runs_total{rule=\"x\",state=\"warning\"} 0.25\n"
            "# HELP kelpwarden_alerts_held Held.\n"
            "# TYPE kelpwarden_alerts_held gauge\n"
            "kelpwarden_alerts_held 1e+20\n"
            "kelpwarden_alerts_held NaN\n");
}

}  // namespace
}  // namespace kelpwarden
