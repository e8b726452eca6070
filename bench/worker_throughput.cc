// Rows per second through the query workers with a real state store: each row costs its override
// lookup and state tracking in Redis, so this is the daemon's capacity per cycle. Starts its own
// redis-server on a free loopback port and stops it by PID at the end.
//
//   build/bench/worker_throughput [--rows N] [--items M] [--workers W]
#include <fmt/format.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <spdlog/sinks/null_sink.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "bench/sample_workload.h"
#include "core/config.h"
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

}  // namespace
}  // namespace kelpwarden

int main(int argc, char** argv) {
  using namespace kelpwarden;
  const int rows = option(argc, argv, "rows", 1000);
  const int items = option(argc, argv, "items", 20);
  const int workers = option(argc, argv, "workers", 2);
  ScratchRedis redis;
  Config config(
      ConfigOptions{.logger = make_logger(false, std::make_shared<spdlog::sinks::null_sink_mt>()),
                    .work_threads = workers,
                    .check_store = StoreSettings{"127.0.0.1", "checks", redis.port()},
                    .state_store = StoreSettings{"127.0.0.1", "states", redis.port()},
                    .daemon_config = nlohmann::json::object(),
                    .alerts_enabled = std::nullopt});
  const nlohmann::json result = bench::sample_result(rows);
  std::vector<std::unique_ptr<Worker>> pool;
  for (int i = 0; i < workers; ++i) {
    pool.push_back(std::make_unique<Worker>(config, [&result](const nlohmann::json&) {
      return std::make_unique<CannedClient>(result);
    }));
  }

  // The first pass adds every object; the measured passes update known objects, as in steady state.
  auto pass = [&](int count) {
    for (int i = 0; i < count; ++i) {
      config.work_queue.put(
          WorkItem{fmt::format("metricquery:cpu{}", i % workers), bench::sample_rule()});
    }
    for (long done = 0; done < static_cast<long>(count) * rows;) {
      if (config.metric_queue.take(std::chrono::seconds(30)))
        ++done;
      else
        throw std::runtime_error("the workers stopped evaluating rows");
      while (config.alert_queue.take(std::chrono::seconds(0))) {
      }
    }
  };
  std::vector<std::thread> threads;
  for (auto& worker : pool) threads.emplace_back([&worker] { worker->run(); });
  pass(workers);
  const auto start = std::chrono::steady_clock::now();
  pass(items);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  config.flags.fetch_or(CONFIG_FLAG_EXIT);
  for (auto& thread : threads) thread.join();

  const double per_second = static_cast<double>(items) * rows / seconds;
  std::cout << fmt::format(
      "{} workers, {} items of {} rows: {:.0f} rows/s ({:.1f} us per row); "
      "{:.0f} rows fit in one 60-second cycle\n",
      workers, items, rows, per_second, 1e6 / per_second, per_second * 60);
  return 0;
}
