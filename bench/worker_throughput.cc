// Rows per second through the query workers with a real state store: each row costs its override
// lookup and state tracking in Redis, so this is the daemon's capacity per cycle. Starts its own
// redis-server on a free loopback port and stops it by PID at the end.
//
// Measures new and known objects with 1 and 4 workers, the client commands per row (INFO
// commandstats), one expiry pass, and redis-benchmark's single-client GET rate on the same server
// for reference; then 1 worker over known objects on a 3-node Redis Cluster (three more
// redis-servers on free ports) and on the single server, in turn five times, and the medians.
//
// First the state script alone (redis-server's CPU per object, beside a pipelined GET's); with
// --row-times 1, each row with a time of its own as the daemon's clock gives it (microseconds, a
// text of 16 to 18 characters) instead of one short time for every row.
//
//   build/bench/worker_throughput [--rows N] [--items M] [--script-only 1] [--row-times 1]
#include <fmt/format.h>
#include <malloc.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <spdlog/sinks/null_sink.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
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
#include "state/state_batch.h"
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
  explicit ScratchRedis(int port = free_loopback_port(), const std::vector<std::string>& extra = {})
      : port_(port), dir_(make_dir()) {
    std::vector<std::string> args{
        "redis-server", "--port", std::to_string(port_), "--bind",    "127.0.0.1", "--save", "",
        "--appendonly", "no",     "--logfile",           "/dev/null", "--dir",     dir_};
    args.insert(args.end(), extra.begin(), extra.end());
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
  static std::string make_dir() {
    std::string pattern = "/tmp/kelpwarden-bench-redis.XXXXXX";
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("cannot make a directory");
    return pattern;
  }

  int port_;
  std::string dir_;  // its cluster configuration file, if any
  pid_t pid_ = -1;
};

// Three redis-server masters joined into one cluster over every slot.
class ScratchCluster {
 public:
  ScratchCluster() {
    // The cluster bus listens on port + 10000, which must be a port and free as well.
    std::vector<int> ports;
    while (ports.size() < 3) {
      const int port = free_loopback_port();
      if (port + 10000 > 65535) continue;
      bool taken = false;
      for (const int other : ports) taken = taken || other == port || other + 10000 == port;
      if (!taken) ports.push_back(port);
    }
    std::string create = "redis-cli --cluster create";
    for (const int port : ports) {
      nodes_.push_back(std::make_unique<ScratchRedis>(
          port, std::vector<std::string>{"--cluster-enabled", "yes", "--cluster-config-file",
                                         "nodes.conf"}));
      create += fmt::format(" 127.0.0.1:{}", nodes_.back()->port());
    }
    if (std::system((create + " --cluster-yes >/dev/null 2>&1").c_str()) != 0) {
      throw std::runtime_error("cannot create the cluster");
    }
    // Ready once every node sees every slot served.
    for (int i = 0; i < 200; ++i) {
      bool ready = true;
      for (const auto& node : nodes_) {
        auto client = hiredis_connection_factory()(
            RedisEndpoint{"127.0.0.1", node->port(), {}, {}, {}, "bench"});
        const std::string info = client->command({"CLUSTER", "INFO"}).str;
        ready = ready && info.find("cluster_state:ok") != std::string::npos;
      }
      if (ready) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    throw std::runtime_error("the cluster did not come up");
  }
  std::vector<int> ports() const {
    std::vector<int> ports;
    for (const auto& node : nodes_) ports.push_back(node->port());
    return ports;
  }

 private:
  std::vector<std::unique_ptr<ScratchRedis>> nodes_;
};

// Answers with the text of a result as the service sends it, parsed per query as the daemon
// parses a page; with two texts, in turn (a result and the same with a tenth of its rows in
// another state: each run of a known rule then changes the state of a tenth of its objects).
class CannedClient : public QueryClient {
 public:
  explicit CannedClient(std::vector<std::string> answers) : answers_(std::move(answers)) {}
  nlohmann::json query(const std::string&) override { return nlohmann::json::parse(next()); }
  bool query_pages(const std::string&, const PageHandler& on_page) override {
    ResultPage page = ResultPage::parse(next());
    on_page(page);
    return true;
  }

 private:
  const std::string& next() { return answers_[calls_++ % answers_.size()]; }

