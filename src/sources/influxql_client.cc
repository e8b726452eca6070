/*
 * Turns an InfluxQL answer into result pages while it is still arriving. A query goes out as one
 * HTTP request; the body callback cuts the bytes at newlines into chunks, and the series of a
 * chunk are appended as JSON text to a shared row buffer. Once that buffer holds enough rows or
 * bytes, it is wrapped with the column list, parsed as a ResultPage and handed to the caller. The
 * column list lives for the whole query and only grows, so a position given to a name keeps its
 * meaning on later pages.
 */
#include "sources/influxql_client.h"

#include <fmt/format.h>
#include <simdjson.h>

#include <algorithm>
#include <utility>

#include "core/text_codec.h"
#include "sources/page_text.h"

namespace kelpwarden {
namespace {

// A value of a values row as the text of a cell; nothing for a null.
std::optional<std::string> cell_text(simdjson::dom::element value) {
  // The switch has already settled the type, so the unchecked getters below cannot meet a
  // mismatch. Arrays and objects fall to the default and become their JSON text.
  switch (value.type()) {
    case simdjson::dom::element_type::STRING:
      return std::string(value.get_string().value_unsafe());
    case simdjson::dom::element_type::INT64:
      return std::to_string(value.get_int64().value_unsafe());
    case simdjson::dom::element_type::UINT64:
      return std::to_string(value.get_uint64().value_unsafe());
    case simdjson::dom::element_type::DOUBLE:
      return fmt::format("{}", value.get_double().value_unsafe());
    case simdjson::dom::element_type::BOOL:
      return value.get_bool().value_unsafe() ? "true" : "false";
    case simdjson::dom::element_type::NULL_VALUE:
      return std::nullopt;
    default:
      return simdjson::to_string(value);
  }
}

// Finds the column by name or appends it at the end. Existing positions must not move, because
// rows already written as text rely on them.
std::size_t column_position(std::vector<std::string>& columns, std::string_view name) {
  const auto found = std::find(columns.begin(), columns.end(), name);
  if (found != columns.end()) return static_cast<std::size_t>(found - columns.begin());
  columns.emplace_back(name);
  return columns.size() - 1;
}

// The text of an error member, if the object has one.
std::optional<std::string> error_member(simdjson::dom::object object) {
  std::string_view text;
  if (object.at_key("error").get(text) == simdjson::SUCCESS) return std::string(text);
  return std::nullopt;
}

// Appends one series to `rows`, one JSON row per value row. With no columns so far, tags host=a
// and columns time, value give positions 0, 1 and 2, so the value row [1000, 7] becomes the cells
// a, 1000, 7. A later series tagged region=b adds position 3, and its rows carry a null for host.
void append_series(simdjson::dom::object series, std::vector<std::string>& columns,
                   std::string& rows, std::size_t& count) {
  if (auto error = error_member(series)) throw InfluxqlError(*error);
  std::vector<std::pair<std::size_t, std::string>> tags;
  simdjson::dom::object tag_object;
  if (series.at_key("tags").get(tag_object) == simdjson::SUCCESS) {
    for (const auto field : tag_object) {
      std::string_view value;
      const std::size_t at = column_position(columns, field.key);
      // A tag whose value is not a string still gets its column, but its cell stays null.
      if (field.value.get(value) == simdjson::SUCCESS) tags.emplace_back(at, std::string(value));
    }
  }
  // Maps the index of a value within a row to its column in the whole result. A name that is not a
  // string must still take an entry, or the values after it would land one column too early.
  std::vector<std::size_t> positions;
  simdjson::dom::array names;
  if (series.at_key("columns").get(names) == simdjson::SUCCESS) {
    for (simdjson::dom::element name : names) {
      std::string_view text;
      positions.push_back(column_position(
          columns, name.get(text) == simdjson::SUCCESS ? text : std::string_view()));
    }
  }
  simdjson::dom::array values;
  if (series.at_key("values").get(values) != simdjson::SUCCESS) return;
  std::vector<std::optional<std::string>> cells;
  for (simdjson::dom::element row : values) {
    // Sized only now that the tags and columns of this series are all registered, so the positions
    // used below are within range. Columns known from other series start as nulls.
    cells.assign(columns.size(), std::nullopt);
    for (const auto& [at, value] : tags) cells[at] = value;
    simdjson::dom::array row_values;
    if (row.get(row_values) == simdjson::SUCCESS) {
      std::size_t index = 0;
      for (simdjson::dom::element value : row_values) {
        // Values beyond the named columns are dropped. A column with the same name as a tag shares
        // its position, so the column's value, even a null, replaces the tag's.
        if (index < positions.size()) cells[positions[index]] = cell_text(value);
        ++index;
      }
    }
    // The comma depends on whether the buffer is empty, not on the series, since rows of several
    // chunks are joined in one page.
    rows += rows.empty() ? "{\"Data\":[" : ",{\"Data\":[";
    ++count;
    for (std::size_t at = 0; at < cells.size(); ++at) {
      if (at > 0) rows.push_back(',');
      if (cells[at]) {
        rows += "{\"ScalarValue\":";
        append_page_string(rows, *cells[at]);
        rows.push_back('}');
      } else {
        rows += "{\"NullValue\":true}";
      }
    }
    rows += "]}";
  }
}

}  // namespace

// Appends the rows of one chunk and adds their number to `count`. A chunk without results or
// series adds nothing, while an error at the top, in a statement or in a series throws, and rows
// appended before it stay in the buffer. Names and values are copied out because the parser's
// document lasts only until its next parse.
void append_chunk_rows(std::string_view chunk, simdjson::dom::parser& parser,
                       std::vector<std::string>& columns, std::string& rows, std::size_t& count) {
  simdjson::dom::element root;
  if (parser.parse(chunk.data(), chunk.size()).get(root) != simdjson::SUCCESS) {
    throw ResultPageError("the server's answer is not JSON");
  }
  simdjson::dom::object object;
  if (root.get(object) != simdjson::SUCCESS) {
    throw ResultPageError("the server's answer is not a JSON object");
  }
  if (auto error = error_member(object)) throw InfluxqlError(*error);
  simdjson::dom::array results;
  if (object.at_key("results").get(results) != simdjson::SUCCESS) return;
  for (simdjson::dom::element result : results) {
    simdjson::dom::object statement;
    if (result.get(statement) != simdjson::SUCCESS) continue;
    if (auto error = error_member(statement)) throw InfluxqlError(*error);
    simdjson::dom::array series_list;
    if (statement.at_key("series").get(series_list) != simdjson::SUCCESS) continue;
    for (simdjson::dom::element series : series_list) {
      simdjson::dom::object series_object;
      if (series.get(series_object) == simdjson::SUCCESS) {
        append_series(series_object, columns, rows, count);
      }
    }
  }
}

// Expects `rows` to be finished row objects already separated by commas. Column time with the
// single cell 5 gives {"ColumnInfo":[{"Name":"time"}],"Rows":[{"Data":[{"ScalarValue":"5"}]}]}.
ResultPage page_of(const std::vector<std::string>& columns, const std::string& rows,
                   ResultPage recycled) {
  std::string page = "{\"ColumnInfo\":[";
  for (std::size_t at = 0; at < columns.size(); ++at) {
    page += at == 0 ? "{\"Name\":" : ",{\"Name\":";
    append_page_string(page, columns[at]);
    page.push_back('}');
  }
  page += "],\"Rows\":[";
  page += rows;
  page += "]}";
  return ResultPage::parse(page, std::move(recycled));
}

ResultPage influxql_chunk_page(std::string_view chunk, std::vector<std::string>& columns,
                               ResultPage recycled) {
  simdjson::dom::parser parser;
  std::string rows;
  std::size_t count = 0;
  append_chunk_rows(chunk, parser, columns, rows, count);
  return page_of(columns, rows, std::move(recycled));
}

InfluxqlQueryClient::InfluxqlQueryClient(InfluxqlOptions options, std::unique_ptr<HttpClient> http)
    : options_(std::move(options)), http_(std::move(http)) {
  while (!options_.url.empty() && options_.url.back() == '/') options_.url.pop_back();
}

// Builds the request without sending it. The database, retention policy and options stay in the
// URL for both methods; only the query text moves to the body.
HttpRequest InfluxqlQueryClient::request_for(const std::string& query_string) const {
  std::string parameters = "db=" + percent_encoded(options_.database);
  if (options_.retention_policy) parameters += "&rp=" + percent_encoded(*options_.retention_policy);
  parameters += "&epoch=ms&chunked=true";
  if (options_.chunk_size > 0) parameters += fmt::format("&chunk_size={}", options_.chunk_size);
  HttpRequest request;
  const std::string q = "q=" + percent_encoded(query_string);
  // The length compared is that of the encoded text with its "q=", so a query full of spaces and
  // quotes, three bytes each once encoded, switches to POST well before its own length reaches the
  // limit.
  if (q.size() <= options_.longest_get_query) {
    request.url = options_.url + "/query?" + parameters + "&" + q;
  } else {
    request.method = "POST";
    request.url = options_.url + "/query?" + parameters;
    request.body = q;
    request.headers.push_back("Content-Type: application/x-www-form-urlencoded");
  }
  // A token wins over a username and password, and Basic needs both of them; otherwise the request
  // carries no Authorization header.
  if (options_.token) {
    request.headers.push_back("Authorization: Token " + *options_.token);
  } else if (options_.username && options_.password) {
    request.headers.push_back("Authorization: Basic " +
                              base64(*options_.username + ":" + *options_.password));
  }
  request.ca_file = options_.ca_file;
  request.max_body_bytes = options_.max_response_bytes;
  return request;
}

bool InfluxqlQueryClient::query_pages(const std::string& query_string, const PageHandler& on_page) {
  HttpRequest request = request_for(query_string);
  // The deadline counts only the wait for the server: time spent on handed-over pages moves it.
  auto deadline = std::chrono::steady_clock::now() + options_.query_deadline;
  bool deadline_passed = false;
  // The transport's own timeout would also count the time spent in the page handler, so it is set
  // far out of the way and the cancelled callback enforces the movable deadline instead.
  request.timeout = std::chrono::hours(24);
  request.cancelled = [&] {
    // Remembered in a flag so that the catch below can tell a passed deadline from a shutdown or a
    // network failure.
    if (std::chrono::steady_clock::now() > deadline) deadline_passed = true;
    return deadline_passed || (options_.cancelled && options_.cancelled());
  };
  std::vector<std::string> columns;
  std::string pending;  // the chunk being received
  // The rows of the chunks not yet handed over: the server sends a chunk per series, often of a
  // single row, so chunks are gathered into pages of about page_rows rows.
  std::string rows;
  std::size_t buffered = 0;
  simdjson::dom::parser parser;
  ResultPage handled;  // the page before, whose memory the next one reuses
  bool handed_any = false;
  bool stopped = false;
  const auto flush = [&] {
    // Having nothing to hand over counts as going on, so the closing flush needs no check of its
    // own.
    if (buffered == 0) return true;
    ResultPage page = page_of(columns, rows, std::move(handled));
    // Text and count are reset together: a leftover row would be sent twice, and a leftover count
    // would trigger the next page too early. The columns stay.
    rows.clear();
    buffered = 0;
    handed_any = true;
    const auto began = std::chrono::steady_clock::now();
    const bool go_on = on_page(page);
    deadline += std::chrono::steady_clock::now() - began;
    handled = std::move(page);
    stopped = !go_on;
    return go_on;
  };
  const auto hand_over = [&](std::string_view chunk) {
    append_chunk_rows(chunk, parser, columns, rows, buffered);
    // The byte limit keeps wide rows from piling up before page_rows is reached: with the default
    // of 64 MiB, a page goes out once its row text reaches 32 MiB.
    if (buffered >= options_.page_rows || rows.size() >= options_.max_response_bytes / 2) {
      return flush();
    }
    return true;
  };
  request.on_body = [&](std::string_view data) {
    response_bytes_ += data.size();
    std::size_t start = 0;
    // Pieces of the body end anywhere, so an unfinished line waits in `pending`. The pieces
    // "AB\nC" and "D\n" give the chunks "AB" and "CD".
    while (true) {
      const std::size_t end = data.find('\n', start);
      if (end == std::string_view::npos) break;
      pending.append(data.substr(start, end - start));
      start = end + 1;
      if (pending.find_first_not_of(" \t\r") == std::string::npos) {
        pending.clear();
        continue;
      }
      const bool go_on = hand_over(pending);
      pending.clear();
      if (!go_on) return false;
    }
    pending.append(data.substr(start));
    if (pending.size() > options_.max_response_bytes) {
      throw InfluxqlError(
          fmt::format("a chunk of the server's answer is larger than the limit of "
                      "{} bytes",
                      options_.max_response_bytes));
    }
    return true;
  };
  HttpResponse response;
  try {
    response = http_->send(request);
  } catch (const HttpTransportError& error) {
    // A handler that wanted no more pages made the body callback return false, which ends the
    // transfer early; that is a normal end, so it is tested before the deadline.
    if (stopped) return true;
    if (deadline_passed) {
      throw InfluxqlError(
          fmt::format("the query did not finish within {} s",
                      std::chrono::duration<double>(options_.query_deadline).count()));
    }
    throw;
  }
  response_bytes_ += response.body.size();
  // An error answer with a JSON `error` text x and status 400 is reported as "x (HTTP 400)"; a
  // body that is not such JSON falls back to naming the status.
  if (response.status < 200 || response.status > 299) {
    std::string text;
    try {
      const nlohmann::json body = nlohmann::json::parse(response.body);
      if (body.is_object() && body.contains("error") && body["error"].is_string()) {
        text = body["error"].get<std::string>();
      }
    } catch (const nlohmann::json::exception&) {
    }
    if (text.empty()) text = fmt::format("the server answered with status {}", response.status);
    throw InfluxqlError(fmt::format("{} (HTTP {})", text, response.status));
  }
  // The last chunk may come without a newline. The answer of hand_over can be ignored here,
  // because flush records a refusal in `stopped`.
  if (pending.find_first_not_of(" \t\r") != std::string::npos) hand_over(pending);
  if (!stopped) flush();
  if (!handed_any && !stopped) {
    // An empty result is still a result: its (absent) rows are evaluated as such.
    ResultPage empty = influxql_chunk_page("{}", columns);
    on_page(empty);
  }
  return true;
}

nlohmann::json InfluxqlQueryClient::query(const std::string& query_string) {
  return whole_result(*this, query_string);
}

// Returns the count and sets it to zero in one step, so the same bytes are not reported twice.
std::uint64_t InfluxqlQueryClient::take_response_bytes() {
  return std::exchange(response_bytes_, 0);
}

}  // namespace kelpwarden
