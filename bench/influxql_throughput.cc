// Rows per second of an InfluxQL source against a real influxd: the server's own time to answer
// the query (the chunked answer read and dropped, as curl would), the client reading it into
// pages, and a rule of the source run end to end by one worker with a real state store (known
// objects: every row's override lookup and state update in Redis). Starts its own influxd and
// redis-server on free loopback ports and stops them by PID at the end.
//
//   build/bench/influxql_throughput [--rows N] [--runs M]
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
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "bench/sample_workload.h"
#include "core/config.h"
#include "core/http_client.h"
#include "daemon/worker.h"
#include "sources/influxql_client.h"
#include "store/redis_connection.h"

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

// A child process in a scratch folder of its own, stopped by PID when this goes out of scope.
class Scratch {
 public:
  Scratch() {
    std::string pattern = "/tmp/kelpwarden-bench-influxql.XXXXXX";
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("cannot make a directory");
    dir_ = pattern;
  }
  ~Scratch() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  void spawn(std::vector<std::string> args) {
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    if (::posix_spawnp(&pid_, argv[0], nullptr, nullptr, argv.data(), environ) != 0) {
      throw std::runtime_error("cannot start " + args[0]);
    }
  }
  const std::string& dir() const { return dir_; }

 private:
  std::string dir_;
  pid_t pid_ = -1;
};

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

