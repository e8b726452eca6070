// The real kelpwarden binary, run as a process.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <regex>

#include "support/process.h"
#include "support/redis_server.h"
#include "support/tls_fixture.h"

namespace kelpwarden {
namespace {

using namespace std::chrono_literals;
using testing::ChildProcess;
using testing::SpawnOptions;
using testing::TempDir;

// The smallest configuration the tests start with. The stores name no port, and the shutdown test
// looks for 6379 in the log; it also relies on there being no alerting section and no worker count
// here.
constexpr const char* kConfig = R"({
  "check_store": {"host": "127.0.0.1", "prefix": "store"},
  "state_store": {"host": "127.0.0.1", "prefix": "state"},
  "timestream": {"region": "eu-west-1"},
  "tuning": {}
})";

// How one daemon run ended. A status of -1 means that it was still running when the wait ran out.
struct Outcome {
  int status;
  std::string out;
  std::string err;
};

// Runs the daemon in a temporary folder and hands back its exit status and both output streams.
// The folder is also the working directory, so the relative name kelpwarden.conf resolves to what
// write_config() put there. The log arrives on stderr, which is the file the waiting helpers poll.
class DaemonProcessTest : public ::testing::Test {
 protected:
  SpawnOptions spawn_options(std::map<std::string, std::string> env = {}) {
    return spawn_options_in(dir_, std::move(env));
  }

  // Takes the folder as an argument so that run_side_by_side() can give each daemon its own;
  // spawn_options() passes the fixture's.
  static SpawnOptions spawn_options_in(const TempDir& dir, std::map<std::string, std::string> env) {
    SpawnOptions options;
    options.stdout_path = dir.file("stdout");
    options.stderr_path = dir.file("stderr");
    options.working_directory = dir.path();
    options.env = std::move(env);
    // Settings in the shell that runs the tests would change the log and the worker count. Some
    // tests set two of these names through env, so a value given there has to prevail over this
    // list.
    options.unset_env = {"DEBUG"};
    for (const char* name :
         {"VELMORA_CHECK_STORE_HOST", "VELMORA_SVC_TS_WORK_THREADS", "VELMORA_METRICS_PORT",
          "VELMORA_STATE_STORE_HOST", "VELMORA_SVC_TS_REGION"}) {
      options.unset_env.push_back(name);
    }
    return options;
  }

  // Runs the daemon to its end; it must end on its own within the time given.
  Outcome run(const std::vector<std::string>& args, std::map<std::string, std::string> env = {}) {
    std::vector<std::string> argv{KELPWARDEN_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    ChildProcess daemon(argv, spawn_options(std::move(env)));
    // A gtest ASSERT needs a void function, so a timeout is recorded with EXPECT and the run goes
    // on with status -1.
    const auto status = daemon.wait_for(20s);
    EXPECT_TRUE(status.has_value()) << "the daemon did not end";
    return Outcome{status.value_or(-1), testing::read_file(dir_.file("stdout")),
                   testing::read_file(dir_.file("stderr"))};
  }

  // Starts the daemon, waits until its scheduler has run, then interrupts it.
  Outcome run_until_sigint(const std::vector<std::string>& args,
                           std::map<std::string, std::string> env = {}) {
    std::vector<std::string> argv{KELPWARDEN_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    ChildProcess daemon(argv, spawn_options(std::move(env)));
    // Matches the line "Starting N worker threads". The threads write their own start lines after
    // it in no fixed order, and the short sleep gives them time to do so before the signal.
    wait_for_log("Starting ");
    std::this_thread::sleep_for(300ms);
    daemon.send_signal(SIGINT);
    // The clock starts after the signal is sent, so shutdown_time_ covers the shutdown alone and
    // not the start-up or the sleep.
    const auto start = std::chrono::steady_clock::now();
    const auto status = daemon.wait_for(20s);
    shutdown_time_ = std::chrono::steady_clock::now() - start;
    EXPECT_TRUE(status.has_value()) << "the daemon did not end after SIGINT";
    return Outcome{status.value_or(-1), testing::read_file(dir_.file("stdout")),
                   testing::read_file(dir_.file("stderr"))};
  }

  void wait_for_log(const std::string& text) { wait_for_log_in(dir_, text); }

  // Rereads the whole stderr file every 20 ms until the text shows up or 20 s have passed. The
  // ASSERT returns from this helper only: after a timeout the caller still goes on to signal the
  // daemon and collect its output.
  static void wait_for_log_in(const TempDir& dir, const std::string& text) {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (testing::read_file(dir.file("stderr")).find(text) == std::string::npos) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "no log line with " << text;
      std::this_thread::sleep_for(20ms);
    }
  }

  void write_config(const std::string& name, const std::string& text) {
    testing::write_file(dir_.file(name), text);
  }

  // Splits a log into its messages and checks the form of each line on the way, so a message that
  // ran over two lines would fail here. A line of the wrong form still adds an empty entry, which
  // keeps the indexes in step with the log.
  static std::vector<std::string> messages(const std::string& log) {
    // Static, so the pattern is compiled once and not at each call. Group 1 is the level and group
    // 2 the message, which is the part that is returned.
    static const std::regex line(
        R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2},\d{3} \[(DEBUG|INFO|WARNING|ERROR)\] kelpwarden - (.*))");
    std::vector<std::string> result;
    std::istringstream lines(log);
    for (std::string entry; std::getline(lines, entry);) {
      std::smatch match;
      EXPECT_TRUE(std::regex_match(entry, match, line)) << entry;
      result.push_back(match[2]);
    }
    return result;
  }

