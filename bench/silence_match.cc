// A rule's run against silences: one page of 5,000 rows of known objects evaluated with a real
// state store, with 0, 100 and 10,000 active silences whose host matcher is exact or a glob (a
// few of them on the page's hosts, the rest on other hosts), and what matching alone costs per
// page through the index beside a walk over every silence. Starts its own redis-server on a free
// loopback port and stops it by PID at the end.
//
//   build/bench/silence_match [--rows N] [--rounds R]
#include <fmt/format.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <spdlog/sinks/null_sink.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "bench/sample_workload.h"
#include "core/config.h"
#include "core/logging.h"
#include "rules/page_evaluation.h"
#include "rules/result_page.h"
#include "silence/silence.h"
#include "silence/silence_board.h"
#include "silence/silence_store.h"
#include "state/state_batch.h"
#include "state/state_tracker.h"
#include "store/redis_store.h"

extern char** environ;

namespace kelpwarden {
namespace {

using Clock = std::chrono::steady_clock;

int free_loopback_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

// A throw-away redis-server, stopped by PID when this goes out of scope.
class ScratchRedis {
 public:
  ScratchRedis() : port_(free_loopback_port()) {
    char pattern[] = "/tmp/kelpwarden-bench-silences.XXXXXX";
    if (!::mkdtemp(pattern)) throw std::runtime_error("cannot make a directory");
    dir_ = pattern;
    std::vector<std::string> args{
        "redis-server", "--port", std::to_string(port_), "--bind",    "127.0.0.1", "--save", "",
        "--appendonly", "no",     "--logfile",           "/dev/null", "--dir",     dir_};
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    if (::posix_spawnp(&pid_, "redis-server", nullptr, nullptr, argv.data(), environ) != 0) {
      throw std::runtime_error("cannot start redis-server");
    }
    auto probe =
        hiredis_connection_factory()(RedisEndpoint{"127.0.0.1", port_, {}, {}, {}, "bench"});
    for (int i = 0; i < 200; ++i) {
      try {
        probe->command({"PING"});
        return;
      } catch (const std::exception&) {
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
      }
    }
    throw std::runtime_error("redis-server did not start");
  }
  ~ScratchRedis() {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  int port() const { return port_; }

 private:
  int port_;
  std::string dir_;
  pid_t pid_ = -1;
};

// `count` silences on the host, exact or a glob: every hundredth on one of the page's hosts (so
// some rows are held back), the rest on hosts that the page does not have.
std::vector<Silence> silences_of(int count, bool glob) {
  std::vector<Silence> silences;
  for (int i = 0; i < count; ++i) {
    Silence silence;
    silence.id = fmt::format("s{}", i);
    const std::string host =
        i % 100 == 0 ? fmt::format("host{:04}", i / 100) : fmt::format("rack{}-node{}", i, i % 7);
    silence.host = glob ? host.substr(0, host.size() - 1) + "*" : host;
    silence.starts_at = 0;
    silence.ends_at = 4e9;
    silences.push_back(std::move(silence));
  }
  return silences;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

struct Setup {
  const char* name;
  int count;
  bool glob;
};

int run(int argc, char** argv) {
  int rows = 5000;
  int rounds = 7;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--rows") == 0) rows = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--rounds") == 0) rounds = std::atoi(argv[i + 1]);
  }
  ScratchRedis redis;
  RedisStoreOptions options;
  options.port = redis.port();
  options.prefix = "checks";
  RedisStore checks(options);
  options.prefix = "state";
  RedisStore states(options);
  ConfigOptions quiet;
  quiet.logger = make_logger(false, std::make_shared<spdlog::sinks::null_sink_mt>());
  Config config(quiet);
  StateTracker tracker(states);
  StateBatch batch(states);
  const nlohmann::json& rule = bench::sample_rule();
  const nlohmann::json result = bench::sample_result(rows);
  const ResultColumns columns = find_result_columns(result, rule);
  const auto& documents = result["Rows"].get_ref<const nlohmann::json::array_t&>();
  const WorkItem item{"metricquery:cpu", rule};

