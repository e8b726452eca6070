#pragma once

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace kelpwarden::bench {

// The rule the benchmarks evaluate: a CPU rule like the demo's, with all three messages.
inline const nlohmann::json& sample_rule() {
  static const nlohmann::json rule = nlohmann::json::parse(R"json({
    "name": "CPU usage", "query": "SELECT * FROM t WHERE time > ago({interval})",
    "query_interval": "15m", "warning": 80, "critical": 95.5,
    "fields": {"hostname": "hostname", "objectname": "cpu", "value": "usage"},
    "alert_threshold": "above",
    "messages": {"normal": "{name} on {host}/{obj} is back to {measure:.1f}%",
                 "warning": "{name} on {host}/{obj} is {measure:.1f}% (warning at {warning})",
                 "critical": "{name} on {host}/{obj} is {measure:.1f}% (critical at {critical})"},
    "alert_duration_secs": 120})json");
  return rule;
}

// A query result in the service's shape with `rows` rows: eight objects per host, every row its
// own object, values spread over all three states.
inline nlohmann::json sample_result(int rows) {
  nlohmann::json result{
      {"ColumnInfo", {{{"Name", "hostname"}}, {{"Name", "cpu"}}, {{"Name", "usage"}}}},
      {"Rows", nlohmann::json::array()}};
  for (int i = 0; i < rows; ++i) {
    result["Rows"].push_back({{"Data",
                               {{{"ScalarValue", fmt::format("host{:04}", i / 8)}},
                                {{"ScalarValue", std::to_string(i % 8)}},
                                {{"ScalarValue", fmt::format("{}.25", 50 + (i * 7) % 50)}}}}});
  }
  return result;
}

}  // namespace kelpwarden::bench
