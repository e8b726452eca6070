#pragma once

#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
#include <string>

namespace kelpwarden {

// Runs a query against the time-series service. The result is the service's response shape:
// {"ColumnInfo": [{"Name": ...}, ...], "Rows": [{"Data": [{"ScalarValue": "..."} or
// {"NullValue": true}, ...]}, ...]}. Failures are exceptions whose what() describes them.
// Owned and used by one thread.
class QueryClient {
 public:
  virtual ~QueryClient() = default;
  virtual nlohmann::json query(const std::string& query_string) = 0;
};

// Makes a client from the daemon's configuration (its `timestream` section); throws with a
// readable text when it cannot.
using QueryClientFactory =
    std::function<std::unique_ptr<QueryClient>(const nlohmann::json& daemon_config)>;

}  // namespace kelpwarden
