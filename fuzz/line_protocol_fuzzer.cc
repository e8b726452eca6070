// Line-protocol encoding: any measurement name, tag and field names and values make at most one
// line, with no raw line break in it, and the batch is written as those lines.
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "fuzz_input.h"
#include "metrics/influxdb_client.h"

namespace {

class CapturingHttp final : public kelpwarden::HttpClient {
 public:
  explicit CapturingHttp(std::string& body) : body_(body) {}
  kelpwarden::HttpResponse send(const kelpwarden::HttpRequest& request) override {
    body_ = request.body;
    kelpwarden::HttpResponse response;
    response.status = 204;
    return response;
  }

 private:
  std::string& body_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const kelpwarden::fuzz::FuzzInput input(data, size);
  std::string body;
  kelpwarden::InfluxdbOptions options;
  options.dbname = input.part(0);
  kelpwarden::InfluxdbClient client(options, std::make_unique<CapturingHttp>(body));
  const std::string& number_text = input.part(6);
  nlohmann::json number = 0;
  try {
    number = nlohmann::json::parse(number_text);
  } catch (const nlohmann::json::exception&) {
    number = number_text;
  }
  try {
    client.queue_measurement(input.part(1), {{input.part(2), number}, {"text", input.part(3)}},
                             {{input.part(4), input.part(5)}, {"rule", input.part(5)}},
                             1'700'000'000'000'000);
  } catch (const std::invalid_argument&) {
    // A value with no text form (null, a list, an object) is refused as documented; the daemon
    // passes only numbers and text.
    return 0;
  }
  const auto& lines = client.queued_metrics();
  if (lines.size() > 1) kelpwarden::fuzz::invariant_broken("more than one line");
  for (const std::string& line : lines) {
    if (line.find('\n') != std::string::npos || line.find('\r') != std::string::npos) {
      kelpwarden::fuzz::invariant_broken("a raw line break in a line");
    }
  }
  const std::size_t queued = lines.size();
  client.flush_measurements();
  if (queued == 1 && body.empty()) kelpwarden::fuzz::invariant_broken("nothing written");
  return 0;
}