  // Each configuration's daemon, all at once and each in a folder of its own: started, waited for
  // until its log holds the text given, then interrupted; the outcomes in the order given.
  struct Run {
    std::string config;
    std::map<std::string, std::string> env;
    std::string wait_for;  // empty: the daemon is expected to end on its own
  };
  // Works in three passes: start them all, wait for and interrupt each in turn, then collect.
  // Starting them together makes the total close to that of the slowest daemon and not the sum of
  // all.
  static std::vector<Outcome> run_side_by_side(const std::vector<Run>& runs) {
    // Declared before the daemons, so it is destroyed after them: no folder goes away while its
    // process object still exists.
    std::vector<std::unique_ptr<TempDir>> dirs;
    std::vector<std::unique_ptr<ChildProcess>> daemons;
    for (const Run& run : runs) {
      dirs.push_back(std::make_unique<TempDir>());
      testing::write_file(dirs.back()->file("kelpwarden.conf"), run.config);
      daemons.push_back(std::make_unique<ChildProcess>(std::vector<std::string>{KELPWARDEN_BINARY},
                                                       spawn_options_in(*dirs.back(), run.env)));
    }
    for (std::size_t i = 0; i < runs.size(); ++i) {
      // Such a daemon gets no signal; the 20 s wait in the next pass is what catches one that
      // fails to stop.
      if (runs[i].wait_for.empty()) continue;
      wait_for_log_in(*dirs[i], runs[i].wait_for);
      daemons[i]->send_signal(SIGINT);
    }
    std::vector<Outcome> outcomes;
    for (std::size_t i = 0; i < runs.size(); ++i) {
      const auto status = daemons[i]->wait_for(20s);
      EXPECT_TRUE(status.has_value()) << "daemon " << i << " did not end";
      outcomes.push_back(Outcome{status.value_or(-1), testing::read_file(dirs[i]->file("stdout")),
                                 testing::read_file(dirs[i]->file("stderr"))});
    }
    return outcomes;
  }

  // Compares whole messages, so a line that merely contains the text is not counted.
  static long count_of(const std::vector<std::string>& lines, const std::string& line) {
    return std::count(lines.begin(), lines.end(), line);
  }

  TempDir dir_;
  std::chrono::steady_clock::duration shutdown_time_{};
};

TEST_F(DaemonProcessTest, HelpPrintsUsageAndDescription) {
  // --he is a prefix that fits only --help, so shortened long options have to be accepted too.
  for (const char* option : {"-h", "--help", "--he"}) {
    SCOPED_TRACE(option);
    const Outcome outcome = run({option});
    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(
        outcome.out,
        "usage: kelpwarden [-h] [--version] [--config CONFIG]\n\n"
        "Velmora metrics monitoring daemon.\n\n"
        "options:\n"
        "  -h, --help       show this help message and exit\n"
        "  --version        show the version and the revision it was built from, and exit\n"
        "  --config CONFIG  (Optional)Configuration file to use (default=kelpwarden.conf).\n");
    // The next pass writes to the same path; removing the file keeps this pass's text from being
    // taken for its output.
    std::remove(dir_.file("stdout").c_str());
  }
}

// regex_match covers the entire output, so a further line or a missing newline fails the test as
// surely as a wrong version does.
TEST_F(DaemonProcessTest, VersionNamesTheReleaseAndTheRevision) {
  const Outcome outcome = run({"--version"});
  EXPECT_EQ(outcome.status, 0);
  EXPECT_TRUE(
      std::regex_match(outcome.out, std::regex(R"(kelpwarden \d+\.\d+\.\d+ \(git [0-9a-z]+\)\n)")))
      << outcome.out;
}

