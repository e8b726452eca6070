#pragma once

#include <algorithm>
#include <mutex>
#include <string>

namespace kelpwarden {

// What the daemon did in one cycle, written as the measurement "kelpwarden_daemon": the scheduler's
// counts, what the other threads did since the cycle before, and the queues' depths at its end.
struct DaemonFigures {
  std::string host;  // tag: the machine the daemon runs on
  double at = 0;     // wall-clock seconds at the end of the cycle
  long long rules_queued = 0;
  long long rules_running = 0;  // due, but still queued or running from before
  long long rules_not_enabled = 0;
  long long rules_unreadable = 0;
  long long rules_elsewhere = 0;  // due, but another instance runs them
  long long instances = 1;        // live instances sharing the rules, this one included
  double cycle_work_secs = 0;
  long long rows = 0;
  long long rows_skipped = 0;  // rows the rules could not use
  long long alerts_queued = 0;
  long long alerts_sent = 0;
  long long alert_send_failures = 0;
  long long alerts_dropped = 0;
  long long alerts_held = 0;
  long long alerts_silenced = 0;  // packets held back by silences
  long long silences_active = 0;
  long long work_queue = 0;
  long long alert_queue = 0;
  long long metric_queue = 0;
  long long queries = 0;
  long long queries_failed = 0;
  double query_secs_avg = 0;
  double query_secs_max = 0;
  // The outputs beside the packet server, summed over them; `outputs` is 0 without any.
  struct Outputs {
    long long outputs = 0;
    long long sent = 0;           // alerts delivered since the last cycle
    long long send_failures = 0;  // attempts after a failed one, since the last cycle
    long long dropped = 0;        // since the last cycle
    long long held = 0;           // waiting now
    std::string failing;          // the names of those failing now, ", " between them
  } outputs;
};

// How long queries took: each worker adds every query it ran; the scheduler takes the totals once
// per cycle. Safe for concurrent use without external synchronisation.
class QueryTimes {
 public:
  struct Totals {
    long long count = 0;
    long long failed = 0;
    double seconds = 0;
    double longest = 0;
  };

  void add(double seconds, bool succeeded) {
    std::lock_guard lock(mutex_);
    ++totals_.count;
    if (!succeeded) ++totals_.failed;
    totals_.seconds += seconds;
    totals_.longest = std::max(totals_.longest, seconds);
  }

  // The queries added since the last call.
  Totals take() {
    std::lock_guard lock(mutex_);
    Totals taken = totals_;
    totals_ = Totals{};
    return taken;
  }

 private:
  std::mutex mutex_;
  Totals totals_;  // guarded by mutex_
};

}  // namespace kelpwarden