  std::vector<std::string> answers_;
  std::size_t calls_ = 0;
};

// The result with every tenth row's value moved into another state.
nlohmann::json with_every_tenth_row_flipped(nlohmann::json result) {
  auto& rows = result["Rows"];
  for (std::size_t i = 0; i < rows.size(); i += 10) {
    nlohmann::json& value = rows[i]["Data"][2]["ScalarValue"];
    value = std::stod(value.get<std::string>()) > 80 ? "10.25" : "97.25";
  }
  return result;
}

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

// The commands clients sent: every call but those of our own statistics, less what the scripts
// do on the server. The workers here send no GET, SET or SETRANGE of their own (no clear levels,
// no leases): every one counted is a script's (a GET per override read, a GET per state update
// and per update sent again with its record, a SET or SETRANGE per state written).
long long client_commands(const std::map<std::string, CommandCalls>& calls) {
  long long total = 0;
  for (const auto& [name, entry] : calls) {
    if (name == "info" || name.rfind("config", 0) == 0 || name.rfind("cluster", 0) == 0) continue;
    if (name == "get" || name == "set" || name == "setrange") continue;
    total += entry.calls;
  }
  return total;
}

// The statistics of every server, summed.
std::map<std::string, CommandCalls> all_command_calls(
    std::vector<std::unique_ptr<RedisConnection>>& servers) {
  std::map<std::string, CommandCalls> sum;
  for (auto& server : servers) {
    for (const auto& [name, entry] : command_calls(*server)) {
      sum[name].calls += entry.calls;
      sum[name].failed += entry.failed;
      sum[name].usec += entry.usec;
    }
  }
  return sum;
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
  double client_cpu_usec_per_row = 0;  // this process: the workers, and taking their results
  double server_cpu_usec_per_row = 0;  // every redis-server, user and system
};

// CPU seconds (user and system) of this process so far.
double own_cpu_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  const auto seconds = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// CPU seconds of the redis-servers so far, from INFO cpu.
double server_cpu_seconds(std::vector<std::unique_ptr<RedisConnection>>& servers) {
  double total = 0;
  for (auto& server : servers) {
    const std::string text = server->command({"INFO", "cpu"}).str;
    for (const char* key : {"used_cpu_sys:", "used_cpu_user:"}) {
      const std::size_t at = text.find(key);
      if (at != std::string::npos) total += std::stod(text.substr(at + std::strlen(key)));
    }
  }
  return total;
}

// Runs `items` work items of the sample result through `workers` workers. Known objects: the items
// repeat rule names already evaluated; new objects: every item is a rule never seen. With
// `flipping`, each run of a rule changes the state of every tenth row (exactly so with 1 worker).
// `ports`: the server, or every node of a cluster (the first is where the clients start).
Measured measure(const std::vector<int>& ports, int workers, int rows, int items, bool known,
                 int& round, bool flipping = false) {
  const int port = ports.front();
  Config config(
      ConfigOptions{.logger = make_logger(false, std::make_shared<spdlog::sinks::null_sink_mt>()),
                    .work_threads = workers,
                    .check_store = StoreSettings{"127.0.0.1", "checks", port},
                    .state_store = StoreSettings{"127.0.0.1", "states", port},
                    .daemon_config = nlohmann::json::object(),
                    .alerts_enabled = std::nullopt});
  const nlohmann::json result = bench::sample_result(rows);
  const std::string steady_text = result.dump();
  const std::string flipped_text = with_every_tenth_row_flipped(result).dump();
  std::vector<std::unique_ptr<Worker>> pool;
  for (int i = 0; i < workers; ++i) {
    pool.push_back(std::make_unique<Worker>(
        config, [&steady_text, &flipped_text, flipping](const nlohmann::json&) {
          std::vector<std::string> answers{steady_text};
          if (flipping) answers.push_back(flipped_text);
          return std::make_unique<CannedClient>(std::move(answers));
        }));
  }
  std::vector<std::unique_ptr<RedisConnection>> stats;
  for (const int server : ports) {
    stats.push_back(
        hiredis_connection_factory()(RedisEndpoint{"127.0.0.1", server, {}, {}, {}, "bench"}));
  }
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
  for (auto& server : stats) server->command({"CONFIG", "RESETSTAT"});
  const double own_cpu_before = own_cpu_seconds();
  const double server_cpu_before = server_cpu_seconds(stats);
  const auto start = std::chrono::steady_clock::now();
  pass(items);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const double own_cpu = own_cpu_seconds() - own_cpu_before;
  const double server_cpu = server_cpu_seconds(stats) - server_cpu_before;
  const auto calls = all_command_calls(stats);
  const long long commands = client_commands(calls);
  // The scripts' time includes that of the calls they make.
  long long server_usec = 0;
  for (const char* name : {"evalsha", "eval", "script|load"}) {
    if (const auto found = calls.find(name); found != calls.end())
      server_usec += found->second.usec;
  }
  config.flags.fetch_or(CONFIG_FLAG_EXIT);
  for (auto& thread : threads) thread.join();
  const double evaluated = static_cast<double>(items) * rows;
  return Measured{evaluated / seconds, static_cast<double>(commands) / evaluated,
                  static_cast<double>(server_usec) / evaluated, own_cpu * 1e6 / evaluated,
                  server_cpu * 1e6 / evaluated};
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

// redis-server's CPU per pipelined GET: redis-benchmark with 1,000 commands per round trip.
double pipelined_get_cpu_usec(int port, RedisConnection& stats) {
  std::vector<std::unique_ptr<RedisConnection>> servers;
  servers.push_back(
      hiredis_connection_factory()(RedisEndpoint{"127.0.0.1", port, {}, {}, {}, "bench"}));
  constexpr long kRequests = 2'000'000;
  stats.command({"SET", "key:__rand_int__", "xxx"});
  const double before = server_cpu_seconds(servers);
  const std::string command =
      fmt::format("redis-benchmark -h 127.0.0.1 -p {} -c 1 -P 1000 -n {} -t get -q >/dev/null 2>&1",
                  port, kRequests);
  if (std::system(command.c_str()) != 0) return 0;
  return (server_cpu_seconds(servers) - before) * 1e6 / kRequests;
}

struct ScriptCost {
  double new_usec = 0;       // redis-server CPU per new object
  double known_usec = 0;     // per known object, state unchanged
  double changing_usec = 0;  // per known object, every tenth changing state
};

// The state script alone: StateBatch over pages of `page` objects, `rows` objects in all, once
// new, once known, once with a tenth of them changing state; redis-server's CPU per object.
ScriptCost state_script_cost(int port, int rows, int page, bool row_times) {
  RedisStoreOptions options;
  options.port = port;
  options.prefix = "alone";
  RedisStore store(options);
  StateBatch batch(store);
  std::vector<std::unique_ptr<RedisConnection>> servers;
  servers.push_back(
      hiredis_connection_factory()(RedisEndpoint{"127.0.0.1", port, {}, {}, {}, "bench"}));
  double now = row_times ? 1'797'520'431.1133502 : 1'700'000'000.25;
  const auto pass = [&](bool flip) {
    const double before = server_cpu_seconds(servers);
    for (int from = 0; from < rows; from += page) {
      std::vector<StateUpdate> updates;
      for (int i = from; i < std::min(rows, from + page); ++i) {
        const bool critical = flip && i % 10 == 0;
        const int rc = critical ? 2 : 0;
        updates.push_back(StateUpdate{
            fmt::format("metricquery:cpu:host{}.example.com:{}", i % 997, i),
            critical ? "critical" : "normal",
            nlohmann::json{{"alert_hostname", fmt::format("host{}.example.com", i % 997)},
                           {"alert_object", std::to_string(i)},
                           {"rc", rc},
                           {"rc_text", critical ? "CPU 97.25 % above 95" : "CPU 40.25 %"}},
            row_times ? now + i * 0.0000173 : now, rc, 300, "-"});
        // As the page evaluation hands them over: the data already written as text.
        updates.back().data_text = updates.back().data.dump();
      }
      for (const StateUpdateResult& result : batch.update(updates)) {
        if (result.failed()) throw std::runtime_error("state update failed: " + result.error);
      }
    }
    now += 61.5;
    return (server_cpu_seconds(servers) - before) * 1e6 / rows;
  };
  ScriptCost cost;
  cost.new_usec = pass(false);
  cost.known_usec = pass(false);
  cost.changing_usec = pass(true);
  return cost;
}

void report_script_cost(int port, int rows, bool row_times) {
  auto stats = hiredis_connection_factory()(RedisEndpoint{"127.0.0.1", port, {}, {}, {}, "bench"});
  const double get_usec = pipelined_get_cpu_usec(port, *stats);
  for (const int page : {1000, 20000}) {
    const ScriptCost cost = state_script_cost(port, rows, page, row_times);
    std::cout << fmt::format(
        "state script alone, {} objects in pages of {}{}: redis-server CPU per object {:.2f} us "
        "new, {:.2f} us known, {:.2f} us known with a tenth changing; pipelined GET {:.2f} us\n",
        rows, page, row_times ? ", a time per row" : "", cost.new_usec, cost.known_usec,
        cost.changing_usec, get_usec);
    stats->command({"FLUSHALL"});
  }
}

}  // namespace
}  // namespace kelpwarden

