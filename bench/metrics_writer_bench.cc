// Rows per second that a local influxd takes from the metrics path, and the memory the path holds
// at its bound. Starts its own influxd on free loopback ports (data in a temporary folder) and
// stops it by PID at the end.
//
// Three measurements, each over the same rows (20 rules x 5,000 hosts per cycle of 100,000 rows,
// every row a point of its own):
//   writer   the metrics thread as the daemon runs it: pairs put on metric_queue in pages of
//            1,000 as fast as its bound lets them in, until InfluxDB has taken every row;
//   one-post the way measurements were written before: one thread formats each row and sends a
//            400-line POST whenever 400 are buffered, waiting for each answer;
//   bound    InfluxDB unreachable: pairs put until the queue drops them; the process's RssAnon
//            before and at the bound, per measurement held.
//
//   queued   the same bound with nothing taking from the queue (--rows 0: only this).
//
//   build/bench/metrics_writer_bench [--rows N] [--limit L]
#include <fmt/format.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <spdlog/sinks/null_sink.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "core/config.h"
#include "daemon/metrics_writer.h"
#include "metrics/influxdb_client.h"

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

// A throw-away influxd with the database "kelpwarden", stopped by PID when this goes out of scope.
class ScratchInflux {
 public:
  ScratchInflux() : port_(free_loopback_port()) {
    char pattern[] = "/tmp/kelpwarden-bench-influx.XXXXXX";
    if (!::mkdtemp(pattern)) throw std::runtime_error("cannot make a directory");
    dir_ = pattern;
    std::ofstream(dir_ + "/influxdb.conf")
        << "reporting-disabled = true\nbind-address = \"127.0.0.1:" << free_loopback_port()
        << "\"\n[meta]\n  dir = \"" << dir_ << "/meta\"\n[data]\n  dir = \"" << dir_
        << "/data\"\n  wal-dir = \"" << dir_
        << "/wal\"\n  query-log-enabled = false\n[monitor]\n  store-enabled = false\n"
           "[http]\n  bind-address = \"127.0.0.1:"
        << port_ << "\"\n  log-enabled = false\n[logging]\n  level = \"warn\"\n";
    std::vector<std::string> args{"influxd", "run", "-config", dir_ + "/influxdb.conf"};
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    if (::posix_spawnp(&pid_, "influxd", nullptr, nullptr, argv.data(), environ) != 0) {
      throw std::runtime_error("cannot start influxd");
    }
    auto http = make_http_client();
    for (int i = 0; i < 400; ++i) {
      try {
        HttpRequest create;
        create.method = "POST";
        create.url = fmt::format("http://127.0.0.1:{}/query", port_);
        create.headers = {"Content-Type: application/x-www-form-urlencoded"};
        create.body = "q=CREATE+DATABASE+kelpwarden";
        if (http->send(create).status == 200) return;
      } catch (const std::exception&) {
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    throw std::runtime_error("influxd did not start");
  }
  ~ScratchInflux() {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  int port() const { return port_; }
  pid_t pid() const { return pid_; }

 private:
  int port_;
  std::string dir_;
  pid_t pid_ = -1;
};

long status_kb(pid_t pid, const char* field) {
  std::ifstream status(fmt::format("/proc/{}/status", pid));
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + std::strlen(field) + 1);
  }
  return -1;
}

double cpu_secs(pid_t pid) {
  std::ifstream stat(fmt::format("/proc/{}/stat", pid));
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string skip;
  for (int i = 0; i < 11; ++i) fields >> skip;
  long user = 0, system = 0;
  fields >> user >> system;
  return static_cast<double>(user + system) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// Row i of the workload: rule, host and cycle from its number, as a worker would hand it over.
AlertPair row(long i) {
  AlertResult result;
  result.alert_hostname = fmt::format("web{:04d}", (i / 20) % 5000);
  result.alert_object = "3";
  result.rc = static_cast<int>(i % 3);
  result.rc_text = fmt::format("CPU usage on {}/3 is {}.5", result.alert_hostname, i % 100);
  result.evaluated_at = 1'700'000'000.0 + static_cast<double>(i / 100'000) * 2;
  result.measure = static_cast<double>(i % 100) + 0.5;
  result.warning = 80.0;
  result.critical = 90;
  return AlertPair{WorkItem{fmt::format("metricquery:r{:02d}", i % 20), nullptr}, result};
}

std::unique_ptr<Config> config_for(int port, std::size_t limit) {
  return std::make_unique<Config>(
      ConfigOptions{.logger = make_logger(false, std::make_shared<spdlog::sinks::null_sink_mt>()),
                    .work_threads = std::nullopt,
                    .check_store = std::nullopt,
                    .state_store = std::nullopt,
                    .daemon_config = nlohmann::json{{"metrics",
                                                     {{"host", "127.0.0.1"},
                                                      {"port", port},
                                                      {"dbname", "kelpwarden"},
                                                      {"write_uri", "/write"},
                                                      {"queue_limit", limit}}}},
                    .alerts_enabled = std::nullopt});
}

void writer_rate(const ScratchInflux& influx, long rows, std::size_t limit) {
  auto config = config_for(influx.port(), limit);
  MetricsWriter writer(*config);
  std::thread thread([&] { writer.run(); });
  MetricQueue& queue = config->metric_queue;
  const double influx_cpu = cpu_secs(influx.pid());
  const auto started = Clock::now();
  for (long i = 0; i < rows; i += 1000) {
    while (queue.size() + queue.held() + 1000 > limit) {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    std::vector<AlertPair> page;
    for (long j = i; j < std::min(rows, i + 1000); ++j) page.push_back(row(j));
    queue.put_all(std::move(page));
  }
  while (queue.counters.written.load() < rows) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  const double secs = std::chrono::duration<double>(Clock::now() - started).count();
  config->flags.fetch_or(CONFIG_FLAG_EXIT | CONFIG_FLAG_PRODUCERS_DONE);
  thread.join();
  fmt::print(
      "writer    {:>9} rows in {:6.2f} s: {:>8.0f} rows/s; influxd CPU {:.1f} s; "
      "dropped {}\n",
      rows, secs, static_cast<double>(rows) / secs, cpu_secs(influx.pid()) - influx_cpu,
      queue.counters.dropped_full.load());
}

// What MetricsWriter::handle did before: submit_measurement, which posts every 400 lines.
void one_post_rate(const ScratchInflux& influx, long rows) {
  InfluxdbOptions options;
  options.port = influx.port();
  options.dbname = "kelpwarden";
  InfluxdbClient client(options);
  const auto started = Clock::now();
  for (long i = 0; i < rows; ++i) {
    const auto [item, result] = row(i + 50'000'000);  // points of their own
    NamedValues tags{
        {"rule", item.name}, {"host", result.alert_hostname}, {"object", result.alert_object}};
    NamedValues fields{{"rc", result.rc},
                       {"measure", *result.measure},
                       {"warning", result.warning},
                       {"critical", result.critical},
                       {"alerted", 0}};
    client.submit_measurement("kelpwarden", fields, tags,
                              static_cast<std::int64_t>(result.evaluated_at * 1e6));
  }
  client.flush_measurements();
  const double secs = std::chrono::duration<double>(Clock::now() - started).count();
  fmt::print("one-post  {:>9} rows in {:6.2f} s: {:>8.0f} rows/s\n", rows, secs,
             static_cast<double>(rows) / secs);
}

void memory_at_bound(std::size_t limit) {
  auto config = config_for(free_loopback_port(), limit);  // nothing listens there
  MetricsWriter writer(*config);
  std::thread thread([&] { writer.run(); });
  MetricQueue& queue = config->metric_queue;
  const long before = status_kb(::getpid(), "RssAnon:");
  long put = 0;
  while (queue.counters.dropped_full.load() < 10'000) {
    std::vector<AlertPair> page;
    for (int j = 0; j < 1000; ++j) page.push_back(row(put++));
    queue.put_all(std::move(page));
    if (put % 100'000 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // Let the writer take what the queue holds into lines.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const long at_bound = status_kb(::getpid(), "RssAnon:");
  fmt::print(
      "bound     limit {}: {} held ({} queued, {} formatted), {} dropped; RssAnon {} kB "
      "before, {} kB at the bound: {:.1f} MB, {:.0f} bytes per measurement held\n",
      limit, queue.size() + queue.held(), queue.size(), queue.held(),
      queue.counters.dropped_full.load(), before, at_bound,
      static_cast<double>(at_bound - before) / 1024,
      static_cast<double>(at_bound - before) * 1024 /
          static_cast<double>(queue.size() + queue.held()));
  config->flags.fetch_or(CONFIG_FLAG_EXIT | CONFIG_FLAG_PRODUCERS_DONE);
  thread.join();
}

// The same bound with nobody taking from the queue: the results themselves, before they are lines.
void memory_of_queued(std::size_t limit) {
  auto config = config_for(free_loopback_port(), limit);
  MetricQueue& queue = config->metric_queue;
  queue.set_limit(limit);
  const long before = status_kb(::getpid(), "RssAnon:");
  long put = 0;
  while (queue.counters.dropped_full.load() < 10'000) {
    std::vector<AlertPair> page;
    for (int j = 0; j < 1000; ++j) page.push_back(row(put++));
    queue.put_all(std::move(page));
  }
  const long at_bound = status_kb(::getpid(), "RssAnon:");
  fmt::print(
      "queued    limit {}: {} queued, {} dropped; RssAnon {} kB before, {} kB at the bound: "
      "{:.1f} MB, {:.0f} bytes per measurement\n",
      limit, queue.size(), queue.counters.dropped_full.load(), before, at_bound,
      static_cast<double>(at_bound - before) / 1024,
      static_cast<double>(at_bound - before) * 1024 / static_cast<double>(queue.size()));
}

}  // namespace
}  // namespace kelpwarden

int main(int argc, char** argv) {
  long rows = 1'000'000;
  std::size_t limit = kelpwarden::METRICS_QUEUE_LIMIT_DEFAULT;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--rows") rows = std::atol(argv[i + 1]);
    if (flag == "--limit") limit = static_cast<std::size_t>(std::atol(argv[i + 1]));
  }
  try {
    if (rows == 0) {  // memory only, each in a process of its own
      kelpwarden::memory_of_queued(limit);
      return 0;
    }
    kelpwarden::memory_at_bound(limit);
    kelpwarden::ScratchInflux influx;
    kelpwarden::writer_rate(influx, rows, limit);
    kelpwarden::one_post_rate(influx, rows / 4);
    kelpwarden::writer_rate(influx, rows, limit);
  } catch (const std::exception& error) {
    std::cerr << error.what() << "\n";
    return 1;
  }
  return 0;
}
