// Rows per second through the query workers with a real state store: each row costs its override
// lookup and state tracking in Redis, so this is the daemon's capacity per cycle. Starts its own
// redis-server on a free loopback port and stops it by PID at the end.
//
// Measures new and known objects with 1 and 4 workers, the client commands per row (INFO
// commandstats), one expiry pass, and redis-benchmark's single-client GET rate on the same server
// for reference.
//
//   build/bench/worker_throughput [--rows N] [--items M]
#include <fmt/format.h>
#include <malloc.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <spdlog/sinks/null_sink.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/sample_workload.h"
#include "core/config.h"
#include "daemon/expirer.h"
#include "daemon/worker.h"
#include "store/redis_store.h"

extern char** environ;

namespace kelpwarden {
namespace {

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
    std::vector<std::string> args{
        "redis-server", "--port", std::to_string(port_), "--bind",   "127.0.0.1", "--save", "",
        "--appendonly", "no",     "--logfile",           "/dev/null"};
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    if (::posix_spawnp(&pid_, "redis-server", nullptr, nullptr, argv.data(), environ) != 0) {
      throw std::runtime_error("cannot start redis-server");
    }
    RedisStoreOptions options;
    options.port = port_;
    RedisStore probe(options);
    for (int i = 0; i < 200; ++i) {
      try {
        probe.exists("probe");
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
  }
  int port() const { return port_; }

 private:
  int port_;
  pid_t pid_ = -1;
};

class CannedClient : public QueryClient {
 public:
  explicit CannedClient(const nlohmann::json& result) : result_(result) {}
  nlohmann::json query(const std::string&) override { return result_; }

 private:
  const nlohmann::json& result_;
};

int option(int argc, char** argv, const std::string& name, int fallback) {
  for (int i = 1; i + 1 < argc; ++i) {
    if (argv[i] == "--" + name) return std::stoi(argv[i + 1]);
  }
  return fallback;
}

struct CommandCalls {
  long long calls = 0;
  long long failed = 0;
  long long usec = 0;  // the server's time in the command, scripts' own calls included
};

// Per command since the last reset, from INFO commandstats.
std::map<std::string, CommandCalls> command_calls(RedisConnection& redis) {
  const std::string text = redis.command({"INFO", "commandstats"}).str;
  std::map<std::string, CommandCalls> calls;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("cmdstat_", 0) != 0) continue;
    const std::size_t colon = line.find(':');
    const std::string name = line.substr(8, colon - 8);
    CommandCalls entry;
    entry.calls = std::stoll(line.substr(line.find("calls=") + 6));
    entry.usec = std::stoll(line.substr(line.find("usec=") + 5));
    if (const std::size_t failed = line.find("failed_calls="); failed != std::string::npos) {
      entry.failed = std::stoll(line.substr(failed + 13));
    }
    calls[name] = entry;
  }
  return calls;
}

// The commands clients sent: every call but those of our own statistics, less the GET and SET that
// each state-update script makes on the server (one of each per script run).
long long client_commands(const std::map<std::string, CommandCalls>& calls) {
  long long total = 0;
  for (const auto& [name, entry] : calls) {
    if (name == "info" || name.rfind("config", 0) == 0) continue;
    total += entry.calls;
  }
  const auto set = calls.find("set");
  if (set != calls.end()) total -= 2 * set->second.calls;
  return total;
}

// Single-client GET requests per second of redis-benchmark against the same server.
double redis_benchmark_get(int port) {
  const std::string command =
      fmt::format("redis-benchmark -h 127.0.0.1 -p {} -c 1 -n 50000 -t get -q 2>/dev/null", port);
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
  if (!pipe) return 0;
  std::string output;
  char buffer[4096];
  while (const std::size_t got = std::fread(buffer, 1, sizeof buffer, pipe.get())) {
    output.append(buffer, got);
  }
  // "GET: 17185.00 requests per second, p50=0.047 msec", possibly after progress lines ending in
  // \r.
  const std::size_t at = output.rfind("GET: ");
  return at == std::string::npos ? 0 : std::stod(output.substr(at + 5));
}

// Resident memory of this process in MB, from /proc/self/status.
double resident_mb() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024;
  }
  return 0;
}

struct Measured {
  double rows_per_second = 0;
  double commands_per_row = 0;
  double server_usec_per_row = 0;
};

