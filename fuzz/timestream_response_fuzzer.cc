// A Timestream query answer of any shape, page after page: the client hands over pages whose
// every cell can be read, or fails with an exception; it never crashes or loops without end.
#include <nlohmann/json.hpp>

#include "aws/timestream_query_client.h"
#include "fuzz_input.h"

namespace {

// Answers each request with the next part of the input as the body (status from its first byte).
class ScriptedHttp final : public kelpwarden::HttpClient {
 public:
  explicit ScriptedHttp(const kelpwarden::fuzz::FuzzInput& input) : input_(input) {}
  kelpwarden::HttpResponse send(const kelpwarden::HttpRequest&) override {
    if (next_ >= input_.size() || next_ > 50) throw kelpwarden::HttpTransportError("no more");
    const std::string& part = input_.part(next_++);
    kelpwarden::HttpResponse response;
    response.status = !part.empty() && part[0] == '!' ? 400 : 200;
    response.body = !part.empty() && part[0] == '!' ? part.substr(1) : part;
    return response;
  }

 private:
  const kelpwarden::fuzz::FuzzInput& input_;
  std::size_t next_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const kelpwarden::fuzz::FuzzInput input(data, size);
  kelpwarden::CredentialSourceOptions sources;
  sources.env = [](const std::string& name) -> std::optional<std::string> {
    if (name == "AWS_ACCESS_KEY_ID") return "AKIDFUZZ";
    if (name == "AWS_SECRET_ACCESS_KEY") return "fuzz-secret";
    return std::nullopt;
  };
  kelpwarden::TimestreamOptions options;
  options.region = "eu-west-1";
  options.endpoint_override = "http://127.0.0.1:1/";
  options.max_pages = 20;
  options.random = [] { return 0.0; };
  options.sleep = [](double) {};
  kelpwarden::TimestreamQueryClient client(options,
                                           std::make_unique<kelpwarden::CredentialChain>(sources),
                                           std::make_unique<ScriptedHttp>(input));
  try {
    client.query_pages("SELECT 1", [](kelpwarden::ResultPage& page) {
      if (!page.column_info().is_array()) kelpwarden::fuzz::invariant_broken("columns not a list");
      for (std::size_t row = 0; row < page.rows(); ++row) {
        for (std::size_t column = 0; column < 3; ++column) {
          const kelpwarden::ResultPage::Cell cell = page.cell(row, column);
          if (cell.kind != kelpwarden::ResultPage::Cell::Kind::kScalar && !cell.text.empty()) {
            kelpwarden::fuzz::invariant_broken("text without a value");
          }
        }
        if (page.row_json(row).is_discarded()) kelpwarden::fuzz::invariant_broken("row unread");
      }
      return true;
    });
  } catch (const std::exception&) {
  }
  return 0;
}
