#pragma once

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <deque>
#include <sstream>
#include <variant>

#include "core/config.h"
#include "rules/query_client.h"
#include "support/redis_server.h"

namespace kelpwarden::testing {

// Query results handed out in order; a text in place of a result is a failure with that text.
struct QueryScript {
  std::deque<std::variant<nlohmann::json, std::string>> results;
  std::deque<std::string> creation_failures;  // texts of the next failed client creations
  std::vector<std::string> received;
  int clients_created = 0;

  QueryClientFactory factory();
};

// A query result of the service's shape; a cell without a value is a null cell.
nlohmann::json query_result(const std::vector<std::string>& columns,
                            const std::vector<std::vector<std::optional<std::string>>>& rows);

// The CPU rule of the documentation, with its alert window as given.
nlohmann::json cpu_rule(double alert_duration_secs = 300);

// A real redis-server holding both stores (prefixes "store" and "state"), and a Config whose log
// lines are kept for inspection.
class StoresFixture : public ::testing::Test {
 protected:
  StoresFixture();

  std::string log() const { return log_.str(); }
  std::vector<AlertPair> drain(BlockingQueue<AlertPair>& queue);
  std::vector<AlertPair> drain(MetricQueue& queue);
  void set_check(const std::string& name, const std::string& json_text);

  RedisServer server_;
  std::ostringstream log_;
  Config config_;
};

}  // namespace kelpwarden::testing