TEST_F(DaemonProcessTest, CommandLineErrorsExitWith2AndUsage) {
  // After --config, -h is not taken as a file name and does not print the help either: the option
  // counts as having no value. --help=x fails because the option takes none.
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"--verbose"}, "unrecognized arguments: --verbose"},
      {{"-x"}, "unrecognized arguments: -x"},
      {{"stray.conf"}, "unrecognized arguments: stray.conf"},
      {{"--config"}, "argument --config: expected one argument"},
      {{"--config", "-h"}, "argument --config: expected one argument"},
      {{"--help=x"}, "argument -h/--help: ignored explicit argument 'x'"},
  };
  for (const auto& [args, error] : cases) {
    SCOPED_TRACE(args.front());
    const Outcome outcome = run(args);
    EXPECT_EQ(outcome.status, 2);
    // Compares stderr as a whole, so nothing may be logged before a command line error is
    // reported.
    EXPECT_EQ(
        outcome.err,
        "usage: kelpwarden [-h] [--version] [--config CONFIG]\nkelpwarden: error: " + error + "\n");
    EXPECT_EQ(outcome.out, "");
    std::remove(dir_.file("stderr").c_str());
  }
}

TEST_F(DaemonProcessTest, StartUpFailuresStopBeforeAnyThreadWithNonZeroStatus) {
  // good.conf is valid by itself and fails only through the variables a case adds. The other three
  // are each broken in one way: the wrong JSON type, a missing section, and text where a number
  // belongs.
  write_config("good.conf", kConfig);
  write_config("array.conf", "[]");
  write_config("nostate.conf", R"({"check_store": {"host": "h", "prefix": "p"}})");
  write_config("badtuning.conf", R"({"check_store": {"host": "h", "prefix": "p"},
                                      "state_store": {"host": "h", "prefix": "s"},
        "timestream": {"region": "eu-west-1"},
                                      "tuning": {"worker_threads": "four"}})");
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::string message;
  };
  // --conf= is a shortened --config. VELMORA_METRICS_PORT shows that a variable can override a
  // section but not create one: kConfig has no metrics section, so setting the variable is an
  // error.
  const Case cases[] = {
      {"default file missing", {}, {}, "Cannot open the configuration file kelpwarden.conf"},
      {"named file missing",
       {"--conf=none.conf"},
       {},
       "Cannot open the configuration file none.conf"},
      {"not an object", {"--config", "array.conf"}, {}, "does not hold a JSON object"},
      {"missing section",
       {"--config", "nostate.conf"},
       {},
       "The configuration has no section state_store"},
      {"bad integer",
       {"--config", "good.conf"},
       {{"VELMORA_SVC_TS_WORK_THREADS", "many"}},
       "VELMORA_SVC_TS_WORK_THREADS is not an integer"},
      {"override of a missing section",
       {"--config", "good.conf"},
       {{"VELMORA_METRICS_PORT", "1"}},
       "VELMORA_METRICS_PORT is set, but the configuration has no section metrics"},
      {"worker_threads not an integer",
       {"--config", "badtuning.conf"},
       {},
       "worker_threads of the section tuning must be an integer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome outcome = run(c.args, c.env);
    // A daemon that hung would pass this line with -1, but run() has already recorded that
    // failure.
    EXPECT_NE(outcome.status, 0);
    EXPECT_NE(outcome.err.find(c.message), std::string::npos) << outcome.err;
    // The thread start lines all contain these words, so their absence shows that the daemon gave
    // up before starting any.
    EXPECT_EQ(outcome.err.find("thread started"), std::string::npos) << outcome.err;
    std::remove(dir_.file("stderr").c_str());
  }
}

TEST_F(DaemonProcessTest, AnAlertingSectionThatCannotWorkStopsStartUp) {
  // Supplies matching client and server pairs. The cases break them by naming a missing file, by
  // joining the client's certificate to the server's key, and by giving a key file where a
  // certificate belongs.
  const testing::TestPki pki;
  struct Case {
    const char* name;
    std::string cert, key;
    std::string message;
  };
  // The same texts as check-config's, naming the file.
  const Case cases[] = {
      {"certificate file missing", dir_.file("none.crt"), pki.path("client.key"),
       "Cannot read the ssl_cert of the section alerting " + dir_.file("none.crt") +
           ": No such file or directory"},
      {"key file missing", pki.path("client.crt"), dir_.file("none.key"),
       "Cannot read the ssl_key of the section alerting " + dir_.file("none.key") +
           ": No such file or directory"},
      {"key of another certificate", pki.path("client.crt"), pki.path("server.key"),
       "The section alerting: cannot load the client key from " + pki.path("server.key") + ": " +
           "error:05800074:x509 certificate routines::key values mismatch"},
      {"not a certificate", pki.path("client.key"), pki.path("client.key"),
       "The section alerting: cannot load the client certificate from " + pki.path("client.key")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The paths go into the JSON text as they are, which works as long as they hold no quotes or
    // backslashes.
    write_config("kelpwarden.conf", R"({"check_store": {"host": "127.0.0.1", "prefix": "store"},
        "state_store": {"host": "127.0.0.1", "prefix": "state"},
        "timestream": {"region": "eu-west-1"},
        "alerting": {"host": "localhost", "ssl_cert": ")" +
                                        c.cert + R"(", "ssl_key": ")" + c.key + R"("}})");
    const Outcome outcome = run({});
    EXPECT_EQ(outcome.status, 1);
    // Searches for the start of the message, so a case may leave off its end; the last one stops
    // at the file name and leaves the reason unchecked. The mismatch case does include OpenSSL's
    // error text and depends on its wording.
    EXPECT_NE(outcome.err.find("[ERROR] kelpwarden - " + c.message), std::string::npos)
        << outcome.err;
    EXPECT_EQ(outcome.err.find("thread started"), std::string::npos) << outcome.err;
    std::remove(dir_.file("stderr").c_str());
  }
}

