#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "core/clock.h"
#include "core/http_client.h"

namespace kelpwarden {

// A write or query that the server answered with an unexpected status.
class InfluxdbError : public std::runtime_error {
 public:
  InfluxdbError(const std::string& message, long status, std::size_t dropped_lines = 0)
      : std::runtime_error(message), status_(status), dropped_lines_(dropped_lines) {}
  long status() const { return status_; }
  // Lines of a refused batch that were dropped with this failure.
  std::size_t dropped_lines() const { return dropped_lines_; }

 private:
  long status_;
  std::size_t dropped_lines_;
};

inline constexpr std::size_t INFLUXDBCLIENT_FLUSH_LEN = 400;
// Smaller bodies gain too little from compression to pay for it.
inline constexpr std::size_t INFLUXDB_GZIP_MIN_BYTES = 16 * 1024;

using NamedValues = std::vector<std::pair<std::string, nlohmann::json>>;

struct InfluxdbOptions {
  std::string hostname = "127.0.0.1";
  int port = 8086;
  std::string dbname;
  std::optional<std::string> username;
  std::optional<std::string> password;
  std::string uri = "/write";
  bool ssl = false;                                       // HTTPS, the server always verified
  std::optional<std::string> ssl_ca_file;                 // the only trusted CAs when given
  std::vector<std::pair<std::string, std::string>> tags;  // put on every measurement, first
  std::size_t max_queued = 100'000;                       // oldest entries are dropped beyond this
  std::chrono::milliseconds timeout{10000};
  // write_lines compresses larger bodies until the server refuses a compressed one.
  bool gzip = true;
  WallClock clock = wall_clock_seconds;
};

// Buffers measurements as InfluxDB line-protocol lines and writes the buffer with one POST to the
// write endpoint (microsecond precision); sends queries to /query. Names, tags and field keys are
// escaped as the line protocol requires and text field values quoted. A batch the server refuses as
// malformed (4xx) is dropped with the failure; while the server cannot take the buffer it keeps at
// most max_queued entries, dropping (and counting) the oldest. Logs nothing. Owned by one thread.
class InfluxdbClient {
 public:
  explicit InfluxdbClient(InfluxdbOptions options,
                          std::unique_ptr<HttpClient> http = make_http_client());

  // Queued only with at least one tag and one field; flushes at INFLUXDBCLIENT_FLUSH_LEN entries.
  void submit_measurement(const std::string& name, const NamedValues& fields,
                          const NamedValues& tags = {},
                          std::optional<std::int64_t> timestamp_us = std::nullopt);
  // As submit_measurement, but never flushes: for an owner that holds back while the server is
  // down.
  void queue_measurement(const std::string& name, const NamedValues& fields,
                         const NamedValues& tags = {},
                         std::optional<std::int64_t> timestamp_us = std::nullopt);
  void submit_raw_line(const std::optional<std::string>& rawline);
  // The line a measurement becomes (as queue_measurement would append it), or nothing without a
  // tag or a field.
  std::optional<std::string> measurement_line(
      const std::string& name, const NamedValues& fields, const NamedValues& tags = {},
      std::optional<std::int64_t> timestamp_us = std::nullopt) const;
  // Writes `lines` in one POST, leaving the buffer alone: the body is the lines joined with line
  // feeds, gzip-compressed (Content-Encoding: gzip) from INFLUXDB_GZIP_MIN_BYTES on. A compressed
  // body answered with a 4xx is sent once more uncompressed; when that is taken, this client
  // compresses no more. Returns on 204; throws InfluxdbError (for a 4xx, a refused batch, with
  // dropped_lines() set) or HttpTransportError. `cancelled` can abandon the request.
  void write_lines(const std::vector<std::string>& lines,
                   const std::function<bool()>& cancelled = nullptr);
  bool compressing() const { return options_.gzip; }
  // Throws InfluxdbError ("Failed to submit measurements! rc=%d") or HttpTransportError.
  void flush_measurements();
  // Throws InfluxdbError ("Failed to query InfluxDB! rc=%d") or HttpTransportError.
  HttpResponse execute_query(const std::string& query);

  std::optional<std::string> _dict_to_influxdb_tags(const NamedValues& tags = {}) const;
  std::optional<std::string> _dict_to_influxdb_fields(const NamedValues& fields = {}) const;

  const std::deque<std::string>& queued_metrics() const { return queued_metrics_; }
  const std::string& postdata_url() const { return postdata_url_; }
  // Oldest entries dropped by the buffer cap since the last call.
  std::size_t take_dropped();

 private:
  void append(std::string entry);
  HttpResponse post(std::string body, bool compressed, const std::function<bool()>& cancelled);

  InfluxdbOptions options_;
  std::unique_ptr<HttpClient> http_;
  std::vector<std::string> postdata_headers_;
  std::string postdata_url_;
  std::deque<std::string> queued_metrics_;
  std::size_t dropped_ = 0;
};

// Line-protocol escaping: measurement names (commas, spaces), tag keys, tag values and field keys
// (commas, equals signs, spaces); line breaks become \n in all of them.
std::string escape_measurement(const std::string& name);
std::string escape_key(const std::string& key);

}  // namespace kelpwarden
