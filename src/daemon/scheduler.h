#pragma once

#include <nlohmann/json.hpp>

#include <functional>
#include <optional>
#include <set>
#include <string>

#include "core/clock.h"
#include "core/config.h"
#include "daemon/stop_signal.h"
#include "rules/rule.h"
#include "store/redis_store.h"

namespace kelpwarden {

// A monotonic reading in seconds; work time and expiry spacing are measured on it.
using MonotonicClock = std::function<double()>;
double steady_seconds();

// The pause after a cycle of `work_seconds`: the rest of the cycle (60 seconds unless tuned), or
// 1 second (and `slow`) when less than 1 second of it is left; for cycles under 10 seconds a
// tenth of the cycle in place of the second.
struct CyclePause {
  double seconds;
  bool slow;
};
CyclePause pause_after(double work_seconds, double cycle_secs = CHECK_INTERVAL_DEFAULT);

class SelfMonitor;
class Coordinator;

struct SchedulerOptions {
  double cycle_secs = CHECK_INTERVAL_DEFAULT;
  SelfMonitor* monitor = nullptr;  // told how the check store and the queries fared; not owned
  std::string host_name = {};      // tags the figures of each cycle
  // Called after each cycle and, while the loop waits, at least every `alive_every_secs` (when
  // set): a watchdog that hears nothing knows the loop is stuck. It must return quickly; the
  // pause ends on time all the same.
  std::function<void()> alive = {};
  std::optional<double> alive_every_secs = std::nullopt;
  // Called after each cycle with its line.
  std::function<void(const std::string&)> cycle_status = {};
  // Shares the rules with other instances; without one, every due rule runs here. Not owned; its
  // registry entry is renewed on a thread of its own, never in the pause.
  Coordinator* coordinator = nullptr;
  // The wall clock that lays the cycles' grid: slots at whole multiples of cycle_secs since the
  // epoch, the same for every instance that shares the rules.
  WallClock wall_clock = wall_clock_seconds;
};

// The grid slot at or before `wall` (seconds since the epoch): a whole multiple of `cycle_secs`.
double grid_slot(double wall, double cycle_secs);

// The main thread's loop: once per cycle it lists the rules in the check store, queues a work item
// for every due rule and, at most every 300 seconds, an expiry item for every listed rule. A
// failing check store skips the rest of the cycle with an ERROR; a rule that cannot be read is
// skipped with a WARNING. With a coordinator, a due rule that another instance owns or holds the
// lease of is skipped (DEBUG), and the expiry pass covers this instance's share. Each cycle ends
// with an INFO line of what the daemon did and the same figures on figures_queue; a cycle that
// starts more than a tenth of a cycle after it was due says so in that line. Cycles are due at the
// slots of a grid on the wall clock (whole multiples of `cycle_secs` since the epoch) and start
// at them whatever the pause holds; every rule of a cycle is judged at its slot, so that the ages
// of states seen every cycle are whole multiples of the cycle. A late cycle (and one off the grid,
// such as the first after start-up when it falls between slots) is judged at its real start. Uses
// the check store it is given, which no other thread touches; a failure of the coordinator's state
// store skips the rest of the cycle.
class Scheduler {
 public:
  Scheduler(Config& config, RedisStore& check_store, StopSignal& stop,
            MonotonicClock clock = steady_seconds, SchedulerOptions options = {});

  // Runs cycles until a stop is requested.
  void run();
  // A new cycle length, from the next pause on.
  void set_cycle_secs(double cycle_secs) { options_.cycle_secs = cycle_secs; }
  // One cycle; returns its work time in seconds.
  double run_cycle();

 private:
  // The rule record, or nothing (with a WARNING) when it cannot be used as one.
  std::optional<nlohmann::json> read_rule(const std::string& name);
  void expiry_pass(const std::vector<std::string>& rule_list);

  Config& config_;
  RedisStore& check_store_;
  StopSignal& stop_;
  MonotonicClock clock_;
  std::optional<double> last_ageout_;  // start of the last expiry pass; none before the first
  SchedulerOptions options_;
  bool first_cycle_ = true;
  double cycle_started_ = 0;              // on clock_, of the current (or last) cycle
  std::optional<double> next_cycle_due_;  // on clock_; set by run() at each pause
  std::optional<double> late_secs_;       // how late the current cycle started, when notably
  std::optional<double> next_slot_;       // wall clock: the slot the pause waits for
  std::optional<double> cycle_slot_;      // wall clock: the current cycle's slot, when on the grid
  double judged_at_ = 0;  // wall clock: the time the current cycle's rules are judged at
  double slot_in_ = 0;    // from the end of the last cycle's work to the next slot (< 0: passed)
  // The slot the next cycle is due at and the pause until then, from the end of a cycle's work.
  CyclePause plan_next_cycle(double work_seconds);
  // What the cycle line tells: counts of this cycle, and the totals seen at the last line.
  struct CycleCounts {
    int queued = 0, running = 0, not_due = 0, unreadable = 0, elsewhere = 0;
  };
  CycleCounts counts_;
  std::optional<std::string> check_store_problem_;  // of the current (or last) cycle
  long long rows_seen_ = 0, rows_skipped_seen_ = 0, alerts_queued_seen_ = 0, alerts_sent_seen_ = 0;
  long long send_failures_seen_ = 0, alerts_dropped_seen_ = 0, silenced_seen_ = 0;
  long long output_sent_seen_ = 0, output_retried_seen_ = 0, output_dropped_seen_ = 0;
  // Reads the silences from the check store and puts those active now in force; logs those that
  // began and ended.
  void refresh_silences();
  void log_cycle(double work_seconds);
  // Waits between cycles, `seconds` from `from` on clock_ (the end of the cycle's work); true when
  // a stop was requested.
  bool pause_is_stopped(double seconds, double from);
  // Whether this instance runs `name` now; a WARNING or DEBUG line says why not.
  bool claimed(const std::string& name);
  // The rules due in the last cycle whose listing completed (queued, or still running).
  std::set<std::string> last_due_;
};

}  // namespace kelpwarden
