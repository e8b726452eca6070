/*
 * Runs a real AlertDispatcher against TLS servers on loopback ports and checks the bytes that
 * arrive, the log text and the alert counters. A test puts alerts on config->alert_queue, run()
 * takes them and writes them as 408-byte packets, and the sink hands the bytes back. run() ends
 * once both CONFIG_FLAG_EXIT and CONFIG_FLAG_PRODUCERS_DONE are set, so a test either sets them
 * first and calls run() itself, or runs it on a second thread and sets them later. Outages come
 * from an unused port or from servers that refuse, close or stay silent.
 */
#include "daemon/alert_dispatcher.h"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <unistd.h>

#include <atomic>
#include <set>

#include "support/tls_fixture.h"

namespace kelpwarden {
namespace {

using nlohmann::json;

// Gives each test a log of its own and helpers for a Config, an alert and dispatcher options. The
// logger made in make_config writes to log_, which is where tests look for what the dispatcher
// reported.
class AlertDispatcherTest : public ::testing::Test {
 protected:
  // Runs before the suite's first test, so pki_ is set by the time alerting() and options_for()
  // dereference it.
  static void SetUpTestSuite() { pki_ = std::make_unique<testing::TestPki>(); }
  static void TearDownTestSuite() { pki_.reset(); }

  // A null section leaves the key "alerting" out altogether, which stands for a daemon configured
  // without alerting; anything else is stored as given.
  std::unique_ptr<Config> make_config(json alerting) {
    json daemon_config = json::object();
    if (!alerting.is_null()) daemon_config["alerting"] = std::move(alerting);
    return std::make_unique<Config>(ConfigOptions{
        .logger = make_logger(true, std::make_shared<spdlog::sinks::ostream_sink_mt>(log_)),
        .work_threads = std::nullopt,
        .check_store = std::nullopt,
        .state_store = std::nullopt,
        .daemon_config = std::move(daemon_config),
        .alerts_enabled = std::nullopt});
  }

  json alerting() const {
    return json{{"host", "localhost"},
                {"ssl_cert", pki_->path("client.crt")},
                {"ssl_key", pki_->path("client.key")}};
  }

  // Rule, host and object are fixed because tests look for them in packets and log lines; rc and
  // text tell the alerts of one test apart.
  static AlertPair pair(int rc, const std::string& text) {
    AlertResult result;
    result.alert_hostname = "web01";
    result.alert_object = "3";
    result.rc = rc;
    result.rc_text = text;
    return AlertPair{WorkItem{"metricquery:cpu", json::object()}, result};
  }

  // The short back-off (100 ms, at most 400 ms) lets several retries happen well within the 20
  // seconds of eventually().
  static AlertDispatcherOptions options_for(int port) {
    AlertDispatcherOptions options;
    options.port = port;
    options.cacert = pki_->path("ca.crt");
    options.backoff = RetryBackoff(std::chrono::milliseconds(100), std::chrono::milliseconds(400));
    return options;
  }

  static std::unique_ptr<testing::TestPki> pki_;  // one PKI for the suite: making keys is slow
  std::ostringstream log_;
};

std::unique_ptr<testing::TestPki> AlertDispatcherTest::pki_;

// Runs the dispatcher on a thread of its own until stop() (both shutdown flags) and join.
class Running {
 public:
  // The thread starts in the constructor and works on references, so config and dispatcher must
  // outlive this object. Tests declare it after both, so it is destroyed, and the thread joined,
  // before them.
  Running(Config& config, AlertDispatcher& dispatcher)
      : config_(config), thread_([&dispatcher] { dispatcher.run(); }) {}
  // Needed when a failed ASSERT leaves the test early: destroying a std::thread that is still
  // joinable ends the whole process.
  ~Running() { stop(); }
  void stop() {
    // Both flags are needed, as run() goes on waiting for producers on the exit flag alone. A
    // second call sets the same bits and finds the thread no longer joinable, so a test may call
    // stop() before the destructor does.
    config_.flags.fetch_or(CONFIG_FLAG_EXIT | CONFIG_FLAG_PRODUCERS_DONE);
    if (thread_.joinable()) thread_.join();
  }

