/*
 * Runs real output senders against a webhook receiver in a child process and checks what reaches
 * the peer, what the counters say and what is logged. A test writes a mode to the receiver's
 * control file, publishes notices through config_.outputs, and waits on the channel's atomic
 * counters while the sender works in its own thread. The receiver's record file then shows the
 * accepted posts. The sender and the test share config_, so setting its exit flags is what ends a
 * sender, and its thread must be joined before the objects it uses go away.
 */
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "core/clock.h"
#include "outputs/output_sender.h"
#include "support/process.h"

namespace kelpwarden {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

// The webhook receiver of the tests on a loopback port, answering as its control file says.
class Receiver {
 public:
  // The members are built in the order they are declared, so port_ must stay ahead of process_,
  // whose arguments use it. The record, secret and control files all lie in the test's own
  // directory, so receivers running side by side don't mix.
  explicit Receiver(const testing::TempDir& dir)
      : dir_(dir),
        port_(testing::free_loopback_port()),
        process_({"/usr/bin/python3", KELPWARDEN_SOURCE_DIR "/tests/fixtures/webhook_receiver.py",
                  "--port", std::to_string(port_), "--record", dir.path() + "/record.jsonl",
                  "--secret-file", secret_file(dir), "--control", dir.path() + "/control"}) {
    // Waits at most 200 times 25 ms, about 5 s, for the child to listen, so that a first post
    // isn't refused merely because the process is still starting. If the time runs out the
    // constructor returns all the same, and the test's own waits then fail.
    for (int i = 0; i < 200 && !testing::is_listening(port_); ++i)
      std::this_thread::sleep_for(25ms);
  }
  static std::string secret_file(const testing::TempDir& dir) {
    const std::string path = dir.path() + "/secret";
    // The stream is a temporary, closed at the end of this statement, so the file is complete
    // before its path is handed to the child process.
    std::ofstream(path) << "hook-secret\n";
    return path;
  }
  // Opening the file truncates it, so a new mode replaces the one before. It can be called while
  // the receiver runs, which is how a test turns a failing peer into a working one.
  void answer(const std::string& mode) { std::ofstream(dir_.path() + "/control") << mode; }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  // What it accepted, in order.
  std::vector<json> accepted() const {
    std::vector<json> entries;
    std::ifstream file(dir_.path() + "/record.jsonl");
    // One JSON document per line. A missing file simply yields an empty list, while a line that
    // isn't valid JSON makes parse throw.
    for (std::string line; std::getline(file, line);) entries.push_back(json::parse(line));
    return entries;
  }

