#include <fmt/format.h>

#include <algorithm>
#include <ostream>

#include "coord/membership.h"
#include "core/utf8.h"
#include "ctl/ctl_config.h"
#include "ctl/terminal_output.h"
#include "store/redis_store.h"

namespace kelpwarden {
namespace {

// A count of the last cycle's report, "-" before the instance's first cycle.
std::string cycle_count(const nlohmann::json& record, const char* key) {
  const auto cycle = record.find("cycle");
  if (cycle == record.end() || !cycle->is_object()) return "-";
  const auto value = cycle->find(key);
  if (value == cycle->end() || !value->is_number()) return "-";
  if (value->is_number_float()) return fmt::format("{:.3f}", value->get<double>());
  return fmt::format("{}", value->get<long long>());
}

double seconds_since(const nlohmann::json& record, const char* key, long long now_ms) {
  const auto value = record.find(key);
  if (value == record.end() || !value->is_number()) return 0;
  return std::max(0.0, (static_cast<double>(now_ms) - value->get<double>()) / 1000);
}

void print_table(const MemberView& view, std::ostream& out) {
  std::size_t width = 8;  // INSTANCE
  for (const Member& member : view.live) width = std::max(width, shown(member.id).size());
  out << fmt::format("{:<{}} {:>8} {:>9} {:>6} {:>9} {:>8} {:>7} {:>8} {:>7} {:>9}  {}\n",
                     "INSTANCE", width, "SEEN (s)", "UP (s)", "RULES", "ELSEWHERE", "QUERIES",
                     "FAILED", "ROWS", "ALERTS", "WORK (s)", "VERSION");
  for (const Member& member : view.live) {
    const nlohmann::json& record = member.record;
    const auto version = record.find("version");
    out << fmt::format(
        "{:<{}} {:>8.0f} {:>9.0f} {:>6} {:>9} {:>8} {:>7} {:>8} {:>7} {:>9}  {}\n",
        shown(member.id), width, seconds_since(record, "heartbeat_ms", view.server_ms),
        seconds_since(record, "started_ms", view.server_ms), cycle_count(record, "rules_run"),
        cycle_count(record, "rules_elsewhere"), cycle_count(record, "queries"),
        cycle_count(record, "queries_failed"), cycle_count(record, "rows"),
        cycle_count(record, "alerts_queued"), cycle_count(record, "work_secs"),
        version != record.end() && version->is_string() ? shown(version->get<std::string>()) : "-");
  }
}

}  // namespace

// Lists the daemons that share the rules, as their registry entries in the state store tell (each
// renewed several times a cycle, gone half a cycle after its daemon stops): when each was last
// heard from, how long it has run, and what its last cycle did.
int instances_command(const CtlArgs& args, CtlStreams& io) {
  args.expect_positional(0, 0);
  const nlohmann::json daemon_config = read_ctl_config(args);
  RedisStore store(store_options(ctl_store_settings(args, daemon_config, "state_store")));
  const MemberView view = Membership::read(store);
  if (args.option("json")) {
    nlohmann::json list = nlohmann::json::array();
    for (const Member& member : view.live) {
      nlohmann::json entry = member.record;
      entry["instance"] = member.id;
      list.push_back(std::move(entry));
    }
    io.out << list.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
    return 0;
  }
  if (view.live.empty()) {
    io.out << "No instance is registered in this state store.\n";
    return 0;
  }
  print_table(view, io.out);
  return 0;
}

}  // namespace kelpwarden
