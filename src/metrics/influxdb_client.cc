/*
 * Turns measurements into InfluxDB line protocol and posts them over HTTP. There are two ways out:
 * submit_measurement, queue_measurement and submit_raw_line fill a bounded queue that
 * flush_measurements sends as one body, while write_lines sends the caller's lines at once, with
 * gzip where it pays, and leaves the queue alone. Both share the URL and headers built in the
 * constructor and take 204 as success. A 4xx answer means refused lines, which flush_measurements
 * drops; after other failures the queue stays for a later flush. The queue and counters have no
 * lock here.
 */
#include "metrics/influxdb_client.h"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <cctype>
#include <cmath>
#include <cstdlib>

#include "core/text_codec.h"
#include "core/value_text.h"
#include "metrics/gzip.h"

namespace kelpwarden {
namespace {

// Puts a backslash before each character in `specials`. Line ends become the two characters \n or
// \r whatever the specials, since a raw one would end the protocol line early.
std::string escaped(const std::string& text, std::string_view specials) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else {
      if (specials.find(c) != std::string_view::npos) out.push_back('\\');
      out.push_back(c);
    }
  }
  // A name ending in a backslash cannot be written: the backslash would escape what follows. An
  // escaped space after it can, so "C:\\" is stored as "C:\\ ".
  if (!text.empty() && text.back() == '\\' && specials.find(' ') != std::string_view::npos) {
    out += "\\ ";
  }
  return out;
}

// How many lines of a refused batch InfluxDB says it could not take: one per "unable to parse",
// else its own "dropped=N", else all of them.
std::size_t refused_lines(const std::string& body, std::size_t sent) {
  std::size_t count = 0;
  // InfluxDB names each line that it cannot parse, so the occurrences give the number refused.
  for (std::size_t at = body.find("unable to parse"); at != std::string::npos;
       at = body.find("unable to parse", at + 1)) {
    ++count;
  }
  if (count == 0) {
    if (const std::size_t at = body.find("dropped="); at != std::string::npos) {
      // Skips the 8 characters of "dropped=" and reads the digits after it.
      count = static_cast<std::size_t>(std::strtoull(body.c_str() + at + 8, nullptr, 10));
    }
  }
  // A count of none or of more than was sent cannot be right for a refused batch: with 10 sent,
  // "dropped=3" gives 3, but "dropped=0" and "dropped=25" both give 10.
  return count == 0 || count > sent ? sent : count;
}

// Percent-encodes a query parameter, with '+' for a space: "a b&c" becomes "a+b%26c". Bytes are
// taken as unsigned, which isalnum requires and which keeps each escape at two hex digits.
std::string query_escape(const std::string& text) {
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// A field value as the line protocol reads it; nothing for values it cannot carry (NaN, inf).
std::optional<std::string> field_value(const nlohmann::json& value) {
  if (value.is_string()) {
    // Inside the quotes only the quote and the backslash need escaping; spaces, commas and equals
    // signs stand as they are.
    return "\"" + escaped(value.get<std::string>(), "\"\\") + "\"";
  }
  if (value.is_number_float() && !std::isfinite(value.get<double>())) return std::nullopt;
  return value_text(value);
}

}  // namespace

// An equals sign has no meaning in the measurement's place, so it is escaped in escape_key alone,
// which serves tag keys, tag values and field keys.
std::string escape_measurement(const std::string& name) {
  return escaped(name, ", ");
}
std::string escape_key(const std::string& key) {
  return escaped(key, ",= ");
}

InfluxdbClient::InfluxdbClient(InfluxdbOptions options, std::unique_ptr<HttpClient> http)
    : options_(std::move(options)), http_(std::move(http)) {
  // Without the slash the path would run into the port number in the URL below.
  if (options_.uri.empty() || options_.uri.front() != '/') options_.uri.insert(0, "/");
  postdata_headers_.push_back("Content-Type: application/octet-stream");
  // Credentials count only when both are set and not empty; otherwise requests go without the
  // header.
  if (options_.username && options_.password && !options_.username->empty() &&
      !options_.password->empty()) {
    // InfluxDB 1.x takes HTTP basic authentication.
    postdata_headers_.push_back("Authorization: Basic " +
                                base64(*options_.username + ":" + *options_.password));
  }
  // Built once, so later requests use the options as they were here. precision=u tells the server
  // that timestamps are in microseconds, which measurement_line has to match.
  postdata_url_ =
      fmt::format("{}://{}:{}{}?db={}&precision=u", options_.ssl ? "https" : "http",
                  options_.hostname, options_.port, options_.uri, query_escape(options_.dbname));
}