 private:
  Config& config_;
  std::thread thread_;
};

// True once `condition` holds, false when it has not within 20 seconds.
template <typename Condition>
bool eventually(Condition condition) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// The text starts 148 bytes into its packet: for index 2 at 408 * 2 + 148 = 964. Building the
// string stops at the first zero byte; a text that fills its 256 bytes may have none, so the read
// can run on into later bytes and substr cuts it back. The caller must make sure that the packet
// is there.
static std::string text_of(const std::string& packets, int index) {
  return std::string(packets.data() + 408 * index + 148).substr(0, 256);
}

TEST_F(AlertDispatcherTest, SendsEveryPairInOrderAndEndsOnTheExitFlag) {
  testing::TlsSink sink(*pki_);
  auto config = make_config(alerting());
  AlertDispatcher dispatcher(*config, options_for(sink.port()));
  ASSERT_TRUE(dispatcher.has_client());
  // Longer than the 256 bytes a packet has for text: the packet must carry the first 256
  // characters, the log line all 300.
  const std::string long_text(300, 'x');
  config->alert_queue.put(pair(2, "critical text"));
  config->alert_queue.put(pair(1, long_text));
  config->alert_queue.put(pair(0, "normal text"));

  Running running(*config, dispatcher);
  const std::string received = sink.wait_for_bytes(3 * 408);
  // Once the thread is joined run() has returned, so the counters and the log are final when they
  // are checked.
  running.stop();

  ASSERT_EQ(received.size(), 3 * 408u);
  for (int i = 0; i < 3; ++i) {
    const auto* packet = reinterpret_cast<const unsigned char*>(received.data()) + 408 * i;
    EXPECT_EQ(packet[3], 1);      // flags
    EXPECT_EQ(packet[7], 2 - i);  // rc, in queue order
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(packet + 20), 5), "web01");
  }
  // Compared byte for byte without text_of, so a terminator inside the 256 bytes would show up as
  // a difference.
  EXPECT_EQ(std::string(received.data() + 408 + 148, 256), std::string(256, 'x'));
  EXPECT_NE(log_.str().find("[DEBUG] kelpwarden - Sending alert: metricquery:cpu rc=1 (" +
                            long_text + ")"),
            std::string::npos);
  EXPECT_EQ(config->alert_counters.queued, 3);
  EXPECT_EQ(config->alert_counters.sent, 3);
  EXPECT_EQ(config->alert_counters.held, 0);
}