  const auto page_seconds = [&](std::shared_ptr<const SilenceSet> silences) {
    PageContext context{config, checks, batch, tracker};
    context.silences = std::move(silences);
    const Clock::time_point start = Clock::now();
    evaluate_page(item, rule, "CPU usage", documents, columns, context);
    return std::chrono::duration<double>(Clock::now() - start).count();
  };
  page_seconds(nullptr);  // every object known from here on

  const Setup setups[] = {{"none", 0, false},
                          {"100 exact", 100, false},
                          {"100 glob", 100, true},
                          {"10,000 exact", 10000, false},
                          {"10,000 glob", 10000, true}};
  std::vector<std::vector<double>> times(std::size(setups));
  std::vector<std::shared_ptr<const SilenceSet>> sets;
  for (const Setup& setup : setups) {
    sets.push_back(std::make_shared<const SilenceSet>(silences_of(setup.count, setup.glob)));
  }
  // The setups take turns, so that the machine's pace weighs on each alike.
  for (int round = 0; round < rounds; ++round) {
    for (std::size_t s = 0; s < std::size(setups); ++s) times[s].push_back(page_seconds(sets[s]));
  }

  std::cout << fmt::format("{} rows per page, {} rounds, medians\n\n", rows, rounds);
  std::cout << "| silences | page run, s | x none | matching alone, index, ms | walk, ms |\n"
               "|---|---|---|---|---|\n";
  const double none = median(times[0]);
  for (std::size_t s = 0; s < std::size(setups); ++s) {
    // Matching alone for every row of the page: through the index, and as a walk over every
    // silence in order (what each row cost before the index).
    std::vector<double> indexed;
    std::vector<double> walked;
    std::size_t held = 0;
    for (int round = 0; round < 3; ++round) {
      Clock::time_point start = Clock::now();
      for (int i = 0; i < rows; ++i) {
        held += sets[s]->match("metricquery:cpu", fmt::format("host{:04}", i / 8),
                               std::to_string(i % 8)) != nullptr;
      }
      indexed.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
      start = Clock::now();
      for (int i = 0; i < rows; ++i) {
        const std::string host = fmt::format("host{:04}", i / 8);
        const std::string object = std::to_string(i % 8);
        for (const Silence& silence : sets[s]->silences()) {
          if (silence.matches("metricquery:cpu", host, object)) {
            ++held;
            break;
          }
        }
      }
      walked.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    std::cout << fmt::format("| {} | {:.3f} | {:.2f} | {:.2f} | {:.1f} |\n", setups[s].name,
                             median(times[s]), median(times[s]) / none, median(indexed),
                             median(walked));
    if (held == static_cast<std::size_t>(-1)) std::cout << "";  // keeps the loops
  }

  // The scheduler's part of a cycle with 10,000 stored silences: reading them, building the set
  // with its index and putting it in force; beside the reading as it was, one GET per silence.
  SilenceStore store(checks);
  for (const Silence& silence : silences_of(10000, true)) store.add(silence);
  SilenceBoard board;
  std::vector<double> cycle;
  std::vector<double> one_get_each;
  for (int round = 0; round < 5; ++round) {
    Clock::time_point start = Clock::now();
    std::vector<Silence> stored = store.all();
    board.replace(std::make_shared<const SilenceSet>(std::move(stored)));
    cycle.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    start = Clock::now();
    std::size_t read = 0;
    for (const std::string& name : checks.keys("silence")) read += checks.get(name).has_value();
    one_get_each.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    if (read != 10000) throw std::runtime_error("the silences were not all read");
  }
  std::cout << fmt::format(
      "\n10,000 stored silences, medians of 5: read in one pipeline, set built and put in force "
      "{:.1f} ms; read with one GET each {:.1f} ms\n",
      median(cycle), median(one_get_each));
  return 0;
}

}  // namespace
}  // namespace kelpwarden

int main(int argc, char** argv) {
  try {
    return kelpwarden::run(argc, argv);
  } catch (const std::exception& error) {
    std::cerr << "silence_match: " << error.what() << "\n";
    return 1;
  }
}