TEST_F(DaemonProcessTest, KeysNotReadAndClampedValuesAreWarnedAtStartUp) {
  // pasword and alertng are one letter short of names the daemon knows, which is what brings out
  // the suggestions. These are warnings only: the daemon must still start and end with status 0.
  write_config("kelpwarden.conf", R"({
    "check_store": {"host": "127.0.0.1", "prefix": "store", "pasword": "x"},
    "state_store": {"host": "127.0.0.1", "prefix": "state"},
        "timestream": {"region": "eu-west-1"},
    "tuning": {"worker_threads": 80}, "alertng": {}})");
  const Outcome outcome = run_until_sigint({});
  EXPECT_EQ(outcome.status, 0);
  for (const char* warning :
       {"[WARNING] kelpwarden - The section check_store has a key pasword that is not read (did "
        "you mean password?)",
        "[WARNING] kelpwarden - The configuration has a section alertng that is not read (did you "
        "mean alerting?)",
        "[WARNING] kelpwarden - The key worker_threads of the section tuning is 80; 50 worker "
        "threads are started",
        "Starting 50 worker threads"}) {
    EXPECT_NE(outcome.err.find(warning), std::string::npos) << warning << "\n" << outcome.err;
  }
}

// systemd's side of a Type=notify service with a watchdog: a datagram socket named by
// NOTIFY_SOCKET.
TEST_F(DaemonProcessTest, TellsSystemdItIsReadyAliveAndStopping) {
  const std::string socket_path = dir_.file("notify");
  const int listener = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // Strictly less leaves room for the terminating zero, which is already there because the address
  // was zero-initialised.
  ASSERT_LT(socket_path.size(), sizeof address.sun_path);
  std::copy(socket_path.begin(), socket_path.end(), address.sun_path);
  // Bound before the daemon starts, since READY=1 is sent once and would be lost if no socket were
  // there to take it.
  ASSERT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  // recv gives up after 100 ms, so the loop below gets to look at its deadline even when nothing
  // arrives. It can overrun the span by about that much.
  timeval wait{0, 100'000};
  ::setsockopt(listener, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  std::vector<std::string> received;
  // Adds to one list over both calls, in order of arrival. A datagram socket keeps message
  // boundaries, so each recv yields one whole notification.
  auto receive_for = [&](std::chrono::milliseconds span) {
    const auto until = std::chrono::steady_clock::now() + span;
    while (std::chrono::steady_clock::now() < until) {
      char buffer[4096];
      const ssize_t got = ::recv(listener, buffer, sizeof buffer, 0);
      if (got > 0) received.emplace_back(buffer, static_cast<std::size_t>(got));
    }
  };

  // Cycles of 60 s: the watchdog must be fed while the loop waits, every half of its 0.4 s.
  write_config("kelpwarden.conf", kConfig);
  // WATCHDOG_USEC is in microseconds: 400000 is 0.4 s, so a feed is due every 0.2 s. Two seconds
  // of listening would bring about ten, and the check below asks for six to leave room for
  // start-up and a slow machine.
  ChildProcess daemon({KELPWARDEN_BINARY},
                      spawn_options({{"NOTIFY_SOCKET", socket_path}, {"WATCHDOG_USEC", "400000"}}));
  receive_for(2000ms);
  daemon.send_signal(SIGTERM);
  // The socket has to be read after the signal as well, because STOPPING=1 is sent only then.
  receive_for(500ms);
  EXPECT_TRUE(daemon.wait_for(20s).has_value());
  ::close(listener);

  ASSERT_FALSE(received.empty());
  EXPECT_EQ(received.front(), "READY=1");
  EXPECT_EQ(received.back(), "STOPPING=1");
  EXPECT_GE(std::count(received.begin(), received.end(), "WATCHDOG=1"), 6);
  // rfind with position 0 tests for a prefix; what follows "Cycle: " is left open.
  EXPECT_TRUE(std::any_of(received.begin(), received.end(), [](const std::string& message) {
    return message.rfind("STATUS=Cycle: ", 0) == 0;
  }));
}

// check-config calls an expired alerting certificate an error, and so does the start-up: every
// server would refuse it, so the daemon stops at once and names the file.
TEST_F(DaemonProcessTest, AnExpiredAlertingCertificateStopsTheStartUp) {
  const testing::TestPki pki;
  // The doubled braces come out of fmt as single ones, and only the two {} are filled in.
  // Certificate and key belong to the same expired pair, so the date is what start-up has to
  // object to.
  write_config("expired.conf",
               fmt::format(R"({{
    "check_store": {{"host": "127.0.0.1", "prefix": "store"}},
    "state_store": {{"host": "127.0.0.1", "prefix": "state"}},
    "timestream": {{"region": "eu-west-1"}},
    "alerting": {{"host": "localhost", "ssl_cert": "{}", "ssl_key": "{}"}}}})",
                           pki.path("expired-client.crt"), pki.path("expired-client.key")));
  const Outcome outcome = run({"--config", "expired.conf"});
  EXPECT_EQ(outcome.status, 1);
  EXPECT_NE(outcome.err.find("[ERROR] kelpwarden - The ssl_cert of the section alerting " +
                             pki.path("expired-client.crt") + " has expired"),
            std::string::npos)
      << outcome.err;
  EXPECT_EQ(outcome.err.find("Starting "), std::string::npos) << outcome.err;
}

