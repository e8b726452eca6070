#include <fmt/format.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <unistd.h>

#include <array>
#include <thread>

#include "core/clock.h"
#include "core/http_client.h"
#include "daemon/scheduler.h"
#include "daemon/status_views.h"
#include "silence/silence.h"
#include "store/redis_store.h"
#include "support/process.h"
#include "support/redis_server.h"

namespace kelpwarden {
namespace {

int count_of(const std::string& text, const std::string& part) {
  int count = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

std::string base64_sha256(const std::string& text) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int size = 0;
  EVP_Digest(text.data(), text.size(), digest.data(), &size, EVP_sha256(), nullptr);
  std::array<unsigned char, 128> out{};
  const int length = EVP_EncodeBlock(out.data(), digest.data(), static_cast<int>(size));
  return std::string(reinterpret_cast<const char*>(out.data()), static_cast<std::size_t>(length));
}

// The page over a real Redis holding many tracked states, most of them normal.
class StatusPageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const double now = wall_clock_seconds();
    RedisStore states(store_options(settings("state")));
    for (int i = 0; i < kStates; ++i) {
      const std::string host = fmt::format("web{:03}", i);
      const bool critical = i % 5 == 0;
      states.set("metricquery:cpu:" + host + ":cpu0",
                 {{"id", host + ":cpu0"},
                  {"track_start", now - 600},
                  {"last_change", now - 30},
                  {"last_touched", now - 5},
                  {"state", critical ? "critical" : "normal"},
                  {"data",
                   {{"alert_hostname", host},
                    {"alert_object", "cpu0"},
                    {"rc_text", critical ? "CPU <hot> on " + host : "fine"}}}});
    }
    RedisStore checks(store_options(settings("check")));
    checks.set("metricquery:cpu", {{"alert_duration_secs", 20}});
  }
  StoreSettings settings(const char* prefix) const {
    StoreSettings store;
    store.host = "127.0.0.1";
    store.port = redis_.port();
    store.prefix = prefix;
    return store;
  }
  ConfigOptions options() const {
    ConfigOptions made;
    made.state_store = settings("state");
    made.check_store = settings("check");
    return made;
  }
  static constexpr int kStates = 300;  // 60 of them critical
  testing::RedisServer redis_;
};

// However many states are tracked, the page reads only so many and says that there are more.
TEST_F(StatusPageTest, ReadsABoundedNumberOfStatesAndSaysThereAreMore) {
  Config config(options());
  StatusViews views(config, "monitor", 100);
  const std::string page = views.status_page(wall_clock_seconds());
  const int shown = count_of(page, "<td class=\"bad\">critical</td>");
  EXPECT_GT(shown, 0) << page;
  EXPECT_LE(shown, 35) << "more states were read than allowed";  // ~20 of 100, with SCAN's slack
  EXPECT_NE(page.find("id=\"more\""), std::string::npos) << page;
  EXPECT_NE(page.find("reads only the first 100 tracked states"), std::string::npos);
}

TEST_F(StatusPageTest, ShowsEveryProblemSortedWithItsPhaseWhenAllAreRead) {
  Config config(options());
  StatusViews views(config, "monitor", 1000);
  const std::string page = views.status_page(wall_clock_seconds());
  EXPECT_EQ(count_of(page, "<td class=\"bad\">critical</td>"), kStates / 5) << page;
  EXPECT_EQ(page.find("id=\"more\""), std::string::npos);
  EXPECT_EQ(page.find("fine"), std::string::npos) << "a normal object is listed";
  EXPECT_LT(page.find("<td>web000</td>"), page.find("<td>web005</td>"));
  EXPECT_LT(page.find("<td>web005</td>"), page.find("<td>web295</td>"));
  // 30 s into a window of 20 s: the alert is due now, and the page says so (not "?").
  EXPECT_EQ(count_of(page, "<td>?</td>"), 0) << page;
  EXPECT_NE(page.find("CPU &lt;hot&gt; on web000"), std::string::npos);
}

// Text from outside is shown cut: a silence with a 10 MB comment does not make a 10 MB page.
TEST_F(StatusPageTest, OutsideTextIsShownCutWithWhatWasLeftOut) {
  Config config(options());
  Silence silence;
  silence.id = "big";
  silence.host = "web*";
  silence.starts_at = wall_clock_seconds() - 60;
  silence.ends_at = wall_clock_seconds() + 3600;
  silence.comment = std::string(10'000'000, 'x');
  config.silences.replace(std::make_shared<const SilenceSet>(std::vector<Silence>{silence}));
  StatusViews views(config, "monitor", 1000);
  const std::string page = views.status_page(wall_clock_seconds());
  EXPECT_LT(page.size(), 200'000u);
  EXPECT_NE(page.find(std::string(1024, 'x') + " ... (9998976 bytes more)"), std::string::npos);
}

// The page's policy allows exactly its own inline style: the digest in the header is the style's.
TEST_F(StatusPageTest, ThePolicyNamesThePagesOwnStyle) {
  Config config(options());
  StatusViews views(config, "monitor");
  const HttpReply reply = views.respond("/");
  EXPECT_EQ(reply.status, 200);
  const auto start = reply.body.find("<style>") + 7;
  const std::string style = reply.body.substr(start, reply.body.find("</style>") - start);
  EXPECT_EQ(reply.content_security_policy,
            "default-src 'none'; style-src 'sha256-" + base64_sha256(style) +
                "'; frame-ancestors 'none'; base-uri 'none'; form-action 'none'");
  EXPECT_EQ(reply.body.find("<script"), std::string::npos);
}

// A page stuck on a state store that never answers holds up no health probe or scrape: they are
// answered on connections of their own and read no store.
TEST(StatusViewsOverHttpTest, HealthAndMetricsAnswerWhileThePageWaitsOnAStore) {
  int port = 0;
  const int silent = testing::listen_loopback(port);  // takes connections, never answers
  StoreSettings store;
  store.host = "127.0.0.1";
  store.port = port;
  store.prefix = "state";
  ConfigOptions options;
  options.state_store = store;
  Config config(options);
  config.status.mark_started(steady_seconds(), wall_clock_seconds(), 60);
  StatusViews views(config, "monitor");
  HttpEndpoint endpoint(
      ListenAddress{"127.0.0.1", 0},
      [&views](const std::string& path) { return views.respond(path); }, make_logger(false));
  const std::string base = "http://127.0.0.1:" + std::to_string(endpoint.port());
  HttpResponse page;
  std::thread viewer([&] {
    HttpRequest request;
    request.url = base + "/";
    request.timeout = std::chrono::milliseconds(20000);
    page = make_http_client()->send(request);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const auto client = make_http_client();
  for (const char* path : {"/-/healthy", "/metrics", "/-/healthy", "/-/ready"}) {
    HttpRequest request;
    request.url = base + path;
    request.timeout = std::chrono::milliseconds(2000);
    const HttpResponse response = client->send(request);
    EXPECT_EQ(response.status, std::string(path) == "/-/ready" ? 503 : 200) << path;
  }
  // A second page is not made while the first waits: told at once rather than queued.
  HttpRequest second;
  second.url = base + "/";
  second.timeout = std::chrono::milliseconds(2000);
  EXPECT_EQ(client->send(second).status, 503);
  ::close(silent);  // the store's connection is refused now, and the page is made
  viewer.join();
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("The states cannot be read"), std::string::npos) << page.body;
}

}  // namespace
}  // namespace kelpwarden