// Runs `items` work items of the sample result through `workers` workers. Known objects: the items
// repeat rule names already evaluated; new objects: every item is a rule never seen.
Measured measure(int port, int workers, int rows, int items, bool known, int& round) {
  Config config(
      ConfigOptions{.logger = make_logger(false, std::make_shared<spdlog::sinks::null_sink_mt>()),
                    .work_threads = workers,
                    .check_store = StoreSettings{"127.0.0.1", "checks", port},
                    .state_store = StoreSettings{"127.0.0.1", "states", port},
                    .daemon_config = nlohmann::json::object(),
                    .alerts_enabled = std::nullopt});
  const nlohmann::json result = bench::sample_result(rows);
  std::vector<std::unique_ptr<Worker>> pool;
  for (int i = 0; i < workers; ++i) {
    pool.push_back(std::make_unique<Worker>(config, [&result](const nlohmann::json&) {
      return std::make_unique<CannedClient>(result);
    }));
  }
  auto stats = hiredis_connection_factory()(RedisEndpoint{"127.0.0.1", port, {}, {}, {}, "bench"});
  const int this_round = ++round;
  auto pass = [&](int count) {
    for (int i = 0; i < count; ++i) {
      const std::string name = known ? fmt::format("metricquery:known{}", i % workers)
                                     : fmt::format("metricquery:new{}-{}", this_round, i);
      config.work_queue.put(WorkItem{name, bench::sample_rule()});
    }
    for (long done = 0; done < static_cast<long>(count) * rows;) {
      if (config.metric_queue.take(std::chrono::seconds(60)))
        ++done;
      else
        throw std::runtime_error("the workers stopped evaluating rows");
      while (config.alert_queue.take(std::chrono::seconds(0))) {
      }
    }
  };
  std::vector<std::thread> threads;
  for (auto& worker : pool) threads.emplace_back([&worker] { worker->run(); });
  if (known) pass(workers);  // the objects exist before the measured passes
  stats->command({"CONFIG", "RESETSTAT"});
  const auto start = std::chrono::steady_clock::now();
  pass(items);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const auto calls = command_calls(*stats);
  const long long commands = client_commands(calls);
  long long server_usec = 0;
  for (const char* name : {"get", "evalsha", "script|load"}) {
    if (const auto found = calls.find(name); found != calls.end())
      server_usec += found->second.usec;
  }
  config.flags.fetch_or(CONFIG_FLAG_EXIT);
  for (auto& thread : threads) thread.join();
  const double evaluated = static_cast<double>(items) * rows;
  return Measured{evaluated / seconds, static_cast<double>(commands) / evaluated,
                  static_cast<double>(server_usec) / evaluated};
}

// One expiry pass over every state of the server: its client commands per tracked state.
double expiry_commands_per_state(int port) {
  Config config(
      ConfigOptions{.logger = make_logger(false, std::make_shared<spdlog::sinks::null_sink_mt>()),
                    .work_threads = std::nullopt,
                    .check_store = StoreSettings{"127.0.0.1", "checks", port},
                    .state_store = StoreSettings{"127.0.0.1", "states", port},
                    .daemon_config = nlohmann::json::object(),
                    .alerts_enabled = std::nullopt});
  auto stats = hiredis_connection_factory()(RedisEndpoint{"127.0.0.1", port, {}, {}, {}, "bench"});
  const long long states = stats->command({"DBSIZE"}).integer;
  Expirer expirer(config);
  stats->command({"CONFIG", "RESETSTAT"});
  expirer.handle(ExpiryItem{"", nullptr, std::make_shared<std::vector<std::string>>()});
  const auto calls = command_calls(*stats);
  long long commands = 0;
  for (const char* name : {"scan", "evalsha", "script|load"}) {
    const auto found = calls.find(name);
    if (found != calls.end()) commands += found->second.calls;
  }
  return states > 0 ? static_cast<double>(commands) / static_cast<double>(states) : 0;
}

}  // namespace
}  // namespace kelpwarden

int main(int argc, char** argv) {
  using namespace kelpwarden;
  const int rows = option(argc, argv, "rows", 1000);
  const int items = option(argc, argv, "items", 20);
  ::mallopt(M_ARENA_MAX, 4);  // as the daemon does
  ScratchRedis redis;
  int round = 0;
  std::cout << fmt::format("resident memory at the start: {:.1f} MB\n", resident_mb());
  const double get_ops = redis_benchmark_get(redis.port());
  std::cout << fmt::format("redis-benchmark, 1 client: GET {:.0f} requests/s\n", get_ops);
  for (const int workers : {1, 4}) {
    for (const bool known : {false, true}) {
      const Measured measured = measure(redis.port(), workers, rows, items, known, round);
      std::cout << fmt::format(
          "{} workers, {} objects, {} items of {} rows: {:.0f} rows/s ({:.1f} us per row), "
          "{:.2f} client commands per row, ratio to 1-client GET/s {:.2f}\n",
          workers, known ? "known" : "new", items, rows, measured.rows_per_second,
          1e6 / measured.rows_per_second, measured.commands_per_row,
          get_ops > 0 ? measured.rows_per_second / get_ops : 0);
      std::cout << fmt::format(
          "  server time {:.1f} us per row; resident memory after it: {:.1f} MB\n",
          measured.server_usec_per_row, resident_mb());
    }
  }
  std::cout << fmt::format("expiry pass: {:.4f} client commands per tracked state\n",
                           expiry_commands_per_state(redis.port()));
  return 0;
}
