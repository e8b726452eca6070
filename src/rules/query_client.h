#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "rules/result_page.h"

namespace kelpwarden {

// What a client is told of the run its next query belongs to.
struct QueryRun {
  double judged_at = 0;  // wall-clock seconds the rows are judged at; 0: the time of asking
  // Given the service's warnings about the answer as one text, once per run; may be empty.
  std::function<void(const std::string& warnings)> on_warnings;
};

// Runs a query against the time-series service. The result is the service's response shape:
// {"ColumnInfo": [{"Name": ...}, ...], "Rows": [{"Data": [{"ScalarValue": "..."} or
// {"NullValue": true}, ...]}, ...]}. Failures are exceptions whose what() describes them.
// Owned and used by one thread.
class QueryClient {
 public:
  // Told each page of a result as it arrives, read by the columns of the first page. Returns false
  // to read no further page.
  using PageHandler = std::function<bool(ResultPage& page)>;

  virtual ~QueryClient() = default;
  virtual nlohmann::json query(const std::string& query_string) = 0;
  // Runs the query and hands over its result a page at a time, so that no more than a page is
  // held. False when the result has more pages than the client reads (the rest are not handed
  // over). Pages handed over before a failure stay handed over. This default hands over query()'s
  // whole result as one page.
  virtual bool query_pages(const std::string& query_string, const PageHandler& on_page) {
    const nlohmann::json result = query(query_string);
    const bool complete = !result.value("Truncated", false);
    ResultPage page = ResultPage::of_json(result);
    on_page(page);
    return complete;
  }
  // Told before each run of a rule: when its rows are judged and where the service's warnings
  // about the answer go. Clients whose queries name an evaluation time or whose services warn use
  // it; the others ignore it.
  virtual void begin_run(const QueryRun& run) { (void)run; }
  // Bytes of the service's answers read since the last call (0 where the client does not count):
  // a run that read much leaves memory behind that its thread can give back.
  virtual std::uint64_t take_response_bytes() { return 0; }
};

// Makes a client from the daemon's configuration (its `timestream` section); throws with a
// readable text when it cannot.
using QueryClientFactory =
    std::function<std::unique_ptr<QueryClient>(const nlohmann::json& daemon_config)>;

}  // namespace kelpwarden
