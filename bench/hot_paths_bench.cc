// Per-row costs of the daemon's hot paths: what one evaluated row or one alert costs in CPU,
// without the network. Run: build/bench/kelpwarden_bench
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include "alerting/velmora_event.h"
#include "core/number_text.h"
#include "core/value_text.h"
#include "metrics/influxdb_client.h"
#include "rules/row_evaluation.h"
#include "rules/rule.h"
#include "rules/template.h"
#include "state/state_tracker.h"

namespace kelpwarden {
namespace {

const nlohmann::json kRule = nlohmann::json::parse(R"json({
  "name": "CPU usage", "query": "SELECT * FROM t WHERE time > ago({interval})",
  "query_interval": "15m", "warning": 80, "critical": 95.5,
  "fields": {"hostname": "hostname", "objectname": "cpu", "value": "usage"},
  "alert_threshold": "above",
  "messages": {"normal": "{name} on {host}/{obj} is back to {measure:.1f}%",
               "warning": "{name} on {host}/{obj} is {measure:.1f}% (warning at {warning})",
               "critical": "{name} on {host}/{obj} is {measure:.1f}% (critical at {critical})"},
  "alert_duration_secs": 120})json");

nlohmann::json result_of(int rows) {
  nlohmann::json result{
      {"ColumnInfo", {{{"Name", "hostname"}}, {{"Name", "cpu"}}, {{"Name", "usage"}}}},
      {"Rows", nlohmann::json::array()}};
  for (int i = 0; i < rows; ++i) {
    result["Rows"].push_back({{"Data",
                               {{{"ScalarValue", "web" + std::to_string(i % 100)}},
                                {{"ScalarValue", std::to_string(i % 8)}},
                                {{"ScalarValue", std::to_string(50 + (i * 7) % 50) + ".25"}}}}});
  }
  return result;
}

void BM_FillMessage(benchmark::State& state) {
  RowDatum datum;
  datum.name = "CPU usage";
  datum.host = "web01";
  datum.obj = "3";
  datum.measure = 97.25;
  datum.warning = 80.0;
  datum.critical = 95.5;
  const nlohmann::json record = datum.template_record();
  const std::string text = kRule["messages"]["critical"];
  for (auto _ : state) benchmark::DoNotOptimize(fill_template(text, record));
}
BENCHMARK(BM_FillMessage);

void BM_ParseNumberText(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(parse_number_text(" 97.250_5e-1 "));
}
BENCHMARK(BM_ParseNumberText);

void BM_DoubleText(benchmark::State& state) {
  double value = 97.3;
  for (auto _ : state) {
    benchmark::DoNotOptimize(double_text(value));
    value += 0.001;
  }
}
BENCHMARK(BM_DoubleText);

// Reading and classifying the rows of one query result, without the stores.
void BM_ReadAndClassifyRows(benchmark::State& state) {
  const nlohmann::json result = result_of(static_cast<int>(state.range(0)));
  const ResultColumns columns = find_result_columns(result, kRule);
  for (auto _ : state) {
    for (const nlohmann::json& row : result["Rows"]) {
      const RowDatum datum = read_row(row, columns, kRule);
      const int rc = classify(kRule["alert_threshold"], datum.measure, datum.warning.get<double>(),
                              datum.critical.get<double>());
      benchmark::DoNotOptimize(state_message(kRule, rc, datum));
    }
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ReadAndClassifyRows)->Arg(1)->Arg(1000);

// The tracker's per-row update over its in-memory store.
void BM_TrackerUpdate(benchmark::State& state) {
  double now = 1'700'000'000;
  StateTracker tracker([&now] { return now; });
  tracker.add("metricquery:cpu:web01:3", "normal");
  int i = 0;
  for (auto _ : state) {
    now += 60;
    benchmark::DoNotOptimize(
        tracker.update("metricquery:cpu:web01:3", (++i % 10) == 0 ? "critical" : "normal"));
  }
}
BENCHMARK(BM_TrackerUpdate);

void BM_SerializeEvent(benchmark::State& state) {
  VelmoraEventOptions options;
  options.flags = 1;
  options.rc = 2;
  options.hostname = "web01";
  options.object = "3";
  options.data = "CPU usage on web01/3 is 97.3% (critical at 95.5)";
  const VelmoraEvent event(options);
  for (auto _ : state) benchmark::DoNotOptimize(event.serialize());
}
BENCHMARK(BM_SerializeEvent);

// Formatting one measurement line into the metrics buffer (no flush).
void BM_QueueMeasurement(benchmark::State& state) {
  InfluxdbOptions options;
  options.dbname = "kelpwarden";
  options.max_queued = 1000;
  InfluxdbClient client(options);
  const NamedValues tags{{"rule", "metricquery:cpu"}, {"host", "web 01"}, {"object", "3"}};
  const NamedValues fields{{"rc", 2}, {"measure", 97.25}, {"warning", 80.0}, {"critical", 95.5}};
  for (auto _ : state) client.queue_measurement("kelpwarden", fields, tags, 1'700'000'000'000'000);
}
BENCHMARK(BM_QueueMeasurement);

}  // namespace
}  // namespace kelpwarden

BENCHMARK_MAIN();
