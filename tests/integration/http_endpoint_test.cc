#include "http/http_endpoint.h"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <sstream>

#include "core/http_client.h"
#include "support/process.h"

namespace kelpwarden {
namespace {

// Each form of address serves requests, and starting says nothing: a WARNING at every start-up
// would teach operators to overlook the log.
TEST(HttpEndpointTest, EachAddressFormServesAndStartsWithoutAWarning) {
  for (const char* host : {"127.0.0.1", ""}) {
    SCOPED_TRACE(host);
    std::ostringstream log;
    const int port = testing::free_loopback_port();
    {
      HttpEndpoint endpoint(
          ListenAddress{host, port},
          [](const std::string& path) {
            return HttpReply{200, "text/plain", "at " + path};
          },
          make_logger(true, std::make_shared<spdlog::sinks::ostream_sink_mt>(log)));
      HttpRequest request;
      request.url = "http://127.0.0.1:" + std::to_string(port) + "/-/healthy";
      const HttpResponse response = make_http_client()->send(request);
      EXPECT_EQ(response.status, 200);
      EXPECT_EQ(response.body, "at /-/healthy");
    }
    EXPECT_EQ(log.str().find("[WARNING]"), std::string::npos) << log.str();
  }
}

}  // namespace
}  // namespace kelpwarden
