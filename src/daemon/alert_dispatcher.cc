#include "daemon/alert_dispatcher.h"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <ctime>

#include "core/clock.h"
#include "core/counted.h"
#include "daemon/config_check.h"
#include "store/redis_store.h"

namespace kelpwarden {
namespace {

std::string local_time_text(double seconds) {
  return fmt::format("{:%Y-%m-%d %H:%M:%S}", fmt::localtime(static_cast<std::time_t>(seconds)));
}

// While draining, the queue is looked at often, so that the end comes soon after the last alert.
constexpr std::chrono::milliseconds kDrainPoll{100};
// Pairs taken at once, so that the state store's copy is written in one call for all of them.
constexpr std::size_t kTakeAtOnce = 1000;
// Longer than a send can keep the thread from renewing its mark: two connection attempts, each
// with its connect time-out and the acceptance wait.
constexpr std::chrono::milliseconds kOwnerTtl{60'000};

// An alert as the state store keeps it: every field of its event, and an id that makes the text
// unique. Texts that are not UTF-8 are kept with U+FFFD in this copy alone.
std::string entry_text(const std::string& id, const HeldAlert& alert) {
  const VelmoraEvent& event = alert.event;
  return nlohmann::json{{"id", id},
                        {"rule", alert.rule},
                        {"flags", event.flags},
                        {"rc", event.rc},
                        {"time", event.timestamp},
                        {"host", event.hostname},
                        {"object", event.objectname},
                        {"text", event.data}}
      .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Throws when the text is not such an entry.
HeldAlert alert_of_entry(const std::string& text) {
  const nlohmann::json entry = nlohmann::json::parse(text);
  VelmoraEventOptions options;
  options.flags = entry.at("flags").get<std::int64_t>();
  options.rc = entry.at("rc").get<std::int64_t>();
  options.hostname = entry.at("host").get<std::string>();
  options.object = entry.at("object").get<std::string>();
  options.data = entry.at("text").get<std::string>();
  const double time = entry.at("time").get<double>();
  HeldAlert alert{entry.at("rule").get<std::string>(),
                  VelmoraEvent(std::move(options), WallClock([time] { return time; })), 0, text};
  return alert;
}

std::unique_ptr<OutboxJournal> packet_journal(const Config& config,
                                              const std::optional<StoreSettings>& state_store) {
  if (!state_store || !config.leases) return nullptr;
  OutboxJournalOptions options;
  options.instance_id = config.leases->instance_id();
  options.output = "packets";
  options.host_name = local_host_name();
  options.owner_ttl = kOwnerTtl;
  return std::make_unique<OutboxJournal>(store_options(*state_store), std::move(options));
}

}  // namespace

AlertDispatcher::AlertDispatcher(Config& config, AlertDispatcherOptions options)
    : config_(config),
      options_(options),
      settings_generation_(config.settings.generation()),
      outbox_(10'000),
      journal_(config.logger, "The alert outbox", nullptr),
      store_reloads_(config),
      backoff_(options.backoff),
      acceptance_wait_(options.acceptance_wait),
      certificate_check_every_(options.certificate_check_every),
      next_certificate_check_(Clock::now() + options.certificate_check_every) {
  try {
    settings_ = alerting_settings(config.daemon_config);
    if (!settings_) return;
    outbox_ = AlertOutbox(settings_->outbox_limit);
    client_ = make_client(*settings_);
    journal_ =
        HeldJournal(config.logger, "The alert outbox", packet_journal(config, config.state_store));
  } catch (const std::exception& error) {
    config_.logger->error("The alert dispatcher cannot start, alerts will be dropped: {}",
                          error.what());
  }
}

std::unique_ptr<VelmoraClient> AlertDispatcher::make_client(const AlertingSettings& settings) {
  VelmoraClientOptions client_options;
  client_options.host = settings.host;
  client_options.cert = settings.ssl_cert;
  client_options.key = settings.ssl_key;
  client_options.port = options_.port;
  client_options.cacert = options_.cacert;
  client_options.acceptance_wait = options_.acceptance_wait;
  client_options.connect_timeout = options_.connect_timeout;
  client_options.give_up = [this] { return drain_over(); };
  return std::make_unique<VelmoraClient>(std::move(client_options));
}

void AlertDispatcher::adopt_reload() {
  const unsigned long generation = config_.settings.generation();
  if (generation == settings_generation_ || !settings_ || !unconfirmed_.empty()) return;
  settings_generation_ = generation;
  std::optional<AlertingSettings> reloaded;
  try {
    reloaded = alerting_settings(*config_.settings.current());
  } catch (const std::exception& error) {
    config_.logger->error("The reloaded alerting section cannot be used, the old one stays: {}",
                          error.what());
    return;
  }
  // Added or removed, the section needs a restart: the workers decided at start whether to alert.
  if (!reloaded ||
      (reloaded->host == settings_->host && reloaded->ssl_cert == settings_->ssl_cert &&
       reloaded->ssl_key == settings_->ssl_key)) {
    return;
  }
  try {
    // The new client connects as it is made. A server that serves one connection at a time (a
    // relay, openssl s_server) would not answer it while the old one stays open; everything
    // written on the old one is confirmed by now, so it may close first.
    client_->close();
    std::unique_ptr<VelmoraClient> replacement = make_client(*reloaded);
    client_ = std::move(replacement);
    settings_->host = reloaded->host;
    settings_->ssl_cert = reloaded->ssl_cert;
    settings_->ssl_key = reloaded->ssl_key;
    config_.logger->info("Alert delivery now goes to {} with the certificate {}", client_->server(),
                         settings_->ssl_cert);
  } catch (const std::exception& error) {
    config_.logger->error("The reloaded alerting section cannot be used, the old one stays: {}",
                          error.what());
  }
}

void AlertDispatcher::run() {
  // What a gone instance (this one's predecessor, say) left, before anything new.
  take_over(journal_.tick());
  while (true) {
    auto wait = drain_deadline_ ? kDrainPoll : QUEUE_WAIT;
    if (!outbox_.empty() && next_attempt_) {
      const auto until_retry =
          std::chrono::ceil<std::chrono::milliseconds>(*next_attempt_ - Clock::now());
      wait = std::clamp(until_retry, std::chrono::milliseconds(0), wait);
    }
    // Written events are watched until they are confirmed.
    if (!unconfirmed_.empty()) wait = std::min(wait, kDrainPoll);
    std::vector<AlertPair> pairs = take_pairs(wait);
    drain_over();  // notices the exit flag
    if (!pairs.empty()) accept(pairs);
    confirm_written();
    adopt_reload();
    follow_state_store();
    take_over(journal_.tick());
    deliver_due();
    check_certificate();
    // Drops are reported in sums: when the queue is idle, and at least every few seconds.
    if (pairs.empty() || Clock::now() - last_drop_report_ >= QUEUE_WAIT) report_dropped();
    if (!drain_deadline_) continue;
    const bool all_done =
        outbox_.empty() && unconfirmed_.empty() && config_.alert_queue.size() == 0;
    if ((all_done && config_.producers_done()) || drain_over()) {
      finish();
      return;
    }
  }
}

std::vector<AlertPair> AlertDispatcher::take_pairs(std::chrono::milliseconds wait) {
  std::vector<AlertPair> pairs;
  for (auto first = wait; pairs.size() < kTakeAtOnce; first = std::chrono::milliseconds(0)) {
    std::optional<AlertPair> pair = config_.alert_queue.take(first);
    if (!pair) break;
    pairs.push_back(std::move(*pair));
  }
  return pairs;
}

void AlertDispatcher::accept(const std::vector<AlertPair>& pairs) {
  if (!client_) {
    config_.alert_counters.dropped += static_cast<long long>(pairs.size());
    dropped_unreported_ += static_cast<long long>(pairs.size());
    return;
  }
  std::vector<HeldAlert> alerts;
  std::vector<std::string> entries;
  for (const auto& [item, result] : pairs) {
    config_.logger->debug("Sending alert: {} rc={} ({})", item.name, result.rc, result.rc_text);
    VelmoraEventOptions options;
    options.flags = 1;
    options.rc = result.rc;
    options.hostname = result.alert_hostname;
    options.object = result.alert_object;
    options.data = result.rc_text;
    // Stamped with when its row was evaluated, not when this thread got to it: a stalled server
    // must not make alerts look later than they are.
    const double evaluated_at = result.evaluated_at;
    const WallClock stamp = evaluated_at > 0 ? WallClock([evaluated_at] { return evaluated_at; })
                                             : WallClock(wall_clock_seconds);
    HeldAlert alert{item.name, VelmoraEvent(std::move(options), stamp), 0, {}};
    if (journal_.active()) {
      alert.entry =
          entry_text(fmt::format("{}#{}", config_.leases->instance_id(), ++entry_seq_), alert);
      entries.push_back(alert.entry);
    }
    alerts.push_back(std::move(alert));
  }
  // Kept beyond the process before they count as queued.
  journal_.write(entries);
  for (HeldAlert& alert : alerts) {
    ++config_.alert_counters.queued;
    if (std::optional<HeldAlert> dropped = outbox_.put(std::move(alert))) {
      journal_.forget(dropped->entry);
      ++config_.alert_counters.dropped;
      ++dropped_unreported_;
    }
  }
  config_.alert_counters.held = static_cast<long long>(outbox_.size() + unconfirmed_.size());
}

void AlertDispatcher::take_over(std::vector<OutboxJournal::Taken> taken) {
  for (OutboxJournal::Taken& gone : taken) {
    std::deque<HeldAlert> alerts;
    for (const std::string& text : gone.entries) {
      try {
        alerts.push_back(alert_of_entry(text));
      } catch (const std::exception& error) {
        config_.logger->error("A held alert of instance {} cannot be read and is dropped: {}",
                              gone.instance, error.what());
        journal_.forget(text);
        ++config_.alert_counters.dropped;
      }
    }
    config_.logger->info("Took over {} of instance {}, which is gone",
                         counted(static_cast<long long>(alerts.size()), "held alert"),
                         gone.instance);
    config_.alert_counters.queued += static_cast<long long>(alerts.size());
    // Older than anything queued here: they go first.
    outbox_.put_back(std::move(alerts));
  }
  if (!taken.empty()) {
    config_.alert_counters.held = static_cast<long long>(outbox_.size() + unconfirmed_.size());
  }
}

void AlertDispatcher::follow_state_store() {
  const std::optional<StoreSettings> moved = store_reloads_.take(config_).state_store;
  if (!moved || !journal_.active()) return;
  std::vector<std::string> held;
  for (const Written& written : unconfirmed_) held.push_back(written.alert.entry);
  for (const HeldAlert& alert : outbox_.alerts()) held.push_back(alert.entry);
  journal_.replace(packet_journal(config_, moved), held);
}

bool AlertDispatcher::reload_waiting() const {
  return settings_ && config_.settings.generation() != settings_generation_;
}

void AlertDispatcher::deliver_due() {
  if (!client_) return;
  while (!outbox_.empty()) {
    if (next_attempt_ && Clock::now() < *next_attempt_) break;
    // A reload may replace the client, which it does only once nothing written awaits
    // confirmation: sending on meanwhile would put it off for as long as alerts keep coming.
    if (reload_waiting() && !unconfirmed_.empty()) break;
    if (drain_over()) break;
    // Alerts that came meanwhile are taken (and so kept in the state store) before each send: a
    // long run of sends must not leave them only in memory.
    if (config_.alert_queue.size() > 0) {
      accept(take_pairs(std::chrono::milliseconds(0)));
      if (outbox_.empty()) break;
    }
    HeldAlert head = std::move(outbox_.front());
    outbox_.pop();
    if (head.attempts > 0) ++config_.alert_counters.retried;
    ++head.attempts;
    const DeliveryOutcome outcome = client_->send_event(head.event);
    if (client_->take_credentials_renewed()) {
      config_.logger->info(
          "Alert delivery to {}: the client certificate, key or CA file changed on disk; the new "
          "connection uses them",
          client_->server());
    }
    if (!outcome.sent && outcome.retryable) {
      std::deque<HeldAlert> again;
      again.push_back(std::move(head));
      outbox_.put_back(std::move(again));
    }
    if (!outcome.replaced_connection.empty()) {
      // The connection was found closed or broken and replaced within this send; what went into
      // it lately goes again, ahead of the rest.
      config_.logger->warn("Alert delivery to {}: the connection was lost and opened again: {}",
                           client_->server(), outcome.replaced_connection);
      ++config_.alert_counters.retried;
      written_lost(outcome.replaced_connection);
    }
    if (outcome.sent) {
      if (failing_since_) ++sent_since_outage_;
      unconfirmed_.push_back(Written{std::move(head), Clock::now()});
      config_.alert_counters.held = static_cast<long long>(outbox_.size() + unconfirmed_.size());
      next_attempt_.reset();
      continue;
    }
    if (!outcome.retryable) {
      config_.logger->error("Dropped an alert of rule {} for {} {}: {}", head.rule,
                            head.event.hostname, head.event.objectname, outcome.failure);
      journal_.forget(head.entry);
      ++config_.alert_counters.dropped;
      config_.alert_counters.held = static_cast<long long>(outbox_.size() + unconfirmed_.size());
      continue;
    }
    delivery_failed(outcome.failure);
    break;
  }
  confirm_written();
}

void AlertDispatcher::confirm_written() {
  if (!client_ || unconfirmed_.empty()) return;
  std::string cause;
  if (client_->connection_lost(cause)) {
    config_.logger->warn("Alert delivery to {}: the server closed the connection: {}",
                         client_->server(), cause);
    written_lost(cause);
    delivery_failed(cause);
    return;
  }
  const auto now = Clock::now();
  long long confirmed = 0;
  while (!unconfirmed_.empty() && now - unconfirmed_.front().at >= acceptance_wait_) {
    journal_.forget(unconfirmed_.front().alert.entry);
    unconfirmed_.pop_front();
    ++confirmed;
  }
  config_.alert_counters.sent += confirmed;
  if (confirmed == 0) return;
  config_.alert_counters.held = static_cast<long long>(outbox_.size() + unconfirmed_.size());
  backoff_.reset();
  if (failing_since_) {
    const double outage_seconds = std::chrono::duration<double>(now - *failing_since_).count();
    failing_since_.reset();
    config_.logger->info("Alert delivery to {} restored after {:.0f} s; {} held alerts sent",
                         client_->server(), outage_seconds, sent_since_outage_);
  }
  sent_since_outage_ = 0;
}

void AlertDispatcher::written_lost(const std::string& cause) {
  if (unconfirmed_.empty()) return;
  std::deque<HeldAlert> again;
  for (Written& written : unconfirmed_) again.push_back(std::move(written.alert));
  sent_since_outage_ = 0;
  unconfirmed_.clear();
  config_.logger->warn(
      "{} alert{} written to {} just before the connection ended will be sent "
      "again: {}",
      again.size(), again.size() == 1 ? "" : "s", client_->server(), cause);
  outbox_.put_back(std::move(again));
  config_.alert_counters.held = static_cast<long long>(outbox_.size());
}

void AlertDispatcher::delivery_failed(const std::string& cause) {
  const auto pause = backoff_.next();
  next_attempt_ = Clock::now() + pause;
  config_.logger->warn("VelmoraClient reconnect attempt failed: alerting server {}: {}",
                       client_->server(), cause);
  if (!failing_since_) {
    failing_since_ = Clock::now();
    failing_since_wall_ = wall_clock_seconds();
    config_.logger->error("Alert delivery to {} failing since {}: {}; {} held", client_->server(),
                          local_time_text(failing_since_wall_), cause,
                          counted(static_cast<long long>(outbox_.size()), "alert"));
  }
}

bool AlertDispatcher::drain_over() {
  if (!drain_deadline_) {
    if (!config_.exit_requested()) return false;
    const auto drain = settings_ ? settings_->drain_time : std::chrono::milliseconds(0);
    drain_deadline_ = Clock::now() + drain;
    // One attempt right away, whatever the back-off had planned.
    next_attempt_.reset();
  }
  return Clock::now() >= *drain_deadline_;
}

void AlertDispatcher::check_certificate() {
  if (!client_ || !settings_ || Clock::now() < next_certificate_check_) return;
  next_certificate_check_ = Clock::now() + certificate_check_every_;
  for (const ConfigFinding& finding : check_certificate_expiry(
           settings_->ssl_cert, "The ssl_cert of the section alerting", wall_clock_seconds())) {
    if (finding.severity == ConfigFinding::Severity::error) {
      config_.logger->error("{}", finding.text);
    } else {
      config_.logger->warn("{}", finding.text);
    }
  }
}

void AlertDispatcher::report_dropped() {
  last_drop_report_ = Clock::now();
  if (dropped_unreported_ == 0) return;
  if (client_) {
    config_.logger->error(
        "The alert outbox is full (limit {}): dropped the {} oldest alerts ({} dropped in all)",
        outbox_.limit(), dropped_unreported_, config_.alert_counters.dropped.load());
  } else {
    config_.logger->error("Dropped {}: the alert dispatcher is not running",
                          counted(dropped_unreported_, "alert"));
  }
  dropped_unreported_ = 0;
}

void AlertDispatcher::finish() {
  // What is still queued goes into the outbox, and so into the state store's copy of it.
  if (client_ && journal_.active()) {
    for (auto pairs = take_pairs({}); !pairs.empty(); pairs = take_pairs({})) accept(pairs);
  }
  report_dropped();
  long long left = static_cast<long long>(outbox_.size() + config_.alert_queue.size());
  // Written but not yet confirmed: delivered unless the server has already closed on them.
  if (!unconfirmed_.empty()) {
    std::string cause;
    const auto written = static_cast<long long>(unconfirmed_.size());
    if (client_->connection_lost(cause)) {
      left += written;
    } else {
      config_.alert_counters.sent += written;
      for (const Written& done : unconfirmed_) journal_.forget(done.alert.entry);
    }
    unconfirmed_.clear();
  }
  journal_.tick();
  journal_.release();
  config_.alert_counters.held = left;
  if (left > 0) {
    config_.logger->error(
        "{} left unsent at shutdown{}{}",
        left == 1 ? std::string("1 alert was") : fmt::format("{} alerts were", left),
        failing_since_ ? fmt::format(" (alert delivery to {} failing since {})", client_->server(),
                                     local_time_text(failing_since_wall_))
                       : std::string(),
        journal_.keeps_all() ? "; the state store keeps them for the next start" : "");
  }
}

}  // namespace kelpwarden
