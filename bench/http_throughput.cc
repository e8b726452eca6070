// Requests per second of the HTTP client over one kept connection: signed Timestream queries to
// the stand-in and InfluxDB writes, each for a few seconds, one after the other.
// Usage: http_throughput STANDIN_PORT INFLUX_PORT [SECONDS]
#include <fmt/format.h>

#include <chrono>
#include <iostream>
#include <string>

#include "core/http_client.h"

namespace {

using namespace kelpwarden;

// Sends the request again and again for `seconds`; requests per second, all of them answered with
// `expected`.
double rate(const HttpRequest& request, long expected, double seconds) {
  const auto client = make_http_client();
  const auto start = std::chrono::steady_clock::now();
  long sent = 0;
  for (;;) {
    const HttpResponse response = client->send(request);
    if (response.status != expected) {
      throw std::runtime_error(
          fmt::format("{} answered {}: {}", request.url, response.status, response.body));
    }
    ++sent;
    const double elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (elapsed >= seconds) return static_cast<double>(sent) / elapsed;
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::cerr << "usage: http_throughput STANDIN_PORT INFLUX_PORT [SECONDS]\n";
    return 2;
  }
  const double seconds = argc > 3 ? std::stod(argv[3]) : 5;
  try {
    HttpRequest query;
    query.method = "POST";
    query.url = fmt::format("http://127.0.0.1:{}/", argv[1]);
    query.headers = {"Content-Type: application/x-amz-json-1.0",
                     "X-Amz-Target: Timestream_20181101.Query"};
    query.body = R"({"QueryString":"SELECT 1"})";
    query.sigv4 = AwsSigningKeys{"aws:amz:eu-west-1:timestream", "AKIDBENCH", "bench-secret"};
    std::cout << fmt::format("Timestream queries (stand-in, signed, kept connection): {:.0f}/s\n",
                             rate(query, 200, seconds));
    HttpRequest write;
    write.method = "POST";
    write.url = fmt::format("http://127.0.0.1:{}/write?db=kelpwarden&precision=u", argv[2]);
    write.headers = {"Content-Type: text/plain"};
    write.body = "bench,host=h value=1";
    std::cout << fmt::format("InfluxDB writes (one point each, kept connection): {:.0f}/s\n",
                             rate(write, 204, seconds));
  } catch (const std::exception& error) {
    std::cerr << "http_throughput: " << error.what() << "\n";
    return 1;
  }
  return 0;
}