TEST_F(DaemonProcessTest, TheStartUpLineSaysWhetherTheCheckStoreAnswered) {
  // A port that was free a moment ago, so a connection to it is refused at once and needs no
  // timeout.
  const int dead_port = testing::free_loopback_port();
  write_config("dead.conf", fmt::format(R"({{
    "check_store": {{"host": "127.0.0.1", "port": {}, "prefix": "store"}},
    "state_store": {{"host": "127.0.0.1", "port": {}, "prefix": "state"}},
    "timestream": {{"region": "eu-west-1"}}}})",
                                        dead_port, dead_port));
  // An unreachable store is no start-up failure: the daemon must reach its "Starting" line, or the
  // wait in run_until_sigint() would fail. The reason between the brackets comes from the system,
  // so the checks cover only the text on either side of it.
  Outcome outcome = run_until_sigint({"--config", "dead.conf"});
  EXPECT_NE(outcome.err.find(fmt::format("[WARNING] kelpwarden - Check store at 127.0.0.1:{}: not "
                                         "reachable yet (",
                                         dead_port)),
            std::string::npos)
      << outcome.err;
  EXPECT_NE(outcome.err.find("); will retry\n"), std::string::npos) << outcome.err;
  EXPECT_EQ(outcome.err.find("Connected to check_store"), std::string::npos) << outcome.err;

  // Started only now, after the first run has ended. With a server there the line must be the INFO
  // one, and the search includes its newline, so nothing may follow the port.
  testing::RedisServer redis;
  write_config("live.conf", fmt::format(R"({{
    "check_store": {{"host": "127.0.0.1", "port": {}, "prefix": "store"}},
    "state_store": {{"host": "127.0.0.1", "port": {}, "prefix": "state"}},
    "timestream": {{"region": "eu-west-1"}}}})",
                                        redis.port(), redis.port()));
  outcome = run_until_sigint({"--config", "live.conf"});
  EXPECT_NE(outcome.err.find(fmt::format("[INFO] kelpwarden - Connected to check_store at "
                                         "127.0.0.1:{}\n",
                                         redis.port())),
            std::string::npos)
      << outcome.err;
}

