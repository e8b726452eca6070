/*
 * Stands in for the query service and sets up the stores for worker tests. Clients made by a
 * QueryScript's factory share that one script by reference, so results are used up in a single
 * order whichever client asks, and the script must outlive the factory and its clients. The JSON
 * builders supply rules and results to feed in, and StoresFixture ties a Config to a live Redis
 * server and an in-memory log.
 */
#include "support/worker_fixture.h"

#include <stdexcept>

namespace kelpwarden::testing {
namespace {

class ScriptedClient final : public QueryClient {
 public:
  explicit ScriptedClient(QueryScript& script) : script_(script) {}

  // The query is recorded before anything can throw, so failed ones appear in `received` too. The
  // front entry is removed before its kind is checked, so a scripted failure happens once and the
  // next query gets the next entry.
  nlohmann::json query(const std::string& query_string) override {
    script_.received.push_back(query_string);
    if (script_.results.empty()) throw std::runtime_error("no scripted result left");
    auto next = std::move(script_.results.front());
    script_.results.pop_front();
    if (auto* error = std::get_if<std::string>(&next)) throw std::runtime_error(*error);
    return std::get<nlohmann::json>(std::move(next));
  }

 private:
  QueryScript& script_;
};

}  // namespace

// Each queued creation failure makes one call throw; clients_created counts successful creations
// only.
QueryClientFactory QueryScript::factory() {
  return [this](const nlohmann::json&) -> std::unique_ptr<QueryClient> {
    if (!creation_failures.empty()) {
      const std::string text = creation_failures.front();
      creation_failures.pop_front();
      throw std::runtime_error(text);
    }
    ++clients_created;
    return std::make_unique<ScriptedClient>(*this);
  };
}

// The row {"a", nullopt} becomes Data [{"ScalarValue": "a"}, {"NullValue": true}]. Every column is
// typed VARCHAR, and row lengths are not checked against the columns.
nlohmann::json query_result(const std::vector<std::string>& columns,
                            const std::vector<std::vector<std::optional<std::string>>>& rows) {
  nlohmann::json result{{"ColumnInfo", nlohmann::json::array()}, {"Rows", nlohmann::json::array()}};
  for (const auto& name : columns) {
    result["ColumnInfo"].push_back({{"Name", name}, {"Type", {{"ScalarType", "VARCHAR"}}}});
  }
  for (const auto& row : rows) {
    nlohmann::json data = nlohmann::json::array();
    for (const auto& cell : row) {
      data.push_back(cell ? nlohmann::json{{"ScalarValue", *cell}}
                          : nlohmann::json{{"NullValue", true}});
    }
    result["Rows"].push_back({{"Data", data}});
  }
  return result;
}

nlohmann::json cpu_rule(double alert_duration_secs) {
  nlohmann::json rule = nlohmann::json::parse(R"json({
    "name": "CPU usage",
    "query": "SELECT hostname, cpu, avg(measure_value::double) AS usage FROM monitoring.hosts WHERE measure_name = 'cpu_usage' AND time > ago({interval}) GROUP BY hostname, cpu",
    "query_interval": "15m",
    "warning": 80,
    "critical": 95.5,
    "fields": {"hostname": "hostname", "objectname": "cpu", "value": "usage"},
    "alert_threshold": "above",
    "messages": {
      "normal": "{name} on {host}/{obj} is back to {measure:.1f}%",
      "warning": "{name} on {host}/{obj} is {measure:.1f}% (warning at {warning})",
      "critical": "{name} on {host}/{obj} is {measure:.1f}% (critical at {critical})"
    }
  })json");
  rule["alert_duration_secs"] = alert_duration_secs;
  return rule;
}

// The initializer reads server_.port() and hands log_ to the logger's sink, so both members must
// stay declared before config_.
StoresFixture::StoresFixture()
    : config_(ConfigOptions{
          .logger = make_logger(true, std::make_shared<spdlog::sinks::ostream_sink_mt>(log_)),
          .work_threads = std::nullopt,
          .check_store = StoreSettings{"127.0.0.1", "store", server_.port()},
          .state_store = StoreSettings{"127.0.0.1", "state", server_.port()},
          .daemon_config = nlohmann::json{{"timestream", {{"region", "eu-west-1"}}}},
          .alerts_enabled = std::nullopt}) {}

// A zero wait takes only what is already queued and leaves the queue empty; an empty queue gives
// an empty vector.
std::vector<AlertPair> StoresFixture::drain(BlockingQueue<AlertPair>& queue) {
  std::vector<AlertPair> entries;
  while (auto entry = queue.take(std::chrono::milliseconds(0)))
    entries.push_back(std::move(*entry));
  return entries;
}

std::vector<AlertPair> StoresFixture::drain(MetricQueue& queue) {
  std::vector<AlertPair> entries;
  while (auto entry = queue.take(std::chrono::milliseconds(0)))
    entries.push_back(std::move(*entry));
  return entries;
}

// The key prefix must match the check store's "store" in the constructor. The text is stored as
// given, so a test can also store invalid JSON.
void StoresFixture::set_check(const std::string& name, const std::string& json_text) {
  server_.command({"SET", "store:" + name, json_text});
}

}  // namespace kelpwarden::testing