template <typename Body>
double seconds_of(Body body) {
  const auto start = std::chrono::steady_clock::now();
  body();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

int option(int argc, char** argv, const std::string& name, int fallback) {
  for (int i = 1; i + 1 < argc; ++i) {
    if (argv[i] == "--" + name) return std::stoi(argv[i + 1]);
  }
  return fallback;
}

int run(int argc, char** argv) {
  const int rows = option(argc, argv, "rows", 20'000);
  const int runs = option(argc, argv, "runs", 5);
  const int influx_port = free_loopback_port();
  Scratch influx;
  {
    std::ofstream conf(influx.dir() + "/influxdb.conf");
    conf << fmt::format(
        "reporting-disabled = true\nbind-address = \"127.0.0.1:{}\"\n[meta]\n  dir = \"{}/meta\"\n"
        "[data]\n  dir = \"{}/data\"\n  wal-dir = \"{}/wal\"\n  query-log-enabled = false\n"
        "[monitor]\n  store-enabled = false\n[http]\n  bind-address = \"127.0.0.1:{}\"\n"
        "  log-enabled = false\n[logging]\n  level = \"warn\"\n",
        free_loopback_port(), influx.dir(), influx.dir(), influx.dir(), influx_port);
  }
  influx.spawn({"influxd", "run", "-config", influx.dir() + "/influxdb.conf"});
  const std::string url = fmt::format("http://127.0.0.1:{}", influx_port);
  auto http = make_http_client();
  const auto send = [&](const std::string& method, const std::string& target,
                        const std::string& body) {
    HttpRequest request;
    request.method = method;
    request.url = url + target;
    request.body = body;
    request.timeout = std::chrono::seconds(60);
    request.max_body_bytes = std::size_t{1} << 30;
    return http->send(request);
  };
  for (int i = 0;; ++i) {
    try {
      if (send("GET", "/ping", "").status == 204) break;
    } catch (const HttpTransportError&) {
    }
    if (i > 600) throw std::runtime_error("influxd did not start");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  send("POST", "/query?q=CREATE%20DATABASE%20bench", "");
  // The sample workload's rows as points: eight objects per host, values over all three states.
  const long long now = std::chrono::duration_cast<std::chrono::seconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
  std::string lines;
  for (int i = 0; i < rows; ++i) {
    lines += fmt::format("cpu,hostname=host{:04},cpu={} usage={}.25 {}\n", i / 8, i % 8,
                         50 + (i * 7) % 50, now - 10);
  }
  if (send("POST", "/write?db=bench&precision=s", lines).status != 204) {
    throw std::runtime_error("the points were not written");
  }
  const std::string query = "SELECT last(usage) AS usage FROM cpu GROUP BY hostname, cpu";

  // The server alone: the same request the client sends, its answer read and dropped; one run
  // first that is not counted (influxd's first answers after a write are slower).
  std::vector<double> server;
  std::size_t bytes = 0;
  for (int i = 0; i <= runs; ++i) {
    server.push_back(seconds_of([&] {
      bytes = send("GET",
                   "/query?db=bench&epoch=ms&chunked=true&q=SELECT%20last(usage)%20AS%20usage%20"
                   "FROM%20cpu%20GROUP%20BY%20hostname%2C%20cpu",
                   "")
                  .body.size();
    }));
  }
  server.erase(server.begin());
  // The client: the answer read into pages a chunk at a time.
  InfluxqlOptions options;
  options.url = url;
  options.database = "bench";
  InfluxqlQueryClient client(options, make_http_client());
  std::vector<double> reading;
  for (int i = 0; i < runs; ++i) {
    std::size_t seen = 0;
    reading.push_back(seconds_of([&] {
      client.query_pages(query, [&](ResultPage& page) {
        seen += page.rows();
        return true;
      });
    }));
    if (seen != static_cast<std::size_t>(rows)) throw std::runtime_error("rows went missing");
  }

  // End to end: one worker, a rule of the source, a real state store, known objects.
  const int redis_port = free_loopback_port();
  Scratch redis;
  redis.spawn({"redis-server", "--port", std::to_string(redis_port), "--bind", "127.0.0.1",
               "--save", "", "--appendonly", "no", "--logfile", "/dev/null", "--dir", redis.dir()});
  auto probe =
      hiredis_connection_factory()(RedisEndpoint{"127.0.0.1", redis_port, {}, {}, {}, "bench"});
  for (int i = 0;; ++i) {
    try {
      probe->command({"PING"});
      break;
    } catch (const std::exception&) {
      if (i > 200) throw;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
  }
  Config config(ConfigOptions{
      .logger = make_logger(false, std::make_shared<spdlog::sinks::null_sink_mt>()),
      .work_threads = 1,
      .check_store = StoreSettings{"127.0.0.1", "checks", redis_port},
      .state_store = StoreSettings{"127.0.0.1", "states", redis_port},
      .daemon_config =
          nlohmann::json{
              {"sources",
               {{"influx", {{"type", "influxql"}, {"url", url}, {"database", "bench"}}}}}},
      .alerts_enabled = std::nullopt});
  nlohmann::json rule = bench::sample_rule();
  rule["source"] = "influx";
  rule["query"] = query;
  Worker worker(config, [](const nlohmann::json&) -> std::unique_ptr<QueryClient> {
    throw std::runtime_error("no Timestream here");
  });
  const auto evaluate = [&] {
    worker.handle(WorkItem{"metricquery:influx", rule});
    long drained = 0;
    while (config.metric_queue.take(std::chrono::seconds(0))) ++drained;
    while (config.alert_queue.take(std::chrono::seconds(0))) {
    }
    if (drained != rows) throw std::runtime_error(fmt::format("{} rows evaluated", drained));
  };
  evaluate();  // the objects exist before the measured runs
  std::vector<double> end_to_end;
  for (int i = 0; i < runs; ++i) end_to_end.push_back(seconds_of(evaluate));

  std::cout << fmt::format("{} rows, {} series, answer {:.1f} MB (chunked), median of {} runs\n",
                           rows, rows, static_cast<double>(bytes) / 1e6, runs);
  std::cout << fmt::format("influxd answering alone       {:>9.0f} rows/s ({:.3f} s)\n",
                           rows / median(server), median(server));
  std::cout << fmt::format("client reading into pages     {:>9.0f} rows/s ({:.3f} s)\n",
                           rows / median(reading), median(reading));
  std::cout << fmt::format("rule end to end, one worker   {:>9.0f} rows/s ({:.3f} s)\n",
                           rows / median(end_to_end), median(end_to_end));
  return 0;
}

}  // namespace
}  // namespace kelpwarden

int main(int argc, char** argv) {
  try {
    return kelpwarden::run(argc, argv);
  } catch (const std::exception& error) {
    std::cerr << "influxql_throughput: " << error.what() << "\n";
    return 1;
  }
}