TEST_F(DaemonProcessTest, SigintWhileIdleShutsDownInOrderWithStatus0) {
  write_config("kelpwarden.conf", kConfig);
  // The last --config wins; the first names a file that does not exist.
  const Outcome outcome =
      run_until_sigint({"--config", "missing.conf", "--config=kelpwarden.conf"});
  EXPECT_EQ(outcome.status, 0);
  // Cycles are a minute apart with this configuration, so ending within 8 s shows that the signal
  // cuts the wait short.
  EXPECT_LT(shutdown_time_, 8s);

  const auto lines = messages(outcome.err);
  // Gives the index of the first message that contains the text, at any position. If there is none
  // it gives lines.size(), which is past every real line: a missing line then fails the "less
  // than" checks, and std::min below picks whichever of the two check store lines was logged.
  const auto find = [&](const std::string& prefix) {
    return std::find_if(
               lines.begin(), lines.end(),
               [&](const std::string& line) { return line.find(prefix) != std::string::npos; }) -
           lines.begin();
  };
  // Threads log their own start lines, so only the main thread's lines have a fixed order.
  // Nothing listens on 6379 here, unless the machine runs a Redis server of its own.
  const auto connected = std::min(find("Connected to check_store at 127.0.0.1:6379"),
                                  find("Check store at 127.0.0.1:6379: not reachable yet ("));
  // kConfig sets no worker_threads, so 2 is the default.
  const auto starting = find("Starting 2 worker threads");
  const auto waiting = find("Waiting for all threads to exit");
  const auto down = find("Daemon shutting down");
  // The leading bracket closes the [tid=N] mark, so these match the lines the threads write
  // themselves.
  for (const char* thread :
       {"] Alert thread started", "] Metrics thread started", "] Expiration thread started"}) {
    SCOPED_TRACE(thread);
    EXPECT_LT(connected, find(thread));
    EXPECT_LT(find(thread), waiting);
  }
  EXPECT_LT(connected, starting);
  EXPECT_LT(starting, waiting);
  // The last message of all. Together with the checks below it pins the end of the log to four
  // lines in a row: signal, waiting, summary, shutting down.
  EXPECT_EQ(down, static_cast<long>(lines.size()) - 1);
  EXPECT_EQ(find("Received SIGINT: stopping"), waiting - 1);
  // Between the two: only the summary of what became of the alerts.
  EXPECT_EQ(lines[waiting + 1], "Alerts: 0 queued, 0 sent, 0 retried, 0 held, 0 dropped");
  EXPECT_EQ(down, waiting + 2);
  EXPECT_NE(find("The configuration has no section alerting: alerts will not be sent"),
            static_cast<long>(lines.size()));
  // Counts the workers' own lines, where the check on "Starting 2" covers only what the main
  // thread announced.
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) {
                            return l.find("Worker thread started") != std::string::npos;
                          }),
            2);
  EXPECT_TRUE(std::regex_search(outcome.err, std::regex(R"(\[tid=[0-9]+\] Alert thread started)")));
}

TEST_F(DaemonProcessTest, WorkerCountComesFromTuningAndTheEnvironment) {
  write_config("kelpwarden.conf", kConfig);
  // Below 1 starts none (a test of its own).
  const std::pair<std::string, int> cases[] = {{"80", 50}, {" 3 ", 3}};
  // 80 is cut to 50, and " 3 " shows that blanks around the number are accepted. The value comes
  // from the environment while kConfig leaves the key out.
  for (const auto& [value, started] : cases) {
    SCOPED_TRACE(value);
    const Outcome outcome = run_until_sigint({}, {{"VELMORA_SVC_TS_WORK_THREADS", value}});
    EXPECT_EQ(outcome.status, 0);
    EXPECT_NE(outcome.err.find("Starting " + std::to_string(started) + " worker threads"),
              std::string::npos);
    const auto lines = messages(outcome.err);
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& l) {
                              return l.find("Worker thread started") != std::string::npos;
                            }),
              started);
    // Without this, the next pass's wait could find the "Starting" line of this one and signal its
    // daemon too early.
    std::remove(dir_.file("stderr").c_str());
  }
}

// A complete rule, so that the daemon can queue it and a worker can take it. It is stored in Redis
// as it stands and does not pass through fmt, so its braces need no doubling.
constexpr const char* kRule = R"({"name": "CPU usage", "query": "SELECT 1 {interval}",
  "query_interval": "15m", "warning": 80, "critical": 95,
  "fields": {"hostname": "hostname", "objectname": "cpu", "value": "usage"},
  "alert_threshold": "above", "alert_duration_secs": 120,
  "messages": {"normal": "n", "warning": "w", "critical": "c"}})";