// Joins the configured tags, which come first, with those of the call; nothing when there are
// neither.
std::optional<std::string> InfluxdbClient::_dict_to_influxdb_tags(const NamedValues& tags) const {
  std::vector<std::string> pairs;
  for (const auto& [key, value] : options_.tags) {
    pairs.push_back(escape_key(key) + "=" + escape_key(value));
  }
  for (const auto& [key, value] : tags) {
    pairs.push_back(escape_key(key) + "=" + escape_key(value_text(value)));
  }
  if (pairs.empty()) return std::nullopt;
  return fmt::format("{}", fmt::join(pairs, ","));
}

std::optional<std::string> InfluxdbClient::_dict_to_influxdb_fields(
    const NamedValues& fields) const {
  std::vector<std::string> pairs;
  for (const auto& [key, value] : fields) {
    // A value that cannot be written costs its own field, not the measurement: with one finite
    // number and one NaN, the first is still sent.
    if (auto text = field_value(value)) pairs.push_back(escape_key(key) + "=" + *text);
  }
  if (pairs.empty()) return std::nullopt;
  return fmt::format("{}", fmt::join(pairs, ","));
}

// Adds first and trims afterwards, so the oldest lines make room for the newest, and each one lost
// this way is counted for take_dropped.
void InfluxdbClient::append(std::string entry) {
  queued_metrics_.push_back(std::move(entry));
  while (queued_metrics_.size() > options_.max_queued) {
    queued_metrics_.pop_front();
    ++dropped_;
  }
}

// Queues the line and sends the whole queue once it is long enough. The flush may throw, and then
// the error concerns earlier lines as well as this one.
void InfluxdbClient::submit_measurement(const std::string& name, const NamedValues& fields,
                                        const NamedValues& tags,
                                        std::optional<std::int64_t> timestamp_us) {
  queue_measurement(name, fields, tags, timestamp_us);
  if (queued_metrics_.size() >= INFLUXDBCLIENT_FLUSH_LEN) flush_measurements();
}

// Queues without sending, however long the queue is; a measurement that yields no line is passed
// over silently.
void InfluxdbClient::queue_measurement(const std::string& name, const NamedValues& fields,
                                       const NamedValues& tags,
                                       std::optional<std::int64_t> timestamp_us) {
  if (auto line = measurement_line(name, fields, tags, timestamp_us)) append(std::move(*line));
}

// Builds one line, such as cpu,host=a state="on" 5 for tag host, text field state and timestamp 5.
// Nothing comes back when there is no tag at all or no field that can be written.
std::optional<std::string> InfluxdbClient::measurement_line(
    const std::string& name, const NamedValues& fields, const NamedValues& tags,
    std::optional<std::int64_t> timestamp_us) const {
  const auto tag_text = _dict_to_influxdb_tags(tags);
  if (!tag_text) return std::nullopt;
  const auto field_text = _dict_to_influxdb_fields(fields);
  if (!field_text) return std::nullopt;
  // The clock gives seconds, so 1700000000.5 becomes 1700000000500000 microseconds.
  const std::int64_t timestamp =
      timestamp_us.value_or(static_cast<std::int64_t>(std::floor(options_.clock() * 1e6)));
  return fmt::format("{},{} {} {}", escape_measurement(name), *tag_text, *field_text, timestamp);
}

HttpResponse InfluxdbClient::post(std::string body, bool compressed,
                                  const std::function<bool()>& cancelled) {
  HttpRequest request;
  request.method = "POST";
  request.url = postdata_url_;
  request.headers = postdata_headers_;
  // Added to the request's own copy, so postdata_headers_ stays fit for plain bodies.
  if (compressed) request.headers.push_back("Content-Encoding: gzip");
  request.timeout = options_.timeout;
  request.ca_file = options_.ssl_ca_file;
  request.body = std::move(body);
  request.cancelled = cancelled;
  return http_->send(request);
}

