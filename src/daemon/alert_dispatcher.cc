#include "daemon/alert_dispatcher.h"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <ctime>

#include "core/clock.h"
#include "core/counted.h"
#include "daemon/config_check.h"

namespace kelpwarden {
namespace {

std::string local_time_text(double seconds) {
  return fmt::format("{:%Y-%m-%d %H:%M:%S}", fmt::localtime(static_cast<std::time_t>(seconds)));
}

// While draining, the queue is looked at often, so that the end comes soon after the last alert.
constexpr std::chrono::milliseconds kDrainPoll{100};

}  // namespace

AlertDispatcher::AlertDispatcher(Config& config, AlertDispatcherOptions options)
    : config_(config),
      options_(options),
      settings_generation_(config.settings.generation()),
      outbox_(10'000),
      backoff_(options.backoff),
      acceptance_wait_(options.acceptance_wait),
      certificate_check_every_(options.certificate_check_every),
      next_certificate_check_(Clock::now() + options.certificate_check_every) {
  try {
    settings_ = alerting_settings(config.daemon_config);
    if (!settings_) return;
    outbox_ = AlertOutbox(settings_->outbox_limit);
    client_ = make_client(*settings_);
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
  while (true) {
    auto wait = drain_deadline_ ? kDrainPoll : QUEUE_WAIT;
    if (!outbox_.empty() && next_attempt_) {
      const auto until_retry =
          std::chrono::ceil<std::chrono::milliseconds>(*next_attempt_ - Clock::now());
      wait = std::clamp(until_retry, std::chrono::milliseconds(0), wait);
    }
    // Written events are watched until they are confirmed.
    if (!unconfirmed_.empty()) wait = std::min(wait, kDrainPoll);
    std::optional<AlertPair> pair = config_.alert_queue.take(wait);
    drain_over();  // notices the exit flag
    if (pair) accept(*pair);
    confirm_written();
    adopt_reload();
    deliver_due();
    check_certificate();
    // Drops are reported in sums: when the queue is idle, and at least every few seconds.
    if (!pair || Clock::now() - last_drop_report_ >= QUEUE_WAIT) report_dropped();
    if (!drain_deadline_) continue;
    const bool all_done =
        outbox_.empty() && unconfirmed_.empty() && config_.alert_queue.size() == 0;
    if ((all_done && config_.producers_done()) || drain_over()) {
      finish();
      return;
    }
  }
}

void AlertDispatcher::accept(const AlertPair& pair) {
  if (!client_) {
    ++config_.alert_counters.dropped;
    ++dropped_unreported_;
    return;
  }
  const auto& [item, result] = pair;
  config_.logger->debug("Sending alert: {} rc={} ({})", item.name, result.rc, result.rc_text);
  VelmoraEventOptions options;
  options.flags = 1;
  options.rc = result.rc;
  options.hostname = result.alert_hostname;
  options.object = result.alert_object;
  options.data = result.rc_text;
  ++config_.alert_counters.queued;
  // Stamped with when its row was evaluated, not when this thread got to it: a stalled server
  // must not make alerts look later than they are.
  const double evaluated_at = result.evaluated_at;
  const WallClock stamp = evaluated_at > 0 ? WallClock([evaluated_at] { return evaluated_at; })
                                           : WallClock(wall_clock_seconds);
  const std::size_t dropped =
      outbox_.put(HeldAlert{item.name, VelmoraEvent(std::move(options), stamp)});
  config_.alert_counters.dropped += static_cast<long long>(dropped);
  dropped_unreported_ += static_cast<long long>(dropped);
  config_.alert_counters.held = static_cast<long long>(outbox_.size());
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
    }
    unconfirmed_.clear();
  }
  config_.alert_counters.held = left;
  if (left > 0) {
    config_.logger->error(
        "{} left unsent at shutdown{}",
        left == 1 ? std::string("1 alert was") : fmt::format("{} alerts were", left),
        failing_since_ ? fmt::format(" (alert delivery to {} failing since {})", client_->server(),
                                     local_time_text(failing_since_wall_))
                       : std::string());
  }
}

}  // namespace kelpwarden
