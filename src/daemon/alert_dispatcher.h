#pragma once

#include <chrono>
#include <deque>
#include <memory>
#include <optional>
#include <string>

#include "alerting/alert_outbox.h"
#include "alerting/velmora_client.h"
#include "core/config.h"
#include "daemon/daemon_config.h"
#include "daemon/store_reload.h"
#include "outputs/held_journal.h"

namespace kelpwarden {

inline constexpr int ALERTING_PORT = 5011;

struct AlertDispatcherOptions {
  int port = ALERTING_PORT;           // tests use their own
  std::optional<std::string> cacert;  // tests trust their own CA; the daemon the system store
  RetryBackoff backoff;               // 1 s doubling to 30 s
  std::chrono::milliseconds acceptance_wait{2'000};
  std::chrono::milliseconds connect_timeout{10'000};
  // How often the client certificate's dates are looked at again (start-up looks first): one
  // close to its end is warned about, one past it is an error.
  std::chrono::milliseconds certificate_check_every{std::chrono::hours(24)};
};

// The alert dispatcher's life: turns each (work item, alert result) of alert_queue into an event
// (time-stamped with the result's evaluation time) and delivers it through its own VelmoraClient,
// strictly in order. An event that cannot be delivered stays at the head of a bounded outbox and is
// retried with back-off while later ones queue behind it; the outbox drops its oldest when full. A
// written event counts as delivered only once the connection has stayed open for the acceptance
// wait after it: events written into a connection that the server closes sooner go back to the head
// of the outbox and are sent again (a duplicate is possible, a loss is not). Outages and
// recoveries are logged once each, every failed attempt and every connection the server closed
// with its cause; delivery counts as restored only once an event is confirmed. At shutdown it sends
// on for the configured drain time, then counts what is left. Keeps the counters in
// Config::alert_counters. Without a usable `alerting` section it drains the queue, dropping and
// counting. A reload that changes the section's host, certificate or key is taken between events,
// once the events written are confirmed (within the acceptance wait, as nothing new is written
// meanwhile): the client is made anew (the outbox stays). Owns its client and outbox.
class AlertDispatcher {
 public:
  explicit AlertDispatcher(Config& config, AlertDispatcherOptions options = {});

  // Until the exit flag is seen and the drain is over.
  void run();
  bool has_client() const { return client_ != nullptr; }

 private:
  using Clock = std::chrono::steady_clock;

  // What the queue holds, up to a batch; waits up to `wait` for the first.
  std::vector<AlertPair> take_pairs(std::chrono::milliseconds wait);
  void accept(const std::vector<AlertPair>& pairs);
  // Alerts of gone instances, from the state store: ahead of everything held here.
  void take_over(std::vector<OutboxJournal::Taken> taken);
  void deliver_due();
  void delivery_failed(const std::string& cause);
  // Confirms the written events that the connection has kept for the acceptance wait; when the
  // server has closed it, puts the others back and counts a failure.
  void confirm_written();
  // The connection the recent events went into is gone: they are sent again.
  void written_lost(const std::string& cause);
  // True once the drain time after the exit flag has run out; starts the drain on first sight of
  // the flag. Asked by the client during its waits.
  bool drain_over();
  void report_dropped();
  // The client certificate's dates, when a check is due.
  void check_certificate();
  void finish();
  // Makes the client for `settings`; throws when it cannot be made.
  std::unique_ptr<VelmoraClient> make_client(const AlertingSettings& settings);
  // Takes a reloaded alerting section, once nothing written is awaiting confirmation: while a
  // reload waits, nothing new is written, so it is taken within the acceptance wait.
  void adopt_reload();
  bool reload_waiting() const;
  // A reload that moved the state store: the outbox's copy goes with it.
  void follow_state_store();

  Config& config_;
  AlertDispatcherOptions options_;
  unsigned long settings_generation_ = 0;  // of Config::settings, as last taken
  std::optional<AlertingSettings> settings_;
  AlertOutbox outbox_;
  HeldJournal journal_;  // the outbox's copy in the state store
  StoreReloads store_reloads_;
  unsigned long long entry_seq_ = 0;
  RetryBackoff backoff_;
  std::unique_ptr<VelmoraClient> client_;  // absent when it could not be made
  std::chrono::milliseconds acceptance_wait_;
  struct Written {
    HeldAlert alert;
    Clock::time_point at;
  };
  std::deque<Written> unconfirmed_;  // written, oldest first, not yet confirmed
  long long sent_since_outage_ = 0;
  std::chrono::milliseconds certificate_check_every_;
  Clock::time_point next_certificate_check_;
  std::optional<Clock::time_point> next_attempt_;   // while failing: no send before it
  std::optional<Clock::time_point> failing_since_;  // start of the current outage
  double failing_since_wall_ = 0;
  std::optional<Clock::time_point> drain_deadline_;  // set when the exit flag is first seen
  long long dropped_unreported_ = 0;
  Clock::time_point last_drop_report_ = Clock::now() - QUEUE_WAIT;
};

}  // namespace kelpwarden
