/*
 * Asks a server one instant query over HTTP and turns its JSON answer into table pages that rules
 * can read. query_pages settles the time the query is judged at, builds the form request, sends it
 * under a deadline and gives the body to prometheus_answer_pages, which goes by the result type to
 * build rows as JSON text and pass them to the page handler. The run set by begin_run serves one
 * query and is then forgotten, while the count of response bytes grows until it is taken. A failed
 * request or an unreadable answer leaves as an exception, not as an empty page.
 */
#include "sources/prometheus_client.h"

#include <fmt/format.h>
#include <simdjson.h>

#include <algorithm>
#include <chrono>

#include "core/text_codec.h"
#include "sources/page_text.h"

namespace kelpwarden {
namespace {

void append_scalar_cell(std::string& out, std::string_view text) {
  out += "{\"ScalarValue\":";
  append_page_string(out, text);
  out.push_back('}');
}

// The value text of a [time, "value"] pair; the server writes every number as text, NaN and
// +Inf among them, which the rules' number reading takes as they are.
std::string_view sample_value(simdjson::dom::element pair) {
  simdjson::dom::array items;
  std::string_view text;
  // The time in the first place is not looked at; the second must be text, so [1700000000, "0.5"]
  // gives 0.5 and [1700000000, 0.5] is refused.
  if (pair.get(items) != simdjson::SUCCESS || items.size() != 2 ||
      items.at(1).get(text) != simdjson::SUCCESS) {
    throw ResultPageError("a sample of the server's answer is not a [time, \"value\"] pair");
  }
  return text;
}

std::string result_type_name(std::string_view type) {
  if (type == "matrix") return "a range vector (matrix)";
  if (type == "string") return "a string";
  return fmt::format("of the type {}", type);
}

// Hands over a page built from the column names and the rows' JSON text.
bool hand_page(const std::vector<std::string>& columns, const std::string& rows,
               const QueryClient::PageHandler& on_page) {
  // `rows` must already be joined JSON objects, as it goes in unchanged, while column names are
  // escaped here. The text is parsed back into a ResultPage, and the handler's answer is returned:
  // false means no more pages are wanted.
  std::string text = "{\"ColumnInfo\":[";
  for (std::size_t at = 0; at < columns.size(); ++at) {
    text += at == 0 ? "{\"Name\":" : ",{\"Name\":";
    append_page_string(text, columns[at]);
    text.push_back('}');
  }
  text += "],\"Rows\":[";
  text += rows;
  text += "]}";
  ResultPage page = ResultPage::parse(text);
  return on_page(page);
}

// Goes over the samples twice: first to collect the columns, then to write the rows. Samples {a,b}
// and {b,c} give the columns a, b, c, value, and the first row has a null under c.
void vector_pages(simdjson::dom::array samples, std::size_t page_rows,
                  const QueryClient::PageHandler& on_page) {
  // The columns of the whole result first, so that every page is read by the same positions.
  std::vector<std::string> columns;
  for (simdjson::dom::element sample : samples) {
    simdjson::dom::object labels;
    if (sample.at_key("metric").get(labels) != simdjson::SUCCESS) continue;
    for (const auto label : labels) {
      // The sample's value owns the column `value`; a label of that name cannot be read.
      if (label.key == "value") continue;
      if (std::find(columns.begin(), columns.end(), label.key) == columns.end()) {
        columns.emplace_back(label.key);
      }
    }
  }
  // Comes last, after the labels; the code below relies on it through back() and end() - 1.
  columns.emplace_back("value");
  std::string rows;
  std::size_t count = 0;
  // The cells are views into the parsed document, so no label text is copied until it is written
  // into a row.
  std::vector<std::string_view> cells(columns.size());
  std::vector<bool> present(columns.size());
  for (simdjson::dom::element sample : samples) {
    // `cells` keeps the text of the sample before, so without this reset a missing label would
    // show its neighbour's value.
    std::fill(present.begin(), present.end(), false);
    simdjson::dom::object labels;
    if (sample.at_key("metric").get(labels) == simdjson::SUCCESS) {
      for (const auto label : labels) {
        std::string_view text;
        // The search stops before the last column, so a label called `value` finds nothing and
        // cannot overwrite the sample's own value.
        const auto at = std::find(columns.begin(), columns.end() - 1, label.key);
        if (at == columns.end() - 1 || label.value.get(text) != simdjson::SUCCESS) continue;
        cells[static_cast<std::size_t>(at - columns.begin())] = text;
        present[static_cast<std::size_t>(at - columns.begin())] = true;
      }
    }
    simdjson::dom::element pair;
    if (sample.at_key("value").get(pair) != simdjson::SUCCESS) {
      throw ResultPageError("a sample of the server's answer has no value");
    }
    cells.back() = sample_value(pair);
    present.back() = true;
    rows += rows.empty() ? "{\"Data\":[" : ",{\"Data\":[";
    for (std::size_t at = 0; at < columns.size(); ++at) {
      if (at > 0) rows.push_back(',');
      if (present[at]) {
        append_scalar_cell(rows, cells[at]);
      } else {
        rows += "{\"NullValue\":true}";
      }
    }
    rows += "]}";
    if (++count == page_rows) {
      // The handler wants no more, so the samples left are not even checked for a value.
      if (!hand_page(columns, rows, on_page)) return;
      rows.clear();
      count = 0;
    }
  }
  // With 1000 rows a page, 2500 samples end in a page of 500, and 2000 end after the second page
  // with no empty third. An empty vector still gives one page without rows, whose only column is
  // `value`.
  if (count > 0 || samples.size() == 0) hand_page(columns, rows, on_page);
}

}  // namespace

void prometheus_answer_pages(std::string_view answer, std::size_t page_rows,
                             const QueryClient::PageHandler& on_page, std::string& warnings) {
  // The parser owns the document that the string views point into, so it has to live until the
  // last page is handed over.
  simdjson::dom::parser parser;
  simdjson::dom::object root;
  if (parser.parse(answer.data(), answer.size()).get(root) != simdjson::SUCCESS) {
    throw ResultPageError("the server's answer is not a JSON object");
  }
  simdjson::dom::array warning_list;
  // Read before the status is judged, so that the caller has the warnings even when an exception
  // follows. Entries that are not text are passed over.
  if (root.at_key("warnings").get(warning_list) == simdjson::SUCCESS) {
    for (simdjson::dom::element warning : warning_list) {
      std::string_view text;
      if (warning.get(text) != simdjson::SUCCESS) continue;
      if (!warnings.empty()) warnings += "; ";
      warnings += text;
    }
  }
  std::string_view status;
  if (root.at_key("status").get(status) != simdjson::SUCCESS) {
    throw ResultPageError("the server's answer has no status");
  }
  if (status != "success") {
    std::string_view type;
    std::string_view text;
    if (root.at_key("errorType").get(type) != simdjson::SUCCESS) type = "error";
    if (root.at_key("error").get(text) != simdjson::SUCCESS) text = "no error text";
    throw PrometheusError(fmt::format("{}: {}", type, text));
  }
  simdjson::dom::object data;
  std::string_view type;
  simdjson::dom::element result;
  if (root.at_key("data").get(data) != simdjson::SUCCESS ||
      data.at_key("resultType").get(type) != simdjson::SUCCESS ||
      data.at_key("result").get(result) != simdjson::SUCCESS) {
    throw ResultPageError("the server's answer has no data with resultType and result");
  }
  if (type == "vector") {
    simdjson::dom::array samples;
    if (result.get(samples) != simdjson::SUCCESS) {
      throw ResultPageError("the vector of the server's answer is not an array");
    }
    // A page size of 0 would never equal the row count and would put the whole result on one page;
    // it is raised to 1.
    vector_pages(samples, std::max<std::size_t>(page_rows, 1), on_page);
  } else if (type == "scalar") {
    std::string rows = "{\"Data\":[";
    append_scalar_cell(rows, sample_value(result));
    rows += "]}";
    hand_page({"value"}, rows, on_page);
  } else {
    throw PrometheusError(
        fmt::format("the query's result is {}; a rule needs an instant vector or a scalar",
                    result_type_name(type)));
  }
}

PrometheusQueryClient::PrometheusQueryClient(PrometheusOptions options,
                                             std::unique_ptr<HttpClient> http)
    : options_(std::move(options)), http_(std::move(http)) {
  while (!options_.url.empty() && options_.url.back() == '/') options_.url.pop_back();
}

HttpRequest PrometheusQueryClient::request_for(const std::string& query_string, double at) const {
  HttpRequest request;
  // POST: a query of any length, and the query text stays out of the servers' access logs.
  request.method = "POST";
  request.url = options_.url + "/api/v1/query";
  // The query is percent-encoded because an & or + in PromQL would otherwise be read as form
  // syntax. At 1700000000.5 with a 50 s deadline, the rest of the body is
  // time=1700000000.500&timeout=50000ms.
  request.body = fmt::format("query={}&time={:.3f}&timeout={}ms", percent_encoded(query_string), at,
                             options_.query_deadline.count());
  request.headers.push_back("Content-Type: application/x-www-form-urlencoded");
  // One login at most is sent: a bearer token wins over a username and password, and a username
  // without a password sends none.
  if (options_.bearer_token) {
    request.headers.push_back("Authorization: Bearer " + *options_.bearer_token);
  } else if (options_.username && options_.password) {
    request.headers.push_back("Authorization: Basic " +
                              base64(*options_.username + ":" + *options_.password));
  }
  for (const auto& [name, value] : options_.headers) request.headers.push_back(name + ": " + value);
  request.ca_file = options_.ca_file;
  request.max_body_bytes = options_.max_response_bytes;
  return request;
}

bool PrometheusQueryClient::query_pages(const std::string& query_string,
                                        const PageHandler& on_page) {
  // Takes the run and leaves an empty one, so a later query without its own begin_run does not
  // inherit this time or warning handler.
  const QueryRun run = std::exchange(run_, QueryRun{});
  double at = run.judged_at;
  if (at <= 0) {
    at = options_.clock
             ? options_.clock()
             : std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
                   .count();
  }
  HttpRequest request = request_for(query_string, at);
  const auto deadline = std::chrono::steady_clock::now() + options_.query_deadline;
  bool deadline_passed = false;
  // One second longer than the deadline, so that the check in `cancelled` can end the request
  // first and leave its mark in deadline_passed.
  request.timeout = options_.query_deadline + std::chrono::seconds(1);
  request.cancelled = [&] {
    if (std::chrono::steady_clock::now() > deadline) deadline_passed = true;
    return deadline_passed || (options_.cancelled && options_.cancelled());
  };
  HttpResponse response;
  try {
    response = http_->send(request);
  } catch (const HttpTransportError&) {
    // Tells a query that ran out of time from other transport failures. A shutdown or a broken
    // connection before the deadline goes on as the HTTP client's own exception.
    if (deadline_passed || std::chrono::steady_clock::now() > deadline) {
      throw PrometheusError(
          fmt::format("the query did not finish within {} s",
                      std::chrono::duration<double>(options_.query_deadline).count()));
    }
    throw;
  }
  // Counted before the answer is judged, so error answers count as well.
  response_bytes_ += response.body.size();
  // An error answer (400, 422, 503) carries the server's reason as JSON; one without is told by
  // its status.
  if (response.status < 200 || response.status > 299) {
    simdjson::dom::parser parser;
    simdjson::dom::object root;
    std::string_view status;
    // Only a body whose status is "error" goes on, to be thrown below with the server's own
    // reason. A body claiming "success" under a failing HTTP status is refused here, so no rows
    // are taken from it.
    if (parser.parse(response.body).get(root) != simdjson::SUCCESS ||
        root.at_key("status").get(status) != simdjson::SUCCESS || status != "error") {
      throw PrometheusError(fmt::format("the server answered with status {}", response.status));
    }
  }
  std::string warnings;
  try {
    prometheus_answer_pages(response.body, options_.page_rows, on_page, warnings);
  } catch (...) {
    // Warnings gathered before the failure still reach the run; the exception then goes on
    // unchanged.
    if (!warnings.empty() && run.on_warnings) run.on_warnings(warnings);
    throw;
  }
  if (!warnings.empty() && run.on_warnings) run.on_warnings(warnings);
  return true;
}

nlohmann::json PrometheusQueryClient::query(const std::string& query_string) {
  return whole_result(*this, query_string);
}

std::uint64_t PrometheusQueryClient::take_response_bytes() {
  return std::exchange(response_bytes_, 0);
}

}  // namespace kelpwarden