// No usable Timestream region, or no worker thread: the daemon runs all the same. Workers without
// a client say why at their start and again for every rule they take and drop.
TEST_F(DaemonProcessTest, RunsWithoutAQueryServiceAndWithoutWorkers) {
  // One server for all the daemons. They are told apart by key prefix and keep their state in
  // database 1, away from the rules.
  testing::RedisServer redis;
  struct Case {
    const char* name;
    std::string sections;  // after the stores
    std::map<std::string, std::string> env;
    std::string starting;      // the value in "Starting %s worker threads"
    std::string warning;       // the one start-up warning
    std::string client_error;  // empty: no worker runs
  };
  // The first three cases have workers but no usable client, and the other four have a client
  // section but no workers. The -1 case with the variable also sets worker_threads to 4 in the
  // file, so it shows that the variable wins and that the warning names it.
  const Case cases[] = {
      {"no timestream section",
       R"("tuning": {"cycle_secs": 1})",
       {},
       "2",
       "The configuration has no section timestream: no rule can run a query",
       "the configuration has no section timestream"},
      {"timestream without region",
       R"("timestream": {}, "tuning": {"cycle_secs": 1})",
       {},
       "2",
       "The section timestream has no key region: no rule can run a query",
       "the section timestream has no key region"},
      {"region 5",
       R"("timestream": {"region": 5}, "tuning": {"cycle_secs": 1})",
       {},
       "2",
       "The key region of the section timestream must be text, not 5: no rule can run a query",
       "the key region of the section timestream must be text, not 5"},
      {"worker_threads 0",
       R"("timestream": {"region": "eu-west-1"}, "tuning": {"cycle_secs": 1, "worker_threads": 0})",
       {},
       "0",
       "The key worker_threads of the section tuning is 0: no worker thread is started, so no "
       "rule will run",
       ""},
      {"worker_threads -1",
       R"("timestream": {"region": "eu-west-1"}, "tuning": {"cycle_secs": 1, "worker_threads": -1})",
       {},
       "-1",
       "The key worker_threads of the section tuning is -1: no worker thread is started, so no "
       "rule will run",
       ""},
      {"VELMORA_SVC_TS_WORK_THREADS 0",
       R"("timestream": {"region": "eu-west-1"}, "tuning": {"cycle_secs": 1})",
       {{"VELMORA_SVC_TS_WORK_THREADS", "0"}},
       "0",
       "The key worker_threads of the section tuning is 0: no worker thread is started, so no "
       "rule will run (set by VELMORA_SVC_TS_WORK_THREADS)",
       ""},
      {"VELMORA_SVC_TS_WORK_THREADS -1",
       R"("timestream": {"region": "eu-west-1"}, "tuning": {"cycle_secs": 1, "worker_threads": 4})",
       {{"VELMORA_SVC_TS_WORK_THREADS", "-1"}},
       "-1",
       "The key worker_threads of the section tuning is -1: no worker thread is started, so no "
       "rule will run (set by VELMORA_SVC_TS_WORK_THREADS)",
       ""},
  };
  std::vector<Run> runs;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    // A prefix of its own for each daemon: none shares its rule with another.
    redis.command({"SET", fmt::format("c{}:metricquery:cpu", i), kRule});
    // {0} is the port, {1} the index of the case and {2} its sections. The sections go in as an
    // argument, so their braces stay single. The text to wait for depends on the case: with
    // workers it is the first error for a rule, so at least one has been taken before the signal;
    // without, it is the line that says the rule was queued.
    runs.push_back(
        {fmt::format(R"({{"check_store": {{"host": "127.0.0.1", "port": {0}, "prefix": "c{1}"}},
                          "state_store": {{"host": "127.0.0.1", "port": {0}, "database": 1,
                                           "prefix": "s{1}"}}, {2}}})",
                     redis.port(), i, c.sections),
         c.env,
         c.client_error.empty() ? "Cycle: 1 rules queued"
                                : "The exception was: " + c.client_error});
  }
  const std::vector<Outcome> outcomes = run_side_by_side(runs);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const Outcome& outcome = outcomes[i];
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    const auto lines = messages(outcome.err);
    EXPECT_EQ(count_of(lines, "Starting " + c.starting + " worker threads"), 1) << outcome.err;
    // The newline at the end makes the match run to the end of the line, so the cases set in the
    // file must not carry the "(set by ...)" remark.
    EXPECT_NE(outcome.err.find("[WARNING] kelpwarden - " + c.warning + "\n"), std::string::npos)
        << outcome.err;
    EXPECT_EQ(count_of(lines, "Daemon shutting down"), 1) << outcome.err;
    // The cases with a client error leave worker_threads out and so get the default of two.
    const long workers = c.client_error.empty() ? 0 : 2;
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& line) {
                              return line.find("] Worker thread started") != std::string::npos;
                            }),
              workers);
    // Once per worker at its start; then once for each rule taken.
    const long at_start = count_of(lines, "The exception was related to " + c.client_error);
    // The two wordings differ on purpose of the count: "was related to" comes at a worker's start,
    // "was:" with each rule it drops. How many rules are taken before the signal depends on
    // timing, so only "at least one" can be asked.
    const long per_item = count_of(lines, "The exception was: " + c.client_error);
    EXPECT_EQ(at_start, workers) << outcome.err;
    // Compares two truths: errors for rules must appear if there are workers, and must not if
    // there are none.
    EXPECT_EQ(per_item >= 1, workers > 0) << outcome.err;
    // Each error of either kind comes with one such line. Two workers that dropped one rule
    // between them give 2 + 1 = 3.
    EXPECT_EQ(count_of(lines,
                       "An error occurred while initializing the timestream client, will retry "
                       "later"),
              at_start + per_item)
        << outcome.err;
  }
}

