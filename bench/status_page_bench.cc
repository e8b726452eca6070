// The status page with many tracked states: how long the page takes to make, how long the old
// listing of every state took, and how long /-/healthy takes to answer over HTTP while pages are
// made back to back on other connections.
// Usage: status_page_bench REDIS_PORT STATES [OLD_LISTING_UP_TO]
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <iostream>
#include <thread>
#include <vector>

#include "core/clock.h"
#include "core/http_client.h"
#include "daemon/scheduler.h"
#include "daemon/status_views.h"
#include "http/http_endpoint.h"
#include "rules/state_listing.h"
#include "store/redis_store.h"

namespace {

using namespace kelpwarden;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Both stores of this benchmark sit on one Redis port, so the prefix alone keeps them apart. The
// fill and the config must both pass "state", or the page would be made from records that the fill
// did not write.
StoreSettings settings(int port, const char* prefix) {
  StoreSettings store;
  store.host = "127.0.0.1";
  store.port = port;
  store.prefix = prefix;
  return store;
}

// STATES records, one in a hundred critical, written in pipelines of 10,000.
void fill(int port, long states) {
  RedisStore store(store_options(settings(port, "state")));
  // Read once, so that every record carries the same three times, however long the fill takes.
  const double now = wall_clock_seconds();
  std::vector<PipelinedCommand> batch;
  for (long i = 0; i < states; ++i) {
    const std::string host = fmt::format("host{:07}", i);
    // Records 0, 100, 200 and so on are critical: 100,000 states hold 1,000 of them.
    const bool critical = i % 100 == 0;
    const nlohmann::json record{
        {"id", host + ":cpu0"},
        {"track_start", now - 600},
        {"last_change", now - 30},
        {"last_touched", now - 5},
        {"state", critical ? "critical" : "normal"},
        {"data", {{"alert_hostname", host}, {"alert_object", "cpu0"}, {"rc_text", "x"}}}};
    // The SET goes to the connection as a raw command, so the key is built in full through the
    // store's layout.
    const std::string key = store.layout().full_key("metricquery:cpu:" + host + ":cpu0");
    batch.push_back(PipelinedCommand{key, {"SET", key, record.dump()}});
    // The second condition sends the last, shorter batch: 25,000 states go out as 10,000, 10,000
    // and 5,000. With no states the loop body does not run and nothing is sent.
    if (batch.size() == 10'000 || i + 1 == states) {
      store.conn().pipeline(batch);
      batch.clear();
    }
  }
}

// Takes a copy, so the caller's order stays as it was. Needs at least one value; an even count
// gives the upper of the two middle ones.
double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::cerr << "usage: status_page_bench REDIS_PORT STATES [OLD_LISTING_UP_TO]\n";
    return 2;
  }
  const int port = std::stoi(argv[1]);
  const long states = std::stol(argv[2]);
  const long old_up_to = argc > 3 ? std::stol(argv[3]) : 100'000;
  try {
    auto start = Clock::now();
    fill(port, states);
    std::cout << fmt::format("filled {} states in {:.1f} s\n", states, seconds_since(start));

    ConfigOptions options;
    options.state_store = settings(port, "state");
    options.check_store = settings(port, "check");
    Config config(options);
    StatusViews views(config, "bench");
    std::vector<double> pages;
    for (int i = 0; i < 5; ++i) {
      start = Clock::now();
      const std::string page = views.status_page(wall_clock_seconds());
      pages.push_back(seconds_since(start));
      // Searched after the time is taken, so the check costs the measurement nothing. A page
      // without the line is reported, and the run goes on.
      if (page.find("id=\"more\"") == std::string::npos) std::cout << "(no 'more' line)\n";
    }
    std::cout << fmt::format("status page: median {:.3f} s of 5 (reads {} states)\n", median(pages),
                             StatusViews::kStatesRead);

    // Above the bound the old listing is skipped; without a third argument that is at 100,001
    // states.
    if (states <= old_up_to) {
      RedisStore state_store(store_options(settings(port, "state")));
      StateListing wanted;
      wanted.problems_only = true;
      // Past 50,000 states the fill has made more critical records than this limit.
      wanted.limit = 500;
      start = Clock::now();
      const auto rows = list_states(state_store, nullptr, *config.silences.current(), wanted,
                                    wall_clock_seconds());
      std::cout << fmt::format("every state listed (as the page did before): {:.3f} s, {} rows\n",
                               seconds_since(start), rows.size());
    }

    // /-/healthy over HTTP while four clients ask for the page without pause.
    HttpEndpoint endpoint(
        ListenAddress{"127.0.0.1", 0},
        [&views](const std::string& path) { return views.respond(path); }, make_logger(false));
    // Shared with the viewer threads, hence atomic; only pages answered 200 are counted.
    std::atomic<bool> stop{false};
    std::atomic<long> made{0};
    std::vector<std::thread> viewers;
    for (int i = 0; i < 4; ++i) {
      viewers.emplace_back([&] {
        // Each viewer has a client of its own, apart from the one that sends the probes.
        const auto client = make_http_client();
        HttpRequest page;
        // The endpoint was given port 0, so the port it really listens on has to be asked for.
        page.url = fmt::format("http://127.0.0.1:{}/", endpoint.port());
        while (!stop) {
          if (client->send(page).status == 200) ++made;
        }
      });
    }
    config.status.mark_started(steady_seconds(), wall_clock_seconds(), 60);
    const auto client = make_http_client();
    HttpRequest health;
    health.url = fmt::format("http://127.0.0.1:{}/-/healthy", endpoint.port());
    std::vector<double> probes;
    for (int i = 0; i < 200; ++i) {
      start = Clock::now();
      if (client->send(health).status != 200) std::cout << "a probe was not answered 200\n";
      // A probe with another status is still timed, which keeps the count at the 200 that the
      // indexes below rely on.
      probes.push_back(seconds_since(start));
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Viewers look at the flag between requests, so each join waits for the page under way.
    // Joining here also keeps the client threads from outliving the endpoint and the counters they
    // use.
    stop = true;
    for (std::thread& viewer : viewers) viewer.join();
    // In ascending order, index 100 is the upper median of 200, index 198 the second slowest and
    // the last the slowest.
    std::sort(probes.begin(), probes.end());
    std::cout << fmt::format(
        "/-/healthy while 4 clients load the page: median {:.1f} ms, 99th {:.1f} ms, most "
        "{:.1f} ms of 200; {} pages made meanwhile\n",
        probes[100] * 1000, probes[198] * 1000, probes.back() * 1000, made.load());
  } catch (const std::exception& error) {
    std::cerr << "status_page_bench: " << error.what() << "\n";
    return 1;
  }
  return 0;
}
