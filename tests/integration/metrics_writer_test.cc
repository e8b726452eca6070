/*
 * Exercises the path of measurements into InfluxDB, from evaluated rows or cycle figures to stored
 * points. Rows enter through `MetricsWriter::handle` or the configuration's `metric_queue`, the
 * writer turns them into lines, and `MeasurementSender` posts these in batches while `MetricQueue`
 * bounds and counts what is unwritten. The first fixture calls the writer's steps by hand on the
 * test's thread, while `MetricsPathTest` mostly runs the writer on a thread of its own against a
 * real server. Failures come from stub HTTP clients or a stopped or frozen server. Back-off tests
 * inject a clock, so 300 seconds pass by changing `now_`.
 */
#include "daemon/metrics_writer.h"

#include <gtest/gtest.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/ostream_sink.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "daemon/status_views.h"
#include "metrics/gzip.h"
#include "support/aws_fixture.h"
#include "support/influx_server.h"

namespace kelpwarden {
namespace {

using nlohmann::json;

// A request's lines, whether it was sent compressed or not.
std::string body_of(const testing::HttpStub::Request& request) {
  const auto encoding = request.headers.find("content-encoding");
  if (encoding == request.headers.end()) return request.body;
  // EXPECT rather than ASSERT, because gtest's ASSERT macros return without a value and so cannot
  // be used in a function that returns a string.
  EXPECT_EQ(encoding->second, "gzip");
  return gzip_decompress(request.body);
}

// The logger's sink keeps a reference to `log_`, so a configuration must not outlive the fixture.
// The tests hold theirs in local variables, which are gone before the members are destroyed.
class MetricsWriterTest : public ::testing::Test {
 protected:
  std::unique_ptr<Config> config_for(int port) {
    return std::make_unique<Config>(ConfigOptions{
        .logger = make_logger(true, std::make_shared<spdlog::sinks::ostream_sink_mt>(log_)),
        .work_threads = std::nullopt,
        .check_store = std::nullopt,
        .state_store = std::nullopt,
        .daemon_config = json{{"metrics",
                               {{"host", "127.0.0.1"},
                                {"port", port},
                                {"dbname", "kelpwarden"},
                                {"write_uri", "write"}}}},
        .alerts_enabled = std::nullopt});
  }

  // Only host, return code, measure and time vary. The object "3" and the thresholds 80 and 90 are
  // fixed, and the expected query results below repeat them.
  static AlertPair pair(const std::string& host, int rc, double measure, double at) {
    AlertResult result;
    result.alert_hostname = host;
    result.alert_object = "3";
    result.rc = rc;
    result.rc_text = "text";
    result.evaluated_at = at;
    result.measure = measure;
    result.warning = 80.0;
    result.critical = 90;
    return AlertPair{WorkItem{"metricquery:cpu", json::object()}, result};
  }

  // Works on one copy of the log and resumes one character after each match, so overlapping
  // matches would count too.
  std::size_t count(const std::string& text) const {
    std::size_t found = 0;
    const std::string all = log_.str();
    for (auto at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) ++found;
    return found;
  }