void InfluxdbClient::write_lines(const std::vector<std::string>& lines,
                                 const std::function<bool()>& cancelled) {
  if (lines.empty()) return;
  // Starts from the number of lines to leave room for the line ends between them.
  std::size_t size = lines.size();
  for (const std::string& line : lines) size += line.size();
  std::string body;
  body.reserve(size);
  for (const std::string& line : lines) {
    // The first line is known by its address, not its text, so a later duplicate of it still gets
    // its separator.
    if (&line != &lines.front()) body.push_back('\n');
    body += line;
  }
  const bool compressed = options_.gzip && body.size() >= INFLUXDB_GZIP_MIN_BYTES;
  // The plain body is copied or compressed here, not moved, because the retry below may need it.
  HttpResponse response = post(compressed ? gzip_compress(body) : body, compressed, cancelled);
  if (compressed && response.status >= 400 && response.status < 500) {
    // A server (or a proxy before it) that cannot read the compressed body answers as if the
    // lines were malformed: the plain body tells the two apart.
    response = post(std::move(body), false, cancelled);
    // Plain text succeeded where gzip did not, so this client stops compressing. If both are
    // refused, the lines are at fault and gzip stays on.
    if (response.status == 204) options_.gzip = false;
  }
  if (response.status == 204) return;
  if (response.status >= 400 && response.status < 500) {
    // From here on `response` is the last answer received, so after a retry the count comes from
    // the reply to the plain body.
    throw InfluxdbError(fmt::format("Failed to submit measurements! rc={}", response.status),
                        response.status, refused_lines(response.body, lines.size()));
  }
  // Carries no count of refused lines, unlike the 4xx case: the server did not judge the lines.
  throw InfluxdbError(fmt::format("Failed to submit measurements! rc={}", response.status),
                      response.status);
}

void InfluxdbClient::submit_raw_line(const std::optional<std::string>& rawline) {
  if (!rawline || rawline->empty()) return;
  // Trailing line ends are removed because the flush puts its own between entries.
  std::string line = *rawline;
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  append(std::move(line));
  if (queued_metrics_.size() >= INFLUXDBCLIENT_FLUSH_LEN) flush_measurements();
}

void InfluxdbClient::flush_measurements() {
  if (queued_metrics_.empty()) return;
  HttpRequest request;
  request.method = "POST";
  request.url = postdata_url_;
  request.headers = postdata_headers_;
  request.timeout = options_.timeout;
  request.ca_file = options_.ssl_ca_file;
  // Joined from the queue without emptying it, so the lines are still there if send throws or the
  // server fails.
  request.body = fmt::format("{}", fmt::join(queued_metrics_, "\n"));
  const HttpResponse response = http_->send(request);
  if (response.status == 204) {
    queued_metrics_.clear();
    return;
  }
  if (response.status >= 400 && response.status < 500) {
    // Sending the same lines again would be refused again and hold back every later line. A
    // partial write stored the others.
    const std::size_t lost = refused_lines(response.body, queued_metrics_.size());
    queued_metrics_.clear();
    throw InfluxdbError(fmt::format("Failed to submit measurements! rc={}", response.status),
                        response.status, lost);
  }
  // The queue is kept for the next flush; append keeps it from growing past max_queued in the
  // meantime.
  throw InfluxdbError(fmt::format("Failed to submit measurements! rc={}", response.status),
                      response.status);
}

// Queries go to /query at the server's root, not under options_.uri, and success is 200 here,
// where writes expect 204. The shared headers bring the authorization along.
HttpResponse InfluxdbClient::execute_query(const std::string& query) {
  HttpRequest request;
  request.url =
      fmt::format("{}://{}:{}/query?db={}&q={}", options_.ssl ? "https" : "http", options_.hostname,
                  options_.port, query_escape(options_.dbname), query_escape(query));
  request.headers = postdata_headers_;
  request.ca_file = options_.ssl_ca_file;
  request.timeout = options_.timeout;
  HttpResponse response = http_->send(request);
  if (response.status != 200) {
    throw InfluxdbError(fmt::format("Failed to query InfluxDB! rc={}", response.status),
                        response.status);
  }
  return response;
}

std::size_t InfluxdbClient::take_dropped() {
  // Reads and resets in one step, so each loss is reported once. Lines refused by the server are
  // not in this number; they travel in InfluxdbError.
  return std::exchange(dropped_, 0);
}

}  // namespace kelpwarden
