// Per-row costs of the daemon's hot paths: what one evaluated row or one alert costs in CPU,
// without the network. Run: build/bench/kelpwarden_bench
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include "alerting/velmora_event.h"
#include "bench/sample_workload.h"
#include "core/number_text.h"
#include "core/value_text.h"
#include "metrics/influxdb_client.h"
#include "rules/row_evaluation.h"
#include "rules/rule.h"
#include "rules/template.h"
#include "state/state_tracker.h"

namespace kelpwarden {
namespace {

RowDatum sample_datum() {
  RowDatum datum;
  datum.name = "CPU usage";
  datum.host = "web01";
  datum.obj = "3";
  datum.measure = 97.25;
  datum.warning = 80.0;
  datum.critical = 95.5;
  return datum;
}

void BM_FillMessage(benchmark::State& state) {
  const nlohmann::json record = sample_datum().template_record();
  const std::string text = bench::sample_rule()["messages"]["critical"];
  for (auto _ : state) benchmark::DoNotOptimize(fill_template(text, record));
}
BENCHMARK(BM_FillMessage);

// What each row costs for its alert text: the fields and the fill of the critical message. Once by
// building the row's JSON record as before, once straight from the row's fields.
void BM_RecordAndFillMessage(benchmark::State& state) {
  const RowDatum datum = sample_datum();
  const std::string text = bench::sample_rule()["messages"]["critical"];
  for (auto _ : state) benchmark::DoNotOptimize(fill_template(text, datum.template_record()));
}
BENCHMARK(BM_RecordAndFillMessage);

void BM_FillMessageFromFields(benchmark::State& state) {
  const RowDatum datum = sample_datum();
  const std::string text = bench::sample_rule()["messages"]["critical"];
  for (auto _ : state) benchmark::DoNotOptimize(datum.fill(text));
}
BENCHMARK(BM_FillMessageFromFields);

// The dearest message a rule may have: N fields of the widest format allowed. Its cost stays that
// of the text an alert may carry, however many fields follow.
void BM_WidestMessage(benchmark::State& state) {
  const RowDatum datum = sample_datum();
  const nlohmann::json rule = [&] {
    nlohmann::json record = bench::sample_rule();
    std::string text;
    for (int i = 0; i < state.range(0); ++i) text += "{host:>4096}";
    record["messages"]["critical"] = text;
    return record;
  }();
  for (auto _ : state) benchmark::DoNotOptimize(state_message(rule, RC_CRITICAL, datum));
}
BENCHMARK(BM_WidestMessage)->Arg(1)->Arg(40)->Arg(4000);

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
  const nlohmann::json& rule = bench::sample_rule();
  const ResultPage page =
      ResultPage::of_json(bench::sample_result(static_cast<int>(state.range(0))));
  const ResultColumns columns = find_result_columns(page, rule);
  for (auto _ : state) {
    for (std::size_t row = 0; row < page.rows(); ++row) {
      const RowDatum datum = read_row(page, row, columns, rule);
      const int rc = classify(rule["alert_threshold"], datum.measure, datum.warning.get<double>(),
                              datum.critical.get<double>());
      benchmark::DoNotOptimize(state_message(rule, rc, datum));
    }
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ReadAndClassifyRows)->Arg(1)->Arg(1000);

// A page of the service's answer as the worker gets it: parsed, then each row's three cells read.
void BM_ParsePageAndReadRows(benchmark::State& state) {
  const nlohmann::json& rule = bench::sample_rule();
  const std::string answer = bench::sample_result(static_cast<int>(state.range(0))).dump();
  for (auto _ : state) {
    const ResultPage page = ResultPage::parse(answer);
    const ResultColumns columns = find_result_columns(page, rule);
    for (std::size_t row = 0; row < page.rows(); ++row) {
      benchmark::DoNotOptimize(read_row(page, row, columns, rule));
    }
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(answer.size()));
}
BENCHMARK(BM_ParsePageAndReadRows)->Arg(1000)->Arg(20000);

// The same page read through a document of the whole answer (how pages were read before), for
// comparison: the parse and the three cells of each row, no datum.
void BM_ParsePageAsDocument(benchmark::State& state) {
  const std::string answer = bench::sample_result(static_cast<int>(state.range(0))).dump();
  for (auto _ : state) {
    const nlohmann::json page = nlohmann::json::parse(answer);
    for (const nlohmann::json& row : page.at("Rows")) {
      const nlohmann::json& data = row.at("Data");
      for (std::size_t column = 0; column < 3; ++column) {
        benchmark::DoNotOptimize(data.at(column).at("ScalarValue").get_ref<const std::string&>());
      }
    }
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(answer.size()));
}
BENCHMARK(BM_ParsePageAsDocument)->Arg(1000)->Arg(20000);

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