  std::ostringstream log_;
  // In seconds. Tests that pass a clock lambda read this member through `this`, so adding to it
  // moves the writer's time without sleeping.
  double now_ = 1'700'000'000;
};

TEST_F(MetricsWriterTest, EveryEvaluatedRowBecomesOneMeasurement) {
  testing::InfluxServer server;
  auto config = config_for(server.port());
  MetricsWriter writer(*config);
  // The fractions .25 and .5 are exact in binary, so the microsecond timestamps can be compared
  // exactly: 1,700,000,000.25 s becomes 1700000000250000.
  AlertPair alerted = pair("web01", 2, 97.26, 1'700'000'000.25);
  alerted.second.alerted = true;
  writer.handle(alerted);
  writer.handle(pair("web02", 0, 12.5, 1'700'000'060.5));
  writer.flush_step();
  const json reply = json::parse(server.query(
      "SELECT rc, measure, warning, critical, alerted, rule, host, object FROM kelpwarden"));
  // InfluxDB puts the time first and then the selected columns in the order asked. `alerted` comes
  // back as 1 for the first row and 0 for the second, which left it unset.
  EXPECT_EQ(
      reply["results"][0]["series"][0]["values"],
      json::parse(R"([[1700000000250000, 2, 97.26, 80, 90, 1, "metricquery:cpu", "web01", "3"],
                      [1700000060500000, 0, 12.5, 80, 90, 0, "metricquery:cpu", "web02", "3"]])"));
  EXPECT_NE(log_.str().find("[DEBUG] kelpwarden - Flushing Metrics"), std::string::npos);
}

TEST_F(MetricsWriterTest, FailedFlushTurnsFlushingOffFor300Seconds) {
  testing::HttpStub failing({{"POST /write?db=kelpwarden&precision=u", {500, "down"}}});
  // Takes the digits after the last colon of the stub's URL, so an address ending in ":8123" gives
  // 8123. `stoi` stops at the first character that is no digit, so a trailing slash would do no
  // harm.
  const int port = std::stoi(failing.url().substr(failing.url().rfind(':') + 1));
  auto config = config_for(port);
  MetricsWriter writer(*config, make_http_client(), [this] { return now_; });
  writer.handle(pair("web01", 2, 97.0, now_));
  writer.flush_step();
  EXPECT_FALSE(writer.metrics_enabled());
  EXPECT_EQ(count("[ERROR] kelpwarden - Failed to submit measurements! rc=500"), 1u);
  EXPECT_EQ(count("[ERROR] kelpwarden - Metrics submission has been disabled for 300 seconds"), 1u);

  // Kept while off, without a request even past the client's flush length.
  for (std::size_t i = 0; i < INFLUXDBCLIENT_FLUSH_LEN; ++i)
    writer.handle(pair("web02", 2, 97.0, now_));
  // Still the one request that failed: the entries handed over since then were kept without trying
  // the server.
  EXPECT_EQ(failing.requests().size(), 1u);
  // The failure was at second 0 of the test's clock, so this lands exactly on the retry time. The
  // comparison is strict, and one more second is needed below.
  now_ += 300;
  writer.flush_step();  // not yet later than the retry time
  EXPECT_FALSE(writer.metrics_enabled());
  now_ += 1;
  writer.flush_step();  // turns flushing on, without a flush
  EXPECT_TRUE(writer.metrics_enabled());
  EXPECT_EQ(failing.requests().size(), 1u);
  writer.flush_step();  // flushes both entries kept since the first failure, fails again
  ASSERT_EQ(failing.requests().size(), 2u);
  const std::string body = body_of(failing.requests()[1]);
  EXPECT_NE(body.find("host=web01"), std::string::npos) << body;
  EXPECT_NE(body.find("host=web02"), std::string::npos) << body;
  // The second failure starts a new back-off of its own, so the notice appears again.
  EXPECT_EQ(count("Metrics submission has been disabled for 300 seconds"), 2u);
}

// InfluxDB as a switch: down (no reply) or up (every write taken and kept).
class SwitchedInflux final : public HttpClient {
 public:
  // The writer takes ownership of the client, so the test keeps its hold on the switch and the
  // counter through shared pointers. Both are atomic because requests are sent from another thread
  // than the test's.
  explicit SwitchedInflux(std::shared_ptr<std::atomic<bool>> down,
                          std::shared_ptr<std::atomic<int>> writes)
      : down_(std::move(down)), writes_(std::move(writes)) {}
  HttpResponse send(const HttpRequest&) override {
    // Thrown before the counter moves, so `writes_` counts only the requests that were taken.
    if (*down_) throw HttpTransportError("connection refused");
    ++*writes_;
    return HttpResponse{204, "", {}};
  }

 private:
  std::shared_ptr<std::atomic<bool>> down_;
  std::shared_ptr<std::atomic<int>> writes_;
};

// With short cycles the queue is never idle: drops are still reported and writing still resumes
// after the back-off, and nothing is said to be lost at the end while InfluxDB answers.
TEST_F(MetricsWriterTest, ABusyQueueStillCountsDropsAndWritesAgainAfterAnOutage) {
  // The port is never contacted, since `SwitchedInflux` takes the place of the real transport.
  auto config = config_for(8086);
  auto down = std::make_shared<std::atomic<bool>>(true);
  auto writes = std::make_shared<std::atomic<int>>(0);
  MetricsWriter writer(*config, std::make_unique<SwitchedInflux>(down, writes),
                       [this] { return now_; });
  // 2 s cycles of 1,000 rows while InfluxDB is down, for most of the back-off (300 s).
  for (int cycle = 0; cycle < 140; ++cycle) {
    // 140 cycles offer 140,000 rows against a bound of 100,000, so drops are certain, while the
    // clock advances only 280 s and stays within the back-off. `flush_step` is not called in this
    // test: `handle` alone has to bring about the flushes, the reports and the return to writing.
    for (int row = 0; row < 1000; ++row) writer.handle(pair("web01", 0, row, now_));
    now_ += 2;
  }
  EXPECT_FALSE(writer.metrics_enabled());
  EXPECT_EQ(*writes, 0);
  EXPECT_GE(count("Dropped "), 1u) << log_.str();
  EXPECT_NE(log_.str().find("new measurements: the metrics queue is full (queue_limit 100000)"),
            std::string::npos);
  *down = false;
  for (int cycle = 0; cycle < 20; ++cycle) {
    // These 20 cycles take the clock from 280 s to 320 s after the start, across the 300 s mark.
    for (int row = 0; row < 1000; ++row) writer.handle(pair("web01", 0, row, now_));
    now_ += 2;
  }
  EXPECT_TRUE(writer.metrics_enabled());
  // The writes go out from the writer's own thread: soon, without an idle queue.
  for (int i = 0; i < 200 && *writes == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  // The poll above allows at most 200 times 25 ms, which is 5 s of real time.
  EXPECT_GT(*writes, 0);
  EXPECT_EQ(count("were not written: InfluxDB was unreachable"), 0u);
}

// Running without InfluxDB is said once at start-up, with the configuration's other findings; the
// writer itself says nothing cycle after cycle.
TEST_F(MetricsWriterTest, NoSectionIsNoWarningOrErrorPerCycle) {
  Config config(ConfigOptions{
      .logger = make_logger(true, std::make_shared<spdlog::sinks::ostream_sink_mt>(log_)),
      .work_threads = std::nullopt,
      .check_store = std::nullopt,
      .state_store = std::nullopt,
      .daemon_config = json::object(),
      .alerts_enabled = std::nullopt});
  MetricsWriter writer(config);
  for (int cycle = 0; cycle < 3; ++cycle) {
    writer.handle(pair("web01", 2, 97.0, now_));
    writer.flush_step();
  }
  EXPECT_EQ(count("[WARNING]"), 0u) << log_.str();
  EXPECT_EQ(count("[ERROR]"), 0u) << log_.str();
}

TEST_F(MetricsWriterTest, MissingSectionDropsPairsAndSaysSo) {
  // Unlike the test above, the section exists but is incomplete, which counts as a mistake and is
  // logged as an error when the writer is constructed.
  Config config(ConfigOptions{
      .logger = make_logger(true, std::make_shared<spdlog::sinks::ostream_sink_mt>(log_)),
      .work_threads = std::nullopt,
      .check_store = std::nullopt,
      .state_store = std::nullopt,
      .daemon_config = json{{"metrics", {{"host", "127.0.0.1"}}}},
      .alerts_enabled = std::nullopt});
  MetricsWriter writer(config);
  EXPECT_FALSE(writer.has_client());
  EXPECT_NE(log_.str().find("[ERROR] kelpwarden - Metrics are not written: the section metrics has "
                            "no text key dbname"),
            std::string::npos);
  writer.handle(pair("web01", 2, 97.0, now_));
  writer.flush_step();
  // The pair is not kept for later: without a client the flush step drops it and reports the
  // number.
  EXPECT_NE(log_.str().find("Dropped 1 measurements: metrics are not written"), std::string::npos);
}

TEST_F(MetricsWriterTest, ShutdownKeepsWhatIsQueuedForOneLastFlush) {
  testing::InfluxServer server;
  auto config = config_for(server.port());
  MetricsWriter writer(*config);
  // Handed straight to the writer, so this pair waits inside it and not in the queue. The last
  // flush has to join it with what `run` still takes from the queue.
  writer.handle(pair("web01", 1, 85.0, 1'700'000'000));
  // Pairs still queued at shutdown, and one handed over after the flag by a worker finishing its
  // row, are all written by the last flush.
  config->metric_queue.put(pair("web02", 1, 85.0, 1'700'000'000));
  config->flags.fetch_or(CONFIG_FLAG_EXIT);
  config->metric_queue.put(pair("web03", 2, 99.0, 1'700'000'000));
  config->flags.fetch_or(CONFIG_FLAG_PRODUCERS_DONE);
  // Runs on the test's own thread. It returns because both flags are already set; with only the
  // exit flag, producers could still be adding rows.
  writer.run();
  EXPECT_EQ(config->metric_queue.size(), 0u);
  const std::string stored = server.query("SELECT * FROM kelpwarden");
  for (const char* host : {"web01", "web02", "web03"}) {
    EXPECT_NE(stored.find(host), std::string::npos) << host << " in " << stored;
  }
}

// Each cycle's figures reach InfluxDB through the same writer, as one measurement per cycle.
TEST_F(MetricsWriterTest, CycleFiguresBecomeTheDaemonMeasurement) {
  testing::InfluxServer server;
  auto config = config_for(server.port());
  MetricsWriter writer(*config);
  DaemonFigures figures;
  figures.host = "mon01";
  figures.at = 1'700'000'000.5;
  figures.rules_queued = 7;
  figures.rows = 1200;
  figures.alerts_sent = 3;
  figures.alert_send_failures = 1;
  figures.work_queue = 2;
  figures.queries = 7;
  figures.query_secs_max = 2.5;
  config->figures_queue.put(figures);
  config->metric_queue.put(pair("web01", 2, 97.0, 1'700'000'000));
  // Both flags are set before `run`, so the call drains the two queues and returns instead of
  // waiting for more work.
  config->flags.fetch_or(CONFIG_FLAG_EXIT | CONFIG_FLAG_PRODUCERS_DONE);
  writer.run();  // takes both queues, then the last flush
  const std::string text = server.query(
      "SELECT host, rules_queued, rows, alerts_sent, alert_send_failures, work_queue, queries_run, "
      "query_secs_max, cycle_work_secs FROM kelpwarden_daemon");
  const json reply = json::parse(text);
  // 1,700,000,000.5 s becomes 1700000000500000. `queries` is stored as `queries_run`, and
  // `cycle_work_secs`, which the test never sets, comes back as its default 0.
  EXPECT_EQ(reply["results"][0]["series"][0]["values"],
            json::parse(R"([[1700000000500000, "mon01", 7, 1200, 3, 1, 2, 7, 2.5, 0]])"))
      << reply.dump();
  // An ordinary row taken in the same run still goes to its own measurement, beside the daemon's.
  EXPECT_NE(server.query("SELECT * FROM kelpwarden").find("web01"), std::string::npos);
}

// The rule under test is that queued plus held entries never exceed the limit, and that each entry
// refused adds one to `dropped_full`.
TEST(MetricQueueTest, AdmitsExactlyUpToTheLimitCountingWhatIsHeldPastIt) {
  const auto pairs = [](std::size_t count) {
    return std::vector<AlertPair>(count, AlertPair{WorkItem{"metricquery:cpu", nullptr}, {}});
  };
  MetricQueue queue(5);
  queue.put_all(pairs(4));
  queue.put(pairs(1).front());
  queue.put(pairs(1).front());  // the sixth: no room
  EXPECT_EQ(queue.size(), 5u);
  EXPECT_EQ(queue.counters.dropped_full.load(), 1);

  // Taken and held, they still take room until released.
  EXPECT_EQ(queue.take_held(3, std::chrono::milliseconds(0)).size(), 3u);
  EXPECT_EQ(queue.size(), 2u);
  EXPECT_EQ(queue.held(), 3u);
  // Two queued and three held fill the limit of 5, so both new pairs are refused and the count
  // goes from 1 to 3.
  queue.put_all(pairs(2));
  EXPECT_EQ(queue.counters.dropped_full.load(), 3);
  // Reserving room directly obeys the same bound, and a refusal counts as a drop like any other.
  EXPECT_FALSE(queue.hold_one());
  EXPECT_EQ(queue.counters.dropped_full.load(), 4);

  // Leaves two queued and one held, so two places are free. Of the three pairs offered next, two
  // are admitted (four queued) and one is dropped (count 5).
  queue.release(2);
  queue.put_all(pairs(3));  // room for two of them
  EXPECT_EQ(queue.size(), 4u);
  EXPECT_EQ(queue.counters.dropped_full.load(), 5);
  // A plain take hands the entry over for good.
  ASSERT_TRUE(queue.take(std::chrono::milliseconds(0)));
  // The plain take left three queued and one held, four in all, so one reservation fits and fills
  // the queue again.
  EXPECT_TRUE(queue.hold_one());
  EXPECT_EQ(queue.size() + queue.held(), 5u);
  // A higher limit applies at once: five places are in use, so all five new pairs fit and the drop
  // count stays at 5.
  queue.set_limit(10);
  queue.put_all(pairs(5));
  EXPECT_EQ(queue.size() + queue.held(), 10u);
  EXPECT_EQ(queue.counters.dropped_full.load(), 5);
}

// A server whose answers wait until the test opens the gate; it counts the requests it holds at
// once and the lines it took.
struct Gate {
  // Guards all the fields below. `changed` is notified from both sides: by a request that arrives
  // and by the test when it opens the gate.
  std::mutex mutex;
  std::condition_variable changed;
  bool open = false;
  bool failing = false;
  std::size_t waiting = 0;
  std::size_t most_waiting = 0;
  std::size_t lines = 0;
};

class GatedInflux final : public HttpClient {
 public:
  explicit GatedInflux(std::shared_ptr<Gate> gate) : gate_(std::move(gate)) {}
  HttpResponse send(const HttpRequest& request) override {
    // Compares the whole header line, so the client has to spell it exactly like this for the body
    // to be unpacked before its lines are counted.
    const bool gzip = std::find(request.headers.begin(), request.headers.end(),
                                "Content-Encoding: gzip") != request.headers.end();
    const std::string body = gzip ? gzip_decompress(request.body) : request.body;
    std::unique_lock lock(gate_->mutex);
    ++gate_->waiting;
    gate_->most_waiting = std::max(gate_->most_waiting, gate_->waiting);
    gate_->changed.notify_all();
    // The callback is optional, and calling an empty `std::function` would throw, so it is tested
    // first.
    const auto cancelled = [&request] { return request.cancelled && request.cancelled(); };
    while (!gate_->open && !cancelled()) {
      // Waits in slices of 20 ms because a cancellation does not notify `changed`; with an
      // unbounded wait an abandoned request would stay here until the gate opened.
      gate_->changed.wait_for(lock, std::chrono::milliseconds(20));
    }
    // Done before either throw, so the count of waiting requests is right however the request
    // ends.
    --gate_->waiting;
    if (cancelled()) throw HttpTransportError("abandoned");
    if (gate_->failing) throw HttpTransportError("connection reset");
    // Lines are separated by newlines with none after the last, hence the one added: 5,000 lines
    // hold 4,999 newlines. Failed and abandoned requests never get here, so only accepted lines
    // count.
    gate_->lines += static_cast<std::size_t>(std::count(body.begin(), body.end(), '\n')) + 1;
    return HttpResponse{204, "", {}};
  }

 private:
  std::shared_ptr<Gate> gate_;
};

TEST(MeasurementSenderTest, FullBatchesGoOutInParallelAndAFailedOneComesBack) {
  auto gate = std::make_shared<Gate>();
  MetricQueue queue(100'000);
  // Every line needs its room reserved before the sender gets it, because the sender gives that
  // room back once the line is written. This makes 20,010 reservations for as many lines.
  for (int i = 0; i < 4 * 5000 + 10; ++i) ASSERT_TRUE(queue.hold_one());
  MeasurementSender sender(
      [&] {
        // Every client built by this factory shares the one gate, which is how requests from
        // separate clients can be counted together.
        InfluxdbOptions options;
        options.dbname = "kelpwarden";
        return std::make_unique<InfluxdbClient>(options, std::make_unique<GatedInflux>(gate));
      },
      4, 5000, queue);
  std::vector<std::string> lines;
  for (int i = 0; i < 4 * 5000 + 10; ++i) lines.push_back("m,t=x v=" + std::to_string(i));
  sender.add(lines);
  {
    // Four full batches at once; the ten lines left wait for a flush.
    std::unique_lock lock(gate->mutex);
    // Sent one after another, the batches would never reach four waiting, as none is answered
    // while the gate is shut, and the wait would fail after 10 s.
    ASSERT_TRUE(
        gate->changed.wait_for(lock, std::chrono::seconds(10), [&] { return gate->waiting == 4; }));
    // Set before the gate opens and under the same lock, so none of the four waiting requests can
    // slip through as a success.
    gate->failing = true;
    gate->open = true;
  }
  gate->changed.notify_all();
  ASSERT_TRUE(sender.wait_settled(std::chrono::steady_clock::now() + std::chrono::seconds(10)));
  // Every line is back, nothing is sent until resumed, and one failure paused them all.
  EXPECT_EQ(sender.waiting(), lines.size());
  EXPECT_EQ(sender.in_flight(), 0u);
  const std::vector<SendOutcome> outcomes = sender.take_outcomes();
  ASSERT_EQ(outcomes.size(), 4u);
  for (const SendOutcome& outcome : outcomes) {
    EXPECT_EQ(outcome.kind, SendOutcome::Kind::failed);
    EXPECT_EQ(outcome.message, "connection reset");
  }
  // Failed lines keep their reservations, so an outage cannot let the queue grow past its limit.
  EXPECT_EQ(queue.held(), lines.size());

  {
    std::lock_guard lock(gate->mutex);
    gate->failing = false;
  }
  sender.resume();
  // Resuming alone would leave the last ten lines waiting, since they do not fill a batch of
  // 5,000.
  sender.flush();
  ASSERT_TRUE(sender.wait_settled(std::chrono::steady_clock::now() + std::chrono::seconds(10)));
  std::lock_guard lock(gate->mutex);
  EXPECT_EQ(gate->lines, lines.size());
  // 20,010 lines need at least five requests of up to 5,000 lines, yet no more than four were ever
  // open together.
  EXPECT_EQ(gate->most_waiting, 4u);
  // Each line counts once although 20,000 of them were sent twice, because the first attempt
  // failed.
  EXPECT_EQ(queue.counters.written.load(), static_cast<long long>(lines.size()));
  EXPECT_EQ(queue.held(), 0u);
  EXPECT_EQ(sender.waiting(), 0u);
}

// A log that a test may read while the writer's thread writes to it.
class LockedLog final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  // `mutex_` is the base sink's own, which spdlog holds around `sink_it_`. Returning a copy lets
  // the caller search the text after the lock is released.
  std::string text() {
    std::lock_guard lock(mutex_);
    return text_;
  }
  // Must not take the lock itself: `text` does, and a `std::mutex` cannot be locked twice by one
  // thread.
  std::size_t count(const std::string& part) {
    const std::string all = text();
    std::size_t found = 0;
    for (auto at = all.find(part); at != std::string::npos; at = all.find(part, at + 1)) ++found;
    return found;
  }

 protected:
  // Called with `mutex_` already held, so it appends without locking; locking here would deadlock.
  void sink_it_(const spdlog::details::log_msg& message) override {
    spdlog::memory_buf_t line;
    formatter_->format(message, line);
    text_.append(line.data(), line.size());
  }
  void flush_() override {}

 private:
  std::string text_;
};

// The writer on a thread of its own, as in the daemon, against a real influxd; the back-off runs
// on a clock of the test's.
class MetricsPathTest : public ::testing::Test {
 protected:
  std::unique_ptr<Config> config_for(int port, const json& extra) {
    json metrics{
        {"host", "127.0.0.1"}, {"port", port}, {"dbname", "kelpwarden"}, {"write_uri", "/write"}};
    // Keys in `extra` are added to the defaults or replace them, so a test names only what it
    // changes, such as a `queue_limit` of 1000.
    metrics.update(extra);
    return std::make_unique<Config>(
        ConfigOptions{.logger = make_logger(true, log_),
                      .work_threads = std::nullopt,
                      .check_store = std::nullopt,
                      .state_store = std::nullopt,
                      .daemon_config = json{{"metrics", metrics}, {"tuning", {{"cycle_secs", 60}}}},
                      .alerts_enabled = std::nullopt});
  }

  // Rows numbered from `from`, each its own point (its measure is its number).
  static std::vector<AlertPair> rows(int from, int to) {
    std::vector<AlertPair> out;
    for (int i = from; i < to; ++i) {
      AlertResult result;
      result.alert_hostname = "web01";
      result.alert_object = "3";
      // Rows lie 1 ms apart because InfluxDB overwrites a point with the same measurement, tags
      // and time. With distinct times, `count(measure)` equals the number of rows written.
      result.evaluated_at = 1'700'000'000 + i * 0.001;
      result.measure = i;
      out.push_back(AlertPair{WorkItem{"metricquery:cpu", nullptr}, result});
    }
    return out;
  }

  static bool wait_until(const std::function<bool()>& done,
                         std::chrono::seconds limit = std::chrono::seconds(15)) {
    // Uses the real steady clock and not `now_`, which stands still until a test moves it and
    // would never reach a deadline.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  }

  WallClock fake_clock() {
    return [this] { return now_.load(); };
  }

  std::shared_ptr<LockedLog> log_ = std::make_shared<LockedLog>();
  // Atomic because the writer's thread reads it through `fake_clock` while the test changes it.
  std::atomic<double> now_{1'700'000'000};
};

TEST_F(MetricsPathTest, TheBoundHoldsWhileInfluxdbIsDownOrFrozenAndNothingBelowItIsLost) {
  struct Outage {
    const char* name;
    void (*begin)(testing::InfluxServer&);
    void (*end)(testing::InfluxServer&);
  };
  const Outage outages[] = {
      {"stopped", [](testing::InfluxServer& s) { s.stop(); },
       [](testing::InfluxServer& s) { s.start(); }},
      {"frozen (SIGSTOP)", [](testing::InfluxServer& s) { s.freeze(); },
       [](testing::InfluxServer& s) { s.thaw(); }},
  };
  for (const Outage& outage : outages) {
    SCOPED_TRACE(outage.name);
    // A new log for each outage, so the counts start at zero. It has to come before `config_for`,
    // which hands the log to the logger.
    log_ = std::make_shared<LockedLog>();
    testing::InfluxServer server;
    // A frozen server accepts no request but reports no error either, so the timeout of 1 s is
    // what turns it into a failed write within the test's wait.
    auto config = config_for(server.port(), {{"queue_limit", 1000}, {"timeout_secs", 1}});
    MeasurementCounters& counters = config->metric_queue.counters;
    MetricsWriter writer(*config, nullptr, fake_clock());
    std::thread thread([&] { writer.run(); });
    // Ends the writer however the case ends.
    std::unique_ptr<std::thread, std::function<void(std::thread*)>> joined(
        &thread, [&config](std::thread* running) {
          config->flags.fetch_or(CONFIG_FLAG_EXIT | CONFIG_FLAG_PRODUCERS_DONE);
          running->join();
        });

    config->metric_queue.put_all(rows(0, 300));
    ASSERT_TRUE(wait_until([&] { return counters.written == 300; })) << log_->text();

    outage.begin(server);
    config->metric_queue.put_all(rows(300, 900));
    ASSERT_TRUE(wait_until([&] {
      return log_->count("Metrics submission has been disabled for 300 seconds") == 1;
    })) << log_->text();
    // 600 held: room for 400 more, the rest dropped, however long the outage lasts.
    config->metric_queue.put_all(rows(900, 1600));
    EXPECT_EQ(counters.dropped_full.load(), 300);
    ASSERT_TRUE(wait_until([&] { return config->metric_queue.size() == 0; }));
    // The queue is empty but the writer holds all 1,000 rows, and they still count against the
    // limit.
    EXPECT_EQ(config->metric_queue.held(), 1000u);
    ASSERT_TRUE(wait_until([&] { return log_->count("new measurements") == 1; })) << log_->text();
    EXPECT_EQ(log_->count("[ERROR] kelpwarden - Dropped 300 new measurements: the metrics queue is "
                          "full (queue_limit 1000)"),
              1u)
        << log_->text();

    // More drops in the same cycle are told with the next cycle, in one line.
    config->metric_queue.put_all(rows(1600, 1800));
    // Real time for the writer's thread to log a second line if it were going to; the injected
    // clock does not move meanwhile.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_EQ(log_->count("new measurements"), 1u) << log_->text();
    // One `cycle_secs` of 60 further on, which is when the 200 later drops are due to be reported.
    now_ = now_ + 60;
    EXPECT_TRUE(wait_until([&] { return log_->count("Dropped 200 new measurements") == 1; }))
        << log_->text();
    const std::string page = StatusViews(*config, "mon01").respond("/metrics").body;
    // The exported total covers both rounds, 300 plus 200, while each log line gives only the
    // drops since the one before.
    EXPECT_NE(page.find("kelpwarden_measurements_dropped_total{reason=\"queue_full\"} 500\n"),
              std::string::npos)
        << page;
    EXPECT_NE(page.find("kelpwarden_measurements_held 1000\n"), std::string::npos) << page;

    // Once the back-off is over, everything held is written.
    outage.end(server);
    now_ = now_ + METRICS_BACKOFF_SECS + 1;
    // 300 rows from before the outage plus the 1,000 held through it.
    EXPECT_TRUE(wait_until([&] { return counters.written == 1300; })) << log_->text();
    EXPECT_EQ(config->metric_queue.held(), 0u);
    const json reply =
        json::parse(server.query("SELECT count(measure), max(measure) FROM kelpwarden"));
    // Column 0 is the time, 1 the count and 2 the largest measure. A maximum of 1299 shows that
    // the last row admitted was stored and none of the dropped ones.
    EXPECT_EQ(reply["results"][0]["series"][0]["values"][0][1], 1300) << reply.dump();
    EXPECT_EQ(reply["results"][0]["series"][0]["values"][0][2], 1299) << reply.dump();

    // Ends and joins the writer now, so that its last flush is over before the log and the counter
    // are checked.
    joined.reset();
    std::cerr << "TMP" << log_->text();
    EXPECT_EQ(log_->count("unwritten"), 0u) << log_->text();
    EXPECT_EQ(counters.dropped_unsent.load(), 0);
  }
}

TEST_F(MetricsPathTest, TheShutdownFlushGivesUpAtTheDrainTimeAndCountsWhatIsLeft) {
  testing::InfluxServer server;
  // A request would wait 30 s for the frozen server; the drain time is 1 s.
  auto config = config_for(server.port(), {{"drain_secs", 1}, {"timeout_secs", 30}});
  MetricsWriter writer(*config, nullptr, fake_clock());
  config->metric_queue.put_all(rows(0, 500));
  server.freeze();
  config->flags.fetch_or(CONFIG_FLAG_EXIT | CONFIG_FLAG_PRODUCERS_DONE);
  const auto started = std::chrono::steady_clock::now();
  writer.run();
  const auto took = std::chrono::steady_clock::now() - started;
  // The drain time, and at most a moment for the request in flight to notice.
  EXPECT_LT(took, std::chrono::seconds(6));
  EXPECT_EQ(log_->count("[ERROR] kelpwarden - The last flush of metrics at shutdown left 500 "
                        "measurements unwritten: InfluxDB did not take them within 1 s"),
            1u)
      << log_->text();
  // Rows given up at shutdown have a counter of their own, apart from those refused by a full
  // queue, and their room is released although they were never written.
  EXPECT_EQ(config->metric_queue.counters.dropped_unsent.load(), 500);
  EXPECT_EQ(config->metric_queue.held(), 0u);
}

// A reload that moves InfluxDB and the bound is taken by the running writer.
TEST_F(MetricsPathTest, AReloadedSectionMovesTheWritesAndTheBound) {
  testing::InfluxServer first;
  testing::InfluxServer second;
  auto config = config_for(first.port(), json::object());
  MetricsWriter writer(*config, nullptr, fake_clock());
  std::thread thread([&] { writer.run(); });
  std::unique_ptr<std::thread, std::function<void(std::thread*)>> joined(
      &thread, [&config](std::thread* running) {
        config->flags.fetch_or(CONFIG_FLAG_EXIT | CONFIG_FLAG_PRODUCERS_DONE);
        running->join();
      });
  config->metric_queue.put_all(rows(0, 10));
  ASSERT_TRUE(wait_until([&] { return config->metric_queue.counters.written == 10; }));

  json reloaded = config->daemon_config;
  reloaded["metrics"]["port"] = second.port();
  reloaded["metrics"]["queue_limit"] = 500;
  config->settings.replace(reloaded);
  // The new limit is the sign that the writer has taken the reload. Without this wait, rows 10 to
  // 24 could still go to the first server.
  ASSERT_TRUE(wait_until([&] { return config->metric_queue.limit() == 500; })) << log_->text();
  config->metric_queue.put_all(rows(10, 25));
  // The counter runs on across the change of server: 10 rows before and 15 after.
  ASSERT_TRUE(wait_until([&] { return config->metric_queue.counters.written == 25; }));
  joined.reset();
  const auto count_in = [](const testing::InfluxServer& server) {
    const json reply = json::parse(server.query("SELECT count(measure) FROM kelpwarden"));
    return reply["results"][0]["series"][0]["values"][0][1];
  };
  EXPECT_EQ(count_in(first), 10);
  EXPECT_EQ(count_in(second), 15);
  EXPECT_EQ(log_->count(fmt::format("[INFO] kelpwarden - Measurements now go to 127.0.0.1:{}",
                                    second.port())),
            1u)
      << log_->text();
}

}  // namespace
}  // namespace kelpwarden