// Every pairing of username, password and password_file, at start-up against a redis-server with
// an ACL user and another password for its default user (so that the user's password works only
// with its name): accepted logins connect, the others stop start-up with check-config's words.
TEST_F(DaemonProcessTest, StoreLoginsAtStartUp) {
  // Creates the user kelp with access to all keys, channels and commands, so a refused login can
  // only come from the name or password. The default user has default-pass, which makes kelp-pass
  // without a username fail.
  testing::RedisServer redis(0, {"--requirepass", "default-pass",  //
                                 "--user", "kelp", "on", ">kelp-pass", "~*", "&*", "+@all"});
  // The files end in a newline that is not part of the password; the cases that log in through a
  // file work only if it is dropped.
  testing::write_file(dir_.file("kelp.pass"), "kelp-pass\n");
  testing::write_file(dir_.file("default.pass"), "default-pass\n");
  ::chmod(dir_.file("kelp.pass").c_str(), 0600);
  ::chmod(dir_.file("default.pass").c_str(), 0600);
  struct Case {
    const char* name;
    std::string login;  // members of both store sections
    std::string error;  // empty: starts and logs in
  };
  // The first four are complete logins and the last three contradict themselves. In those the
  // passwords are real ones, so it is the combination of keys that is refused and not the login.
  const Case cases[] = {
      {"user and password", R"("username": "kelp", "password": "kelp-pass")", ""},
      {"user and password file",
       R"("username": "kelp", "password_file": ")" + dir_.file("kelp.pass") + "\"", ""},
      {"password of the default user", R"("password": "default-pass")", ""},
      {"password file of the default user",
       R"("password_file": ")" + dir_.file("default.pass") + "\"", ""},
      {"user alone", R"("username": "kelp")",
       "The section check_store has a username but no password"},
      {"password and password file",
       R"("password": "kelp-pass", "password_file": ")" + dir_.file("kelp.pass") + "\"",
       "The section check_store has both password and password_file; keep one"},
      {"all three",
       R"("username": "kelp", "password": "kelp-pass", "password_file": ")" +
           dir_.file("kelp.pass") + "\"",
       "The section check_store has both password and password_file; keep one"},
  };
  // Serves twice: as the text to wait for before the signal, and as the check on the finished log.
  // The newline keeps a longer line from matching.
  const std::string connected =
      fmt::format("[INFO] kelpwarden - Connected to check_store at 127.0.0.1:{}\n", redis.port());
  std::vector<Run> runs;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    // The same login goes into both store sections through {2}. A case that must fail has an empty
    // wait text, so run_side_by_side() leaves it to end by itself.
    runs.push_back(
        {fmt::format(
             R"({{"check_store": {{"host": "127.0.0.1", "port": {0}, "prefix": "c{1}", {2}}},
                          "state_store": {{"host": "127.0.0.1", "port": {0}, "database": 1,
                                           "prefix": "s{1}", {2}}},
                          "timestream": {{"region": "eu-west-1"}}}})",
             redis.port(), i, cases[i].login),
         {},
         cases[i].error.empty() ? connected : ""});
  }
  const std::vector<Outcome> outcomes = run_side_by_side(runs);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const Outcome& outcome = outcomes[i];
    // Both passwords end in "-pass" while the password files are named with a dot, as in
    // kelp.pass. A hit therefore means that a password was logged, and a path in a message does
    // not set it off.
    EXPECT_EQ(outcome.err.find("-pass"), std::string::npos) << outcome.err;
    if (c.error.empty()) {
      EXPECT_EQ(outcome.status, 0) << outcome.err;
      EXPECT_NE(outcome.err.find(connected), std::string::npos) << outcome.err;
      // A login that the server turned down might still be followed by a retry and a normal end,
      // so the status alone would not be enough.
      EXPECT_EQ(outcome.err.find("[ERROR]"), std::string::npos) << outcome.err;
    } else {
      EXPECT_EQ(outcome.status, 1) << outcome.err;
      // The expected errors name check_store although state_store has the same fault, so the check
      // store's section is the one that must be reported.
      EXPECT_NE(outcome.err.find("[ERROR] kelpwarden - " + c.error + "\n"), std::string::npos)
          << outcome.err;
      EXPECT_EQ(outcome.err.find("thread started"), std::string::npos) << outcome.err;
    }
  }
}

}  // namespace
}  // namespace kelpwarden