 private:
  // Only a reference is kept: the directory must outlive the receiver. Hence the fixture and Rig
  // own the directory and declare or create it first.
  const testing::TempDir& dir_;
  int port_;
  testing::ChildProcess process_;
};

template <typename Condition>
bool eventually(Condition condition, std::chrono::milliseconds within = 20s) {
  // Time is only looked at after the condition has failed, so the condition is tested at least
  // once, and once more after the last sleep. The steady clock keeps a change of the system time
  // from shortening or stretching the wait.
  const auto deadline = std::chrono::steady_clock::now() + within;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

class OutputSenderTest : public ::testing::Test {
 protected:
  // The logger's sink holds a reference to log_, so log_ has to be declared before config_: it is
  // then built first and destroyed last.
  OutputSenderTest()
      : config_(ConfigOptions{
            .logger = make_logger(true, std::make_shared<spdlog::sinks::ostream_sink_mt>(log_)),
            .work_threads = std::nullopt,
            .check_store = std::nullopt,
            .state_store = std::nullopt,
            .daemon_config = json::object(),
            .alerts_enabled = std::nullopt}) {}

  // Each notice carries a packet, so channels interested in packets get it; firing is set
  // separately, for the channels interested in states. The state began 30 s before the evaluation.
  OutputNotice notice(const std::string& object, int rc, bool firing = false) {
    OutputNotice made;
    made.rule = "metricquery:cpu";
    made.rule_name = "CPU usage";
    made.result.alert_hostname = "web01";
    made.result.alert_object = object;
    made.result.rc = rc;
    made.result.rc_text = "text of " + object;
    made.result.evaluated_at = wall_clock_seconds();
    made.since = made.result.evaluated_at - 30;
    made.packet = true;
    made.firing = firing;
    return made;
  }
  void stop() {
    // Both bits are added in one step, and the other flags stay as they are. The joinable check
    // lets a test call stop() itself and the destructor call it again.
    config_.flags.fetch_or(CONFIG_FLAG_EXIT | CONFIG_FLAG_PRODUCERS_DONE);
    if (thread_.joinable()) thread_.join();
  }
  // Runs a sender that the fixture owns, so that it outlives its thread whatever the test does.
  OutputChannel& start(OutputTarget target, OutputChannel::Interest interest,
                       RetryBackoff backoff = {}) {
    // The name is read here, before the target is moved into the sender below. The returned
    // reference points to the channel that the sender drains, so its counters can be watched while
    // the thread runs.
    OutputChannel& channel = config_.outputs.add(target.name(), interest, 100);
    sender_ = std::make_unique<OutputSender>(config_, channel, std::move(target), "vm:1:2",
                                             make_http_client(), backoff);
    thread_ = std::thread([this] { sender_->run(); });
    return channel;
  }
  // A failed ASSERT returns from the test with the thread still running. Joining here, before the
  // members are destroyed, is needed because destroying a joinable std::thread ends the whole
  // process.
  ~OutputSenderTest() override { stop(); }

  std::ostringstream log_;
  Config config_;
  testing::TempDir dir_;
  std::unique_ptr<OutputSender> sender_;
  std::thread thread_;
};

TEST_F(OutputSenderTest, FailedPostsAreRetriedInOrderAndRefusedOnesDropped) {
  Receiver receiver(dir_);
  receiver.answer("fail");
  OutputTarget target;
  target.kind = OutputTarget::Kind::webhook;
  target.url = receiver.url("/hook");
  target.origin = "http://127.0.0.1";
  target.secret = "hook-secret";
  target.authorization = "Bearer tok";
  target.timeout = 5s;
  OutputChannel& channel =
      start(target, OutputChannel::Interest::packets, RetryBackoff(20ms, 100ms));
  // The one notice is posted again and again while the peer fails. Two retries prove that a failed
  // attempt leads to another, and held stays at 1 because these are attempts at the same alert.
  config_.outputs.publish({notice("first", 2)});
  ASSERT_TRUE(eventually([&] { return channel.counters.retried.load() >= 2; }));
  EXPECT_TRUE(channel.counters.failing.load());
  EXPECT_EQ(channel.counters.held.load(), 1);
  // The receiver now refuses it: it is dropped rather than tried for ever.
  receiver.answer("refuse");
  ASSERT_TRUE(eventually([&] { return channel.counters.dropped.load() == 1; }));
  EXPECT_EQ(channel.counters.held.load(), 0);
  receiver.answer("ok");
  // Two notices in one publish must arrive as two posts in the same order. The "first" one isn't
  // among them, since it was dropped on refusal.
  config_.outputs.publish({notice("second", 2), notice("third", 0)});
  ASSERT_TRUE(eventually([&] { return channel.counters.sent.load() == 2; }));
  const std::vector<json> accepted = receiver.accepted();
  ASSERT_EQ(accepted.size(), 2u);
  EXPECT_EQ(json::parse(accepted[0]["body"].get<std::string>())["object"], "second");
  EXPECT_EQ(json::parse(accepted[1]["body"].get<std::string>())["object"], "third");
  for (const json& entry : accepted) {
    EXPECT_EQ(entry["verified"], true);
    EXPECT_EQ(entry["path"], "/hook");
    EXPECT_EQ(entry["headers"]["Authorization"], "Bearer tok");
    EXPECT_EQ(entry["headers"]["Content-Type"], "application/json");
  }
  EXPECT_FALSE(channel.counters.failing.load());
  EXPECT_EQ(channel.counters.held.load(), 0);
  // Queued counts what entered the channel, whatever became of it: one dropped and two sent make
  // 3.
  EXPECT_EQ(channel.counters.queued.load(), 3);
  // Joining the sender first means that its last lines are in the log and nothing writes to the
  // stream while it is read.
  stop();
  const std::string log = log_.str();
  EXPECT_NE(log.find("webhook http://127.0.0.1: delivery failing since"), std::string::npos);
  EXPECT_NE(log.find("webhook http://127.0.0.1 refused 1 alert: HTTP 400: bad alert"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("webhook http://127.0.0.1: delivery restored after"), std::string::npos);
  EXPECT_EQ(log.find("tok"), std::string::npos) << "the token was logged";
  // One outage line however many attempts failed.
  EXPECT_EQ(log.find("delivery failing since"), log.rfind("delivery failing since"));
}

// Which answers are worth another attempt, for both kinds of output: a temporary trouble of the
// peer (time-out, too many requests, any server error) keeps the post; a refusal drops it. The
// cases run side by side, each with its own receiver and sender.
TEST_F(OutputSenderTest, EachStatusIsRetriedOrDroppedAsItsKindSays) {
  struct Case {
    int status;
    bool retried;
  };
  const Case cases[] = {{408, true}, {429, true},  {500, true},  {502, true},
                        {503, true}, {400, false}, {404, false}, {422, false}};
  // The order of the members matters: the directory comes before the receiver that refers to it,
  // and the thread comes after the sender it runs. Rigs are held by pointer, so their addresses
  // don't change when the vector grows.
  struct Rig {
    Case expected;
    bool webhook;
    testing::TempDir dir;
    std::unique_ptr<Receiver> receiver;
    OutputChannel* channel = nullptr;
    std::unique_ptr<OutputSender> sender;
    std::thread thread;
    std::string name() const {
      return (webhook ? "webhook, HTTP " : "alertmanager, HTTP ") + std::to_string(expected.status);
    }
  };
  std::vector<std::unique_ptr<Rig>> rigs;
  for (const bool webhook : {true, false}) {
    for (const Case& one : cases) {
      auto rig = std::make_unique<Rig>();
      rig->expected = one;
      rig->webhook = webhook;
      rig->receiver = std::make_unique<Receiver>(rig->dir);
      rig->receiver->answer(std::to_string(one.status));
      OutputTarget target;
      target.kind = webhook ? OutputTarget::Kind::webhook : OutputTarget::Kind::alertmanager;
      target.url = rig->receiver->url(webhook ? "/hook" : "/am");
      target.origin = "http://127.0.0.1";
      // The rigs share one origin, so each target gets its own ordinal. The size is taken before
      // this rig is added, which gives 1 to 16 for the two kinds times eight statuses.
      target.ordinal = static_cast<int>(rigs.size()) + 1;
      target.timeout = 5s;
      const auto interest =
          webhook ? OutputChannel::Interest::packets : OutputChannel::Interest::states;
      rig->channel = &config_.outputs.add(target.name(), interest, 100);
      rig->sender = std::make_unique<OutputSender>(config_, *rig->channel, target, "vm:1:2",
                                                   make_http_client(), RetryBackoff(20ms, 50ms));
      // Captures the sender's own address rather than the local rig, which is moved from on the
      // next line. The sender itself stays where it is.
      rig->thread = std::thread([sender = rig->sender.get()] { sender->run(); });
      rigs.push_back(std::move(rig));
    }
  }
  // Each channel keeps what its output wants: one firing alert with its packet.
  config_.outputs.publish({notice("first", 2, true)});
  // The checks in this loop are EXPECT, not ASSERT: a failure must not leave the test before the
  // threads are joined below, and the other cases still get checked.
  for (const auto& rig : rigs) {
    SCOPED_TRACE(rig->name());
    const OutputCounters& counters = rig->channel->counters;
    if (rig->expected.retried) {
      EXPECT_TRUE(eventually([&] { return counters.retried.load() >= 2; }));
      EXPECT_EQ(counters.dropped.load(), 0);
      EXPECT_EQ(counters.held.load(), 1);
      // Kept all along: it goes once the peer takes it.
      rig->receiver->answer("ok");
      EXPECT_TRUE(eventually([&] { return counters.sent.load() == 1; }));
      EXPECT_EQ(rig->receiver->accepted().size(), 1u);
    } else {
      EXPECT_TRUE(eventually([&] { return counters.dropped.load() == 1; }));
      EXPECT_EQ(counters.retried.load(), 0);
      EXPECT_EQ(counters.held.load(), 0);
    }
  }
  // The fixture's stop() joins only thread_, which this test doesn't use, so it sets the flags
  // itself. The senders share them, so all wind down together and the joins don't add up their
  // shutdown times.
  config_.flags.fetch_or(CONFIG_FLAG_EXIT | CONFIG_FLAG_PRODUCERS_DONE);
  for (const auto& rig : rigs) {
    SCOPED_TRACE(rig->name());
    rig->thread.join();
    // Looked at again once the sender has ended: a refused post must not have been tried again
    // between the first check and the shutdown.
    if (!rig->expected.retried) {
      EXPECT_TRUE(rig->receiver->accepted().empty());
      EXPECT_EQ(rig->channel->counters.retried.load(), 0);
    }
  }
}

// A refused post is a refusal, not a lack of room: it must not be told as a full outbox.
TEST_F(OutputSenderTest, RefusedPostsAreNotReportedAsDropsOfAFullOutbox) {
  Receiver receiver(dir_);
  receiver.answer("refuse");
  OutputTarget target;
  target.kind = OutputTarget::Kind::webhook;
  target.url = receiver.url("/hook");
  target.origin = "http://127.0.0.1";
  // The limit equals the two notices published, so both fit and neither drop can come from a lack
  // of room. The dropped counter covers refusals too; only the log tells the two reasons apart.
  target.outbox_limit = 2;
  OutputChannel& channel = start(target, OutputChannel::Interest::packets);
  config_.outputs.publish({notice("a", 2), notice("b", 2)});
  ASSERT_TRUE(eventually([&] { return channel.counters.dropped.load() == 2; }));
  stop();
  const std::string log = log_.str();
  EXPECT_NE(log.find("webhook http://127.0.0.1 refused 1 alert: HTTP 400"), std::string::npos)
      << log;
  EXPECT_EQ(log.find("the outbox is full"), std::string::npos) << log;
}

// Drops for room are told, at the latest when the sender ends.
TEST_F(OutputSenderTest, DropsOfAFullOutboxAreToldByTheEnd) {
  Receiver receiver(dir_);
  receiver.answer("fail");
  OutputTarget target;
  target.kind = OutputTarget::Kind::webhook;
  target.url = receiver.url("/hook");
  target.origin = "http://127.0.0.1";
  target.outbox_limit = 2;
  target.drain_time = 100ms;
  OutputChannel& channel = start(target, OutputChannel::Interest::packets);
  config_.outputs.publish({notice("a", 2)});
  // Waits until "a" has failed at least once, so that it is known to be held when the next three
  // arrive. That makes four alerts for a limit of 2, hence two drops.
  ASSERT_TRUE(eventually([&] { return channel.counters.retried.load() >= 1; }));
  config_.outputs.publish({notice("b", 2), notice("c", 2), notice("d", 2)});
  ASSERT_TRUE(eventually([&] { return channel.counters.dropped.load() == 2; }));
  stop();
  EXPECT_NE(log_.str().find("webhook http://127.0.0.1: the outbox is full (limit 2): dropped the 2 "
                            "oldest alerts"),
            std::string::npos)
      << log_.str();
}

TEST_F(OutputSenderTest, AtShutdownAHangingPeerGetsTheDrainTimeAndWhatIsLeftIsCounted) {
  Receiver receiver(dir_);
  receiver.answer("hang");
  OutputTarget target;
  target.kind = OutputTarget::Kind::webhook;
  target.url = receiver.url("/hook");
  target.origin = "http://127.0.0.1";
  // The request time-out is far above the drain time, so an end within 5 s can only come from the
  // drain time cutting the hanging post short, not from the request timing out.
  target.timeout = 60s;
  target.drain_time = 500ms;
  OutputChannel& channel = start(target, OutputChannel::Interest::packets);
  config_.outputs.publish({notice("first", 2), notice("second", 2)});
  ASSERT_TRUE(eventually([&] { return channel.counters.queued.load() == 2; }));
  const auto asked = std::chrono::steady_clock::now();
  stop();
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 5s);
  // The post that was under way when the sender gave up still counts as held, along with the one
  // waiting behind it.
  EXPECT_EQ(channel.counters.held.load(), 2);
  EXPECT_NE(log_.str().find("webhook http://127.0.0.1: 2 alerts were left unsent at shutdown"),
            std::string::npos)
      << log_.str();
}

TEST_F(OutputSenderTest, AlertmanagerGetsItsPathAndFiringAlertsEndFourCyclesAhead) {
  Receiver receiver(dir_);
  OutputTarget target;
  target.kind = OutputTarget::Kind::alertmanager;
  // The trailing slash is deliberate input: the path checked below must have a single slash
  // between the prefix and api/v2/alerts.
  target.url = receiver.url("/am/");
  target.origin = "http://127.0.0.1";
  target.labels = {{"team", "db"}};
  // The end of a firing alert is set four cycles ahead, so a cycle of 10 s gives the 40 s checked
  // at the end of this test.
  config_.status.set_cycle_secs(10);
  OutputChannel& channel = start(target, OutputChannel::Interest::states);
  OutputNotice packet_only = notice("normal", 0);  // a first sighting of a normal object
  config_.outputs.publish({notice("hot", 2, true), packet_only});
  ASSERT_TRUE(eventually([&] { return channel.counters.sent.load() == 1; }));
  // Taken after the sent counter was seen to rise, so it is slightly later than the post itself.
  // The tolerance of 3 s covers that delay and the cut to whole seconds.
  const double posted = wall_clock_seconds();
  const std::vector<json> accepted = receiver.accepted();
  ASSERT_EQ(accepted.size(), 1u);
  EXPECT_EQ(accepted[0]["path"], "/am/api/v2/alerts");
  EXPECT_FALSE(accepted[0]["headers"].contains("X-Kelpwarden-Signature"));
  const json alerts = json::parse(accepted[0]["body"].get<std::string>());
  ASSERT_EQ(alerts.size(), 1u);
  EXPECT_EQ(alerts[0]["labels"]["object"], "hot");
  EXPECT_EQ(alerts[0]["labels"]["team"], "db");
  // endsAt: 40 s after the post, to the second.
  std::tm parts{};
  const std::string ends = alerts[0]["endsAt"].get<std::string>();
  // The format stops at the seconds, and whatever follows them in the text is ignored. timegm then
  // reads the parts as UTC, independent of the time zone of the machine.
  ASSERT_NE(::strptime(ends.c_str(), "%Y-%m-%dT%H:%M:%S", &parts), nullptr) << ends;
  EXPECT_NEAR(static_cast<double>(timegm(&parts)), posted + 40, 3);
}

// With a limit below the number of firing alerts, every firing alert still reaches Alertmanager,
// and while it is down the outbox holds each once, not once per cycle.
TEST_F(OutputSenderTest, AlertmanagerGetsEveryFiringAlertWhateverTheLimit) {
  Receiver receiver(dir_);
  receiver.answer("fail");
  OutputTarget target;
  target.kind = OutputTarget::Kind::alertmanager;
  target.url = receiver.url("/am");
  target.origin = "http://127.0.0.1";
  target.outbox_limit = 5;
  OutputChannel& channel = start(target, OutputChannel::Interest::states, RetryBackoff(20ms, 50ms));
  std::vector<OutputNotice> cycle;
  // Twenty objects with distinct names, four times the limit. The same notices are published in
  // each of the three rounds, so 60 go in and 20 must be held.
  for (int i = 0; i < 20; ++i) cycle.push_back(notice("cpu" + std::to_string(i), 2, true));
  for (int round = 0; round < 3; ++round) {
    config_.outputs.publish(cycle);
    // An empty channel shows that the sender has taken the round out; the pause after it gives the
    // sender time to put the round into its outbox and try a post before the next round comes.
    ASSERT_TRUE(eventually([&] { return channel.size() == 0; }));
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(channel.counters.held.load(), 20);
  EXPECT_EQ(channel.counters.dropped.load(), 0);
  receiver.answer("ok");
  ASSERT_TRUE(eventually([&] { return channel.counters.held.load() == 0; }));
  // A set, because the alerts may be spread over several posts and an object may occur more than
  // once. What matters is that all 20 different objects arrived.
  std::set<std::string> objects;
  for (const json& post : receiver.accepted()) {
    for (const json& alert : json::parse(post["body"].get<std::string>())) {
      objects.insert(alert["labels"]["object"].get<std::string>());
    }
  }
  EXPECT_EQ(objects.size(), 20u);
  EXPECT_EQ(log_.str().find("the outbox is full"), std::string::npos) << log_.str();
}

}  // namespace
}  // namespace kelpwarden