// Both flags are set before run() starts, so the three alerts have to leave through the shutdown
// drain, and run() returns on the test's own thread. They go in with codes 2, 1, 0, hence the
// expected text 2 - i for packet i.
TEST_F(AlertDispatcherTest, AlertsQueuedAtShutdownAreStillSent) {
  testing::TlsSink sink(*pki_);
  auto config = make_config(alerting());
  AlertDispatcher dispatcher(*config, options_for(sink.port()));
  for (int rc : {2, 1, 0}) config->alert_queue.put(pair(rc, "waiting " + std::to_string(rc)));
  config->flags.fetch_or(CONFIG_FLAG_EXIT | CONFIG_FLAG_PRODUCERS_DONE);
  dispatcher.run();
  const std::string received = sink.wait_for_bytes(3 * 408);
  ASSERT_EQ(received.size(), 3 * 408u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(text_of(received, i), "waiting " + std::to_string(2 - i));
  EXPECT_EQ(config->alert_queue.size(), 0u);
  EXPECT_EQ(log_.str().find("left unsent"), std::string::npos) << log_.str();
}

// The drain at shutdown tries at once, whatever the back-off had planned: a back-off of 60 s must
// not outlast a drain time of 8 s (the exit flag is seen within one queue wait, 5 s).
TEST_F(AlertDispatcherTest, TheDrainTriesAtOnceWhateverTheBackOff) {
  json section = alerting();
  section["drain_secs"] = 8;
  auto config = make_config(section);
  const int port = testing::free_loopback_port();
  AlertDispatcherOptions options = options_for(port);
  options.backoff = RetryBackoff(std::chrono::seconds(60), std::chrono::seconds(60));
  options.acceptance_wait = std::chrono::milliseconds(300);
  AlertDispatcher dispatcher(*config, options);
  Running running(*config, dispatcher);
  config->alert_queue.put(pair(2, "held through the outage"));
  // Waits until a failure is on record and the 60 s pause applies. With the server up any earlier,
  // the alert could go out on the first try and the drain would not be tested.
  ASSERT_TRUE(eventually([&] { return log_.str().find("failing since") != std::string::npos; }));
  testing::TlsSink sink(*pki_, "server", port);
  // A dispatcher that sat out the pause would use up its 8 s long before the next attempt, and the
  // packet would be missing below.
  running.stop();
  const std::string received = sink.wait_for_bytes(408);
  ASSERT_EQ(received.size(), 408u) << log_.str();
  EXPECT_EQ(text_of(received, 0), "held through the outage");
  EXPECT_EQ(config->alert_counters.sent.load(), 1);
}

// After the exit flag the dispatcher goes on until the workers are done: what they hand over
// last is still sent.
TEST_F(AlertDispatcherTest, ItEndsOnlyOnceTheProducersAreDone) {
  testing::TlsSink sink(*pki_);
  auto config = make_config(alerting());
  AlertDispatcher dispatcher(*config, options_for(sink.port()));
  config->flags.fetch_or(CONFIG_FLAG_EXIT);
  std::thread thread([&dispatcher] { dispatcher.run(); });
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // an empty queue meanwhile
  config->alert_queue.put(pair(2, "the last worker's"));
  // Set after the put: whoever sees this flag finds the alert already queued, so the dispatcher
  // cannot end between the two steps.
  config->flags.fetch_or(CONFIG_FLAG_PRODUCERS_DONE);
  thread.join();
  const std::string received = sink.wait_for_bytes(408);
  ASSERT_EQ(received.size(), 408u);
  EXPECT_EQ(text_of(received, 0), "the last worker's");
}

// An event that cannot be encoded is given up at once, and counted and said as dropped.
TEST_F(AlertDispatcherTest, AnEventThatCannotBeEncodedIsDroppedAndCounted) {
  testing::TlsSink sink(*pki_);
  auto config = make_config(alerting());
  AlertDispatcher dispatcher(*config, options_for(sink.port()));
  // The bad event goes first, so that "fine" as the first packet shows two things: nothing was
  // written for rc -1, and it did not block the alert behind it.
  config->alert_queue.put(pair(-1, "rc out of range"));
  config->alert_queue.put(pair(2, "fine"));
  config->flags.fetch_or(CONFIG_FLAG_EXIT | CONFIG_FLAG_PRODUCERS_DONE);
  dispatcher.run();
  EXPECT_EQ(text_of(sink.wait_for_bytes(408), 0), "fine");
  EXPECT_EQ(config->alert_counters.dropped.load(), 1);
  EXPECT_EQ(config->alert_counters.sent.load(), 1);
  EXPECT_EQ(config->alert_counters.held.load(), 0);
  EXPECT_NE(log_.str().find("[ERROR] kelpwarden - Dropped an alert of rule metricquery:cpu for "
                            "web01 3: the event cannot be encoded"),
            std::string::npos)
      << log_.str();
}

// A client certificate close to its end is warned about again while the daemon runs (once a day in
// the daemon; here every 200 ms): the test PKI's certificates last two days.
TEST_F(AlertDispatcherTest, AnExpiringCertificateIsWarnedAboutAgain) {
  testing::TlsSink sink(*pki_);
  auto config = make_config(alerting());
  AlertDispatcherOptions options = options_for(sink.port());
  options.certificate_check_every = std::chrono::milliseconds(200);
  AlertDispatcher dispatcher(*config, options);
  Running running(*config, dispatcher);
  const std::string warning = "[WARNING] kelpwarden - The ssl_cert of the section alerting " +
                              pki_->path("client.crt") + " expires in 2 days";
  // The second search starts one character past the first hit, so it cannot find the same line
  // again. Both searches use one copy of the log, since the dispatcher goes on writing.
  EXPECT_TRUE(eventually([&] {
    const std::string log = log_.str();
    const auto first = log.find(warning);
    return first != std::string::npos && log.find(warning, first + 1) != std::string::npos;
  })) << log_.str();
}

TEST(RetryBackoffTest, DoublesUpToItsLongestPauseAndStartsOverAfterASuccess) {
  using std::chrono::seconds;
  RetryBackoff backoff(seconds(1), seconds(30));
  std::vector<long long> pauses;
  // next() counts in milliseconds, hence the division. The first call gives the initial pause
  // undoubled; after 16 s, doubling would give 32 s, which the limit cuts to 30 s.
  for (int i = 0; i < 8; ++i) pauses.push_back(backoff.next().count() / 1000);
  EXPECT_EQ(pauses, (std::vector<long long>{1, 2, 4, 8, 16, 30, 30, 30}));
  backoff.reset();
  EXPECT_EQ(backoff.next(), seconds(1));
}

// Nothing listens on the port, so the half second of drain passes without a delivery. What is left
// over stays counted as held, not as dropped.
TEST_F(AlertDispatcherTest, WhatCannotBeSentWithinTheDrainTimeIsCounted) {
  json section = alerting();
  section["drain_secs"] = 0.5;
  auto config = make_config(section);
  AlertDispatcher dispatcher(*config, options_for(testing::free_loopback_port()));
  for (int i = 0; i < 4; ++i) config->alert_queue.put(pair(2, "undeliverable"));
  config->flags.fetch_or(CONFIG_FLAG_EXIT | CONFIG_FLAG_PRODUCERS_DONE);
  dispatcher.run();
  EXPECT_NE(log_.str().find("[ERROR] kelpwarden - 4 alerts were left unsent at shutdown"),
            std::string::npos)
      << log_.str();
  EXPECT_EQ(config->alert_counters.held, 4);
  EXPECT_EQ(config->alert_counters.sent, 0);
}

TEST_F(AlertDispatcherTest, AServerThatNeverAnswersDoesNotHoldTheStop) {
  json section = alerting();
  section["drain_secs"] = 1;
  auto config = make_config(section);
  int port = testing::free_loopback_port();
  AlertDispatcherOptions options = options_for(port);
  options.connect_timeout = std::chrono::seconds(100);
  AlertDispatcher dispatcher(*config, options);         // nothing listens yet: refused at once
  const int listener = testing::listen_loopback(port);  // now the kernel accepts; nobody speaks
  for (int i = 0; i < 3; ++i) config->alert_queue.put(pair(2, "stuck"));
  const auto start = std::chrono::steady_clock::now();
  {
    // The block ends in the destructor, which stops and joins, so the time measured below covers
    // the whole stop.
    Running running(*config, dispatcher);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // a handshake is under way
  }
  // Far below the 100 s handshake time-out: the drain time bounds the stop.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
  EXPECT_EQ(config->alert_counters.held, 3);
  EXPECT_NE(log_.str().find("3 alerts were left unsent at shutdown"), std::string::npos)
      << log_.str();
  ::close(listener);
}

TEST_F(AlertDispatcherTest, ARefusedCertificateHoldsAlertsUntilTheServerTakesThem) {
  // The server trusts another CA: under TLS 1.3 our handshake completes, then it refuses us.
  testing::TlsSink sink(*pki_, "server", 0, "other-ca");
  auto config = make_config(alerting());
  AlertDispatcher dispatcher(*config, options_for(sink.port()));
  const double before = wall_clock_seconds();
  for (int i = 1; i <= 3; ++i) config->alert_queue.put(pair(2, "held " + std::to_string(i)));
  Running running(*config, dispatcher);

  // Two retries show a lasting refusal rather than a first attempt still under way; only then do
  // sent 0 and held 3 mean something.
  ASSERT_TRUE(eventually(
      [&] { return config->alert_counters.queued >= 3 && config->alert_counters.retried >= 2; }));
  EXPECT_EQ(config->alert_counters.sent, 0);
  EXPECT_EQ(config->alert_counters.held, 3);
  EXPECT_EQ(sink.received(), "");
  // The dispatcher keeps running and is told nothing: its own retries have to find out that the
  // server now accepts its certificate.
  sink.stop();
  sink.set_client_ca("ca");
  sink.start();
  const std::string received = sink.wait_for_bytes(3 * 408);
  running.stop();
  ASSERT_EQ(received.size(), 3 * 408u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(text_of(received, i), "held " + std::to_string(i + 1));
    // Each event keeps the time it was made, before the server took it.
    const VelmoraEvent sent = parse_velmora_packet(*reinterpret_cast<const VelmoraPacket*>(
        reinterpret_cast<const std::uint8_t*>(received.data()) + 408 * i));
    // Time stamps are whole seconds, so some slack is allowed: with before = 1000.9 the limit is
    // 1000 + 2 = 1002.
    EXPECT_LE(sent.timestamp, static_cast<std::int64_t>(before) + 2);
  }
  const std::string outage =
      "[ERROR] kelpwarden - Alert delivery to localhost:" + std::to_string(sink.port()) +
      " failing since ";
  EXPECT_NE(log_.str().find(outage), std::string::npos) << log_.str();
  EXPECT_NE(log_.str().find("the server refused the connection: tlsv1 alert unknown ca; "),
            std::string::npos)
      << log_.str();
  EXPECT_NE(log_.str().find("[WARNING] kelpwarden - VelmoraClient reconnect attempt failed: "
                            "alerting server localhost:"),
            std::string::npos);

  EXPECT_NE(log_.str().find("[INFO] kelpwarden - Alert delivery to localhost:" +
                            std::to_string(sink.port()) + " restored after "),
            std::string::npos)
      << log_.str();
  EXPECT_NE(log_.str().find("; 3 held alerts sent"), std::string::npos) << log_.str();
  EXPECT_EQ(config->alert_counters.sent, 3);
  EXPECT_EQ(config->alert_counters.held, 0);
  EXPECT_EQ(config->alert_counters.dropped, 0);
}

// A server that completes the handshake and closes at once (a proxy with no backend): nothing
// written into such a connection counts as delivered, every close is logged and counted, and
// once a real server takes the port every alert arrives.
TEST_F(AlertDispatcherTest, AServerThatClosesAfterTheHandshakeLosesNothing) {
  auto closing = std::make_unique<testing::ClosingTlsServer>(*pki_);
  const int port = closing->port();
  auto config = make_config(alerting());
  AlertDispatcherOptions options = options_for(port);
  options.acceptance_wait = std::chrono::milliseconds(500);
  AlertDispatcher dispatcher(*config, options);
  Running running(*config, dispatcher);
  constexpr int kAlerts = 12;
  for (int i = 0; i < kAlerts; ++i) config->alert_queue.put(pair(2, "alert " + std::to_string(i)));
  // By the fourth handshake and the third retry, a counter that rose on a mere write would have
  // moved.
  ASSERT_TRUE(eventually([&] { return closing->handshakes() >= 4; }));
  EXPECT_TRUE(eventually([&] { return config->alert_counters.retried.load() >= 3; }));
  // Written, maybe, but never confirmed: not one counts as sent while nothing can arrive.
  EXPECT_EQ(config->alert_counters.sent.load(), 0);
  EXPECT_EQ(log_.str().find("restored after"), std::string::npos) << log_.str();
  EXPECT_NE(log_.str().find("[WARNING] kelpwarden - Alert delivery to localhost:" +
                            std::to_string(port) + ": the "),
            std::string::npos)
      << log_.str();
  EXPECT_NE(log_.str().find("[ERROR] kelpwarden - Alert delivery to localhost:" +
                            std::to_string(port) + " failing since "),
            std::string::npos)
      << log_.str();

  // The closing server has to give up the port before the sink can listen on it.
  closing->stop();
  closing.reset();
  testing::TlsSink sink(*pki_, "server", port);
  const std::string packets = sink.wait_for_bytes(kAlerts * 408);
  // At least, not exactly: an alert written but not confirmed may be written again, so a packet
  // can come twice. The set below merges such repeats.
  ASSERT_GE(packets.size(), static_cast<std::size_t>(kAlerts * 408));
  std::set<std::string> arrived;
  for (std::size_t i = 0; i < packets.size() / 408; ++i) {
    arrived.insert(text_of(packets, static_cast<int>(i)).c_str());
  }
  for (int i = 0; i < kAlerts; ++i) {
    EXPECT_EQ(arrived.count("alert " + std::to_string(i)), 1u) << i;
  }
  // Arrival comes before confirmation: the sink can hold all packets while the acceptance wait
  // still runs, so the counter is polled.
  EXPECT_TRUE(eventually([&] { return config->alert_counters.sent.load() == kAlerts; }))
      << config->alert_counters.sent.load();
  EXPECT_TRUE(eventually([&] { return log_.str().find("restored after") != std::string::npos; }));
  running.stop();
  EXPECT_EQ(config->alert_counters.held.load(), 0);
  EXPECT_EQ(config->alert_counters.dropped.load(), 0);
}

// An alert carries the time its row was evaluated, however long it waited for the server.
TEST_F(AlertDispatcherTest, EventsAreStampedWithTheirEvaluationTime) {
  testing::TlsSink sink(*pki_);
  auto config = make_config(alerting());
  AlertDispatcher dispatcher(*config, options_for(sink.port()));
  Running running(*config, dispatcher);
  AlertPair late = pair(2, "evaluated a while ago");
  // The fraction tells cutting off from rounding: the packet must hold 1'700'000'123, where
  // rounding would give 1'700'000'124. A stamp taken on sending would be the present time instead.
  late.second.evaluated_at = 1'700'000'123.75;
  config->alert_queue.put(late);
  const std::string packet = sink.wait_for_bytes(408);
  // Has to end the test on any other size, since the copy below writes every received byte into a
  // packet of fixed size.
  ASSERT_EQ(packet.size(), 408u);
  VelmoraPacket bytes{};
  std::copy(packet.begin(), packet.end(), reinterpret_cast<char*>(bytes.data()));
  EXPECT_EQ(parse_velmora_packet(bytes).timestamp, 1'700'000'123);
}

TEST_F(AlertDispatcherTest, AFullOutboxDropsItsOldestAndCountsThem) {
  json section = alerting();
  section["outbox_limit"] = 3;
  auto config = make_config(section);
  const int port = testing::free_loopback_port();  // nothing listens yet
  AlertDispatcher dispatcher(*config, options_for(port));
  for (int i = 1; i <= 5; ++i) config->alert_queue.put(pair(2, "alert " + std::to_string(i)));
  Running running(*config, dispatcher);
  // Once all five have been taken from the queue, an outbox of three has had to give up alerts 1
  // and 2.
  ASSERT_TRUE(eventually([&] { return config->alert_counters.queued >= 5; }));
  EXPECT_EQ(config->alert_counters.dropped, 2);
  EXPECT_EQ(config->alert_counters.held, 3);

  // Started only after the overflow was checked; with a server there earlier, alerts could leave
  // the outbox before it filled up.
  testing::TlsSink sink(*pki_, "server", port);
  const std::string received = sink.wait_for_bytes(3 * 408);
  running.stop();
  ASSERT_EQ(received.size(), 3 * 408u);
  // The newest three remain in their order: i + 3 gives alerts 3, 4 and 5.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(text_of(received, i), "alert " + std::to_string(i + 3));
  EXPECT_NE(
      log_.str().find("[ERROR] kelpwarden - The alert outbox is full (limit 3): dropped the "),
      std::string::npos)
      << log_.str();
  EXPECT_NE(log_.str().find(" dropped in all)"), std::string::npos) << log_.str();
}

TEST_F(AlertDispatcherTest, WithoutAClientAlertsAreDrainedAndCounted) {
  json missing_key = alerting();
  missing_key.erase("ssl_key");
  json unreadable = alerting();
  unreadable["ssl_cert"] = "/nonexistent/client.crt";
  // Three ways to end up without a client: no section, a section without ssl_key, and a
  // certificate file that does not exist. The first is a valid choice, so just the other two must
  // log an error.
  for (const json& section : {json(nullptr), missing_key, unreadable}) {
    SCOPED_TRACE(section.dump());
    // The log belongs to the fixture and outlasts a round, so text from the round before could
    // satisfy this round's searches. The counters start afresh with the new Config.
    log_.str("");
    auto config = make_config(section);
    AlertDispatcher dispatcher(*config, options_for(testing::free_loopback_port()));
    EXPECT_FALSE(dispatcher.has_client());
    // An absent section was announced at start-up; a broken one is an error here.
    EXPECT_EQ(log_.str().find("[ERROR] kelpwarden - The alert dispatcher cannot start") !=
                  std::string::npos,
              !section.is_null())
        << log_.str();
    for (int i = 0; i < 4; ++i) config->alert_queue.put(pair(2, "dropped"));
    // Sets the flags only once the queue is empty, so run() has to take the alerts during normal
    // operation, without a client, and not just in the drain at shutdown.
    std::thread stopper([&] {
      while (config->alert_queue.size() > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      config->flags.fetch_or(CONFIG_FLAG_EXIT | CONFIG_FLAG_PRODUCERS_DONE);
    });
    dispatcher.run();
    stopper.join();
    EXPECT_EQ(config->alert_queue.size(), 0u);
    EXPECT_EQ(config->alert_counters.dropped, 4);
    EXPECT_NE(log_.str().find("alerts: the alert dispatcher is not running"), std::string::npos)
        << log_.str();
  }
}

// While alerts keep coming faster than the acceptance wait, something written always awaits
// confirmation; a reload of the certificate must be taken all the same, its new connection made
// once the old one is closed, and nothing lost by it.
TEST_F(AlertDispatcherTest, AReloadIsTakenWhileAlertsKeepComing) {
  testing::TlsSink sink(*pki_);
  auto config = make_config(alerting());
  AlertDispatcherOptions options = options_for(sink.port());
  // With an alert every 100 ms, about eight come within each wait of 800 ms, so the dispatcher
  // gets no quiet moment in which to reload.
  options.acceptance_wait = std::chrono::milliseconds(800);
  // The sink serves one connection at a time: a new client that connects while the old one is
  // still open would wait this long.
  options.connect_timeout = std::chrono::seconds(60);
  AlertDispatcher dispatcher(*config, options);
  Running running(*config, dispatcher);
  std::atomic<int> put{0};
  std::atomic<bool> producing{true};
  std::thread producer([&] {
    while (producing) {
      // put++ yields the old value, so alerts are numbered 0 to total - 1, which the last loop
      // relies on.
      config->alert_queue.put(pair(2, "alert " + std::to_string(put++)));
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  ASSERT_TRUE(eventually([&] { return config->alert_counters.sent.load() >= 3; }));
  // Edits a copy of the whole configuration and swaps it in while the dispatcher runs. client.pem
  // serves as both certificate and key, and its different path makes the switch visible in the
  // log.
  json reloaded = config->daemon_config;
  reloaded["alerting"]["ssl_cert"] = pki_->path("client.pem");
  reloaded["alerting"]["ssl_key"] = pki_->path("client.pem");
  config->settings.replace(reloaded);
  const std::string taken = "Alert delivery now goes to localhost:" + std::to_string(sink.port()) +
                            " with the certificate " + pki_->path("client.pem");
  // Alerts still coming all the while.
  EXPECT_TRUE(eventually([&] { return log_.str().find(taken) != std::string::npos; }))
      << log_.str();
  EXPECT_TRUE(producing.load());
  // Waits for five more alerts, so that traffic goes on after the switch as well.
  const int before = put.load();
  ASSERT_TRUE(eventually([&] { return put.load() >= before + 5; }));
  producing = false;
  // The count is final only after the join; read earlier, it could miss an alert still being put.
  producer.join();
  const int total = put.load();
  const std::string packets = sink.wait_for_bytes(static_cast<std::size_t>(total) * 408);
  std::set<std::string> arrived;
  for (std::size_t i = 0; i < packets.size() / 408; ++i) {
    arrived.insert(text_of(packets, static_cast<int>(i)).c_str());
  }
  for (int i = 0; i < total; ++i) EXPECT_EQ(arrived.count("alert " + std::to_string(i)), 1u) << i;
  running.stop();
}

}  // namespace
}  // namespace kelpwarden