int run(int argc, char** argv) {
  using namespace kelpwarden;
  const int rows = option(argc, argv, "rows", 1000);
  const int items = option(argc, argv, "items", 20);
  ::mallopt(M_ARENA_MAX, 4);  // as the daemon does
  ScratchRedis redis;
  report_script_cost(redis.port(), 20000, option(argc, argv, "row-times", 0) != 0);
  ::malloc_trim(0);  // the figures below measure the workers' memory, not that of these batches
  if (option(argc, argv, "script-only", 0) != 0) return 0;
  int round = 0;
  std::cout << fmt::format("resident memory at the start: {:.1f} MB\n", resident_mb());
  const double get_ops = redis_benchmark_get(redis.port());
  std::cout << fmt::format("redis-benchmark, 1 client: GET {:.0f} requests/s\n", get_ops);
  Measured single_known;
  for (const int workers : {1, 4}) {
    for (const bool known : {false, true}) {
      const Measured measured = measure({redis.port()}, workers, rows, items, known, round);
      if (workers == 1 && known) single_known = measured;
      std::cout << fmt::format(
          "{} workers, {} objects, {} items of {} rows: {:.0f} rows/s ({:.1f} us per row), "
          "{:.2f} client commands per row, ratio to 1-client GET/s {:.2f}\n",
          workers, known ? "known" : "new", items, rows, measured.rows_per_second,
          1e6 / measured.rows_per_second, measured.commands_per_row,
          get_ops > 0 ? measured.rows_per_second / get_ops : 0);
      std::cout << fmt::format(
          "  server time in commands {:.1f} us per row; CPU per row: this process {:.1f} us, "
          "redis-server {:.1f} us; resident memory after it: {:.1f} MB\n",
          measured.server_usec_per_row, measured.client_cpu_usec_per_row,
          measured.server_cpu_usec_per_row, resident_mb());
    }
  }
  // The cost of state changes (and of whatever is written only when a state changes or a packet
  // goes out): 1 worker, known objects, a tenth of them changing state in every run.
  const Measured changing = measure({redis.port()}, 1, rows, items, true, round, true);
  std::cout << fmt::format(
      "1 workers, known objects, every tenth row changing state: {:.0f} rows/s ({:.1f} us per "
      "row), {:.2f} client commands per row, ratio to the steady known objects' {:.0f} rows/s: "
      "{:.2f}\n",
      changing.rows_per_second, 1e6 / changing.rows_per_second, changing.commands_per_row,
      single_known.rows_per_second, changing.rows_per_second / single_known.rows_per_second);
  const double expiry = expiry_commands_per_state(redis.port());
  std::cout << fmt::format("expiry pass: {:.4f} client commands per tracked state\n", expiry);
  std::cout << fmt::format(
      "client commands per row with an expiry pass every cycle (1 worker, known objects): "
      "{:.3f}\n",
      single_known.commands_per_row + expiry);

  // The machine's pace moves from one second to the next: the single server and the cluster are
  // measured in turn, several times, and their medians compared.
  ScratchCluster cluster;
  constexpr int kTurns = 5;
  std::vector<double> single_rates;
  std::vector<double> cluster_rates;
  for (int turn = 0; turn < kTurns; ++turn) {
    single_rates.push_back(measure({redis.port()}, 1, rows, items, true, round).rows_per_second);
    const Measured clustered = measure(cluster.ports(), 1, rows, items, true, round);
    cluster_rates.push_back(clustered.rows_per_second);
    std::cout << fmt::format(
        "cluster of 3 nodes, 1 worker, known objects, turn {}: {:.0f} rows/s ({:.2f} client "
        "commands per row); the single server just before: {:.0f} rows/s; ratio {:.2f}\n",
        turn + 1, cluster_rates.back(), clustered.commands_per_row, single_rates.back(),
        cluster_rates.back() / single_rates.back());
  }
  const auto median = [](std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
  };
  std::cout << fmt::format(
      "cluster / single server, medians of {} turns: {:.0f} / {:.0f} rows/s, ratio {:.2f}\n",
      kTurns, median(cluster_rates), median(single_rates),
      median(cluster_rates) / median(single_rates));
  return 0;
}

// Failures end the run through the destructors, so that every redis-server started is stopped.
int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const std::exception& error) {
    std::cerr << "worker_throughput: " << error.what() << "\n";
    return 1;
  }
}
