#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "alerting/alert_outbox.h"
#include "core/config.h"
#include "core/http_client.h"
#include "outputs/alertmanager_alerts.h"
#include "outputs/held_journal.h"
#include "outputs/output_target.h"

namespace kelpwarden {

// One output's life, on a thread of its own: takes the notices of its channel, makes them into
// posts (Alertmanager: the alerts of the notices taken together, at most 500 a post; a webhook:
// one post per notice, signed when it has a secret) and delivers them strictly in order through
// its own HTTP client. A post that fails (no answer, HTTP 408, 429 or 5xx) stays at the head of a
// bounded outbox and is tried again with back-off while later ones queue behind it; one the peer
// refuses (any other status) is dropped with an error. A webhook's outbox drops its oldest posts
// when it holds more than the target's limit of notices. Alertmanager's keeps one firing alert per
// object (a newer post of it replaces the held copy) and bounds only the ended ones by the limit:
// the firing alerts are posted again every cycle and must all stay active there. Outages and
// recoveries are logged once each, every failed attempt on a line of its own. At shutdown it sends
// on for the drain time, then counts what is left. The outbox is also kept in the state store (see
// OutboxJournal), each alert written there before it counts as queued, so that what a killed
// process held is sent by the next instance; posts of gone instances are taken over and sent first.
// Keeps the channel's counters. Owns its client and outbox.
class OutputSender {
 public:
  // `state_store_moved`, asked between posts, tells of a reload that moved the state store (the
  // outbox's copy then goes with it).
  using StoreMoves = std::function<std::optional<StoreSettings>()>;
  OutputSender(Config& config, OutputChannel& channel, OutputTarget target, std::string instance,
               std::unique_ptr<HttpClient> client = make_http_client(), RetryBackoff backoff = {},
               StoreMoves state_store_moved = {});

  // Until the exit flag is seen, the producers are done and the drain is over.
  void run();

  const OutputTarget& target() const { return target_; }

 private:
  using Clock = std::chrono::steady_clock;
  struct Post {
    std::vector<AlertmanagerAlert> alerts;  // Alertmanager: the body is made when sent
    std::string body;                       // a webhook's, made once
    long long notices = 0;
    int attempts = 0;
    std::vector<std::string> entries;  // its alerts' texts in the state store's copy
  };

  void accept(std::vector<OutputNotice> notices);
  // Posts of gone instances, from the state store: ahead of everything held here.
  void take_over(std::vector<OutboxJournal::Taken> taken);
  std::string next_id();
  // Alertmanager: removes the held alerts `chosen` picks, oldest first, at most `most` of them;
  // returns how many went.
  long long remove_held_alerts(const std::function<bool(const AlertmanagerAlert&)>& chosen,
                               long long most);
  void deliver_due();
  // An HTTP request for the post as it goes now.
  HttpRequest request_for(const Post& post) const;
  void failed(const std::string& cause);
  void restored();
  bool drain_over();
  void finish();
  void update_held();
  // Tells the drops made for room since the last report, if any.
  void report_drops();

  Config& config_;
  OutputChannel& channel_;
  const OutputTarget target_;
  const std::string instance_;
  std::unique_ptr<HttpClient> client_;
  RetryBackoff backoff_;
  std::deque<Post> outbox_;
  HeldJournal journal_;  // the outbox's copy in the state store
  StoreMoves state_store_moved_;
  unsigned long long entry_seq_ = 0;
  long long held_notices_ = 0;
  long long refused_ = 0;         // of the channel's dropped, those the peer refused
  long long drops_reported_ = 0;  // drops for room told so far (the counter less refused_)
  Clock::time_point last_drop_report_ = Clock::now();
  long long sent_since_outage_ = 0;
  std::optional<Clock::time_point> next_attempt_;   // while failing: no attempt before it
  std::optional<Clock::time_point> failing_since_;  // the current outage's start
  double failing_since_wall_ = 0;
  std::optional<Clock::time_point> drain_deadline_;  // set when the exit flag is first seen
};

}  // namespace kelpwarden
