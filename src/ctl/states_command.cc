#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <map>
#include <memory>
#include <ostream>

#include "core/clock.h"
#include "core/utf8.h"
#include "ctl/ctl_config.h"
#include "ctl/ctl_lookup.h"
#include "ctl/terminal_output.h"
#include "daemon/daemon_config.h"
#include "rules/state_listing.h"
#include "state/state_rows.h"
#include "store/redis_store.h"
#include "store/store_errors.h"

namespace kelpwarden {
namespace {

// States read by default: a listing of a store with millions stays quick; --limit changes it.
constexpr std::size_t kDefaultReadLimit = 10'000;

constexpr std::string_view kRulePrefix = kRuleFamily;

void print_table(const std::vector<StateRow>& rows, std::ostream& out) {
  std::array<std::size_t, 4> width{4, 4, 6, 8};  // RULE HOST OBJECT STATE
  for (const StateRow& row : rows) {
    if (!row.problem.empty()) continue;
    width[0] = std::max(width[0], shown_key(row.rule).size());
    width[1] = std::max(width[1], shown(row.host).size());
    width[2] = std::max(width[2], shown(row.object).size());
  }
  for (std::size_t& column : width) column = std::min<std::size_t>(column, 48);
  out << fmt::format("{:<{}} {:<{}} {:<{}} {:<{}} {:<8} {:>9} {:>9}  {}\n", "RULE", width[0],
                     "HOST", width[1], "OBJECT", width[2], "STATE", width[3], "PHASE", "FOR (s)",
                     "IDLE (s)", "TEXT");
  for (const StateRow& row : rows) {
    if (!row.problem.empty()) {
      out << fmt::format("{} cannot be read: {}\n", shown_key(row.id), shown(row.problem));
      continue;
    }
    out << fmt::format("{:<{}} {:<{}} {:<{}} {:<{}} {:<8} {:>9.0f} {:>9.0f}  {}\n",
                       shown_key(row.rule), width[0], shown(row.host), width[1], shown(row.object),
                       width[2], shown(row.state), width[3], row.phase, std::floor(row.held),
                       std::floor(row.idle), shown(row.text));
  }
}

void print_json(const std::vector<StateRow>& rows, std::ostream& out) {
  nlohmann::json list = nlohmann::json::array();
  for (const StateRow& row : rows) {
    nlohmann::json entry{{"id", row.id}};
    if (!row.problem.empty()) {
      entry["error"] = row.problem;
    } else {
      entry.update({{"rule", row.rule},
                    {"host", row.host},
                    {"object", row.object},
                    {"state", row.state},
                    {"phase", row.phase},
                    {"for_secs", row.held},
                    {"idle_secs", row.idle},
                    {"text", row.text}});
      if (!row.silence.empty()) entry["silence"] = row.silence;
    }
    list.push_back(std::move(entry));
  }
  out << list.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
}

}  // namespace

// Lists the tracked objects of one rule (metricquery:cpu, or cpu for short) or of every rule and
// the daemon's own: rule, host, object, state, alert phase, how long the state has held, how long
// since the object was last seen, and the last alert text; sorted by rule, host and object.
int states_command(const CtlArgs& args, CtlStreams& io) {
  args.expect_positional(0, 1);
  const std::optional<std::string> wanted_state = args.option("state");
  if (wanted_state && *wanted_state != "normal" && *wanted_state != "warning" &&
      *wanted_state != "critical") {
    throw UsageError(
        fmt::format("--state must be normal, warning or critical, not '{}'", *wanted_state));
  }
  const nlohmann::json daemon_config = read_ctl_config(args);
  RedisStore store(store_options(ctl_store_settings(args, daemon_config, "state_store")));
  std::unique_ptr<RedisStore> check_store;
  try {
    check_store = std::make_unique<RedisStore>(
        store_options(ctl_store_settings(args, daemon_config, "check_store")));
  } catch (const std::exception&) {
    // Phases are then unknown; the states themselves can still be shown.
  }
  // Silences in force now: their objects are shown in the phase "silenced".
  SilenceSet silences;
  if (check_store) {
    try {
      silences = active_silences(*check_store, wall_clock_seconds());
    } catch (const std::exception&) {
      // Without the check store, no object is shown as silenced.
    }
  }

  StateListing wanted;
  if (!args.positional.empty()) wanted.rule_key = rule_key_of_argument(args.positional[0]);
  wanted.state = wanted_state;
  wanted.read_limit = kDefaultReadLimit;
  if (const auto limit = args.option("limit")) {
    try {
      std::size_t used = 0;
      const long long value = std::stoll(*limit, &used);
      if (used != limit->size() || value < 0) throw std::invalid_argument(*limit);
      wanted.read_limit = static_cast<std::size_t>(value);
    } catch (const std::exception&) {
      throw UsageError(
          fmt::format("--limit must be a number of states (0: all), not '{}'", *limit));
    }
  }
  bool more = false;
  const std::vector<StateRow> rows =
      list_states(store, check_store.get(), silences, wanted, wall_clock_seconds(), &more);
  if (more) {
    io.err << fmt::format(
        "kelpctl states: only the first {} tracked states were read; --limit N reads more, "
        "--limit 0 all\n",
        wanted.read_limit);
  }
  // No state may mean a quiet rule or a name mistyped: the check store tells which.
  if (rows.empty() && wanted.rule_key && starts_with_family(*wanted.rule_key, kRulePrefix) &&
      check_store) {
    bool exists = true;
    try {
      exists = check_store->exists(*wanted.rule_key) != 0;
    } catch (const std::exception&) {
      // Cannot tell: an empty list is all that can be said.
    }
    if (!exists) throw std::runtime_error("no rule " + *wanted.rule_key + " exists");
  }

  if (args.option("json")) {
    print_json(rows, io.out);
  } else {
    print_table(rows, io.out);
    const auto readable = std::count_if(rows.begin(), rows.end(),
                                        [](const StateRow& row) { return row.problem.empty(); });
    io.out << fmt::format("{} objects\n", readable);
  }
  return 0;
}

}  // namespace kelpwarden
