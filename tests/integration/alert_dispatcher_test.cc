#include "daemon/alert_dispatcher.h"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include "support/tls_fixture.h"

namespace kelpwarden {
namespace {

using nlohmann::json;

class AlertDispatcherTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { pki_ = std::make_unique<testing::TestPki>(); }
  static void TearDownTestSuite() { pki_.reset(); }

  std::unique_ptr<Config> make_config(json alerting) {
    json daemon_config = json::object();
    if (!alerting.is_null()) daemon_config["alerting"] = std::move(alerting);
    return std::make_unique<Config>(ConfigOptions{
        .logger = make_logger(true, std::make_shared<spdlog::sinks::ostream_sink_mt>(log_)),
        .work_threads = std::nullopt,
        .check_store = std::nullopt,
        .state_store = std::nullopt,
        .daemon_config = std::move(daemon_config)});
  }

  json alerting() const {
    return json{{"host", "localhost"},
                {"ssl_cert", pki_->path("client.crt")},
                {"ssl_key", pki_->path("client.key")}};
  }

  static AlertPair pair(int rc, const std::string& text) {
    AlertResult result;
    result.alert_hostname = "web01";
    result.alert_object = "3";
    result.rc = rc;
    result.rc_text = text;
    return AlertPair{WorkItem{"metricquery:cpu", json::object()}, result};
  }

  static std::unique_ptr<testing::TestPki> pki_;  // one PKI for the suite: making keys is slow
  std::ostringstream log_;
};

std::unique_ptr<testing::TestPki> AlertDispatcherTest::pki_;

TEST_F(AlertDispatcherTest, SendsEveryPairInOrderAndEndsOnTheExitFlag) {
  testing::TlsSink sink(*pki_);
  auto config = make_config(alerting());
  AlertDispatcher dispatcher(*config, sink.port(), pki_->path("ca.crt"));
  ASSERT_TRUE(dispatcher.has_client());
  const std::string long_text(300, 'x');
  config->alert_queue.put(pair(2, "critical text"));
  config->alert_queue.put(pair(1, long_text));
  config->alert_queue.put(pair(0, "normal text"));

  std::thread thread([&] { dispatcher.run(); });
  const std::string received = sink.wait_for_bytes(3 * 408);
  config->flags.fetch_or(CONFIG_FLAG_EXIT);
  thread.join();

  ASSERT_EQ(received.size(), 3 * 408u);
  for (int i = 0; i < 3; ++i) {
    const auto* packet = reinterpret_cast<const unsigned char*>(received.data()) + 408 * i;
    EXPECT_EQ(packet[3], 1);      // flags
    EXPECT_EQ(packet[7], 2 - i);  // rc, in queue order
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(packet + 20), 5), "web01");
  }
  EXPECT_EQ(std::string(received.data() + 408 + 148, 256), std::string(256, 'x'));
  EXPECT_NE(log_.str().find("[DEBUG] kelpwarden - Sending alert: metricquery:cpu rc=1 (" +
                            long_text + ")"),
            std::string::npos);
}

TEST_F(AlertDispatcherTest, PairTakenAfterTheExitFlagIsDroppedUnsent) {
  testing::TlsSink sink(*pki_);
  auto config = make_config(alerting());
  AlertDispatcher dispatcher(*config, sink.port(), pki_->path("ca.crt"));
  for (int rc : {2, 1, 0}) config->alert_queue.put(pair(rc, "waiting"));
  config->flags.fetch_or(CONFIG_FLAG_EXIT);
  dispatcher.run();
  EXPECT_EQ(config->alert_queue.size(), 2u);  // one taken and dropped, the rest left
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(sink.received(), "");
  EXPECT_EQ(log_.str().find("Sending alert"), std::string::npos);
}

TEST_F(AlertDispatcherTest, WithoutAClientAlertsAreDrainedAndCounted) {
  json missing_key = alerting();
  missing_key.erase("ssl_key");
  json unreadable = alerting();
  unreadable["ssl_cert"] = "/nonexistent/client.crt";
  for (const json& section : {json(nullptr), missing_key, unreadable}) {
    SCOPED_TRACE(section.dump());
    log_.str("");
    auto config = make_config(section);
    AlertDispatcher dispatcher(*config, testing::free_loopback_port());
    EXPECT_FALSE(dispatcher.has_client());
    EXPECT_NE(log_.str().find("[ERROR] kelpwarden - The alert dispatcher cannot start"),
              std::string::npos);
    for (int i = 0; i < 4; ++i) config->alert_queue.put(pair(2, "dropped"));
    std::thread stopper([&] {
      while (config->alert_queue.size() > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      config->flags.fetch_or(CONFIG_FLAG_EXIT);
    });
    dispatcher.run();
    stopper.join();
    EXPECT_EQ(config->alert_queue.size(), 0u);
    EXPECT_NE(log_.str().find("Dropped 4 alerts: the alert dispatcher is not running"),
              std::string::npos)
        << log_.str();
  }
}

}  // namespace
}  // namespace kelpwarden
