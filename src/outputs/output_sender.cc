#include "outputs/output_sender.h"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <algorithm>
#include <ctime>

#include "core/clock.h"
#include "core/counted.h"
#include "core/utf8.h"
#include "core/version.h"
#include "outputs/webhook_body.h"

namespace kelpwarden {
namespace {

// Alerts in one post to Alertmanager: a page of results can fire thousands at once.
constexpr std::size_t kAlertsPerPost = 500;
// A firing alert that is not posted again ends after this many cycles.
constexpr double kFiringCycles = 4;
// While draining, the channel is looked at often, so that the end comes soon after the last post.
constexpr std::chrono::milliseconds kDrainPoll{100};

std::string local_time_text(double seconds) {
  return fmt::format("{:%Y-%m-%d %H:%M:%S}", fmt::localtime(static_cast<std::time_t>(seconds)));
}

// The start of a reply, for a log line: the peer's bytes, with line ends and anything else that
// is not printable shown as \xNN.
std::string reply_excerpt(const std::string& body) {
  const std::string text = escape_bytes(std::string_view(body).substr(0, 200));
  return text.empty() ? std::string("no text") : text;
}

bool worth_retrying(long status) {
  return status == 408 || status == 429 || status >= 500;
}

}  // namespace

OutputSender::OutputSender(Config& config, OutputChannel& channel, OutputTarget target,
                           std::string instance, std::unique_ptr<HttpClient> client,
                           RetryBackoff backoff)
    : config_(config),
      channel_(channel),
      target_(std::move(target)),
      instance_(std::move(instance)),
      client_(std::move(client)),
      backoff_(backoff) {}

void OutputSender::run() {
  config_.logger->info("Alerts also go to {}", target_.name());
  last_drop_report_ = Clock::now();
  drops_reported_ = channel_.counters.dropped.load();
  while (true) {
    auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(QUEUE_WAIT);
    if (!outbox_.empty()) {
      const auto until = next_attempt_ ? *next_attempt_ - Clock::now() : Clock::duration::zero();
      wait = std::clamp(std::chrono::duration_cast<std::chrono::milliseconds>(until),
                        std::chrono::milliseconds::zero(), wait);
    }
    if (drain_deadline_) wait = std::min(wait, kDrainPoll);
    std::vector<OutputNotice> notices = channel_.take_all(wait);
    drain_over();  // notices the exit flag
    if (!notices.empty()) accept(std::move(notices));
    deliver_due();
    // Drops are told in sums, at most every few seconds.
    if (Clock::now() - last_drop_report_ >= QUEUE_WAIT) report_drops();
    if (!drain_deadline_) continue;
    const bool all_done = outbox_.empty() && channel_.size() == 0;
    if ((all_done && config_.producers_done()) || drain_over()) {
      finish();
      return;
    }
  }
}

void OutputSender::accept(std::vector<OutputNotice> notices) {
  if (target_.kind == OutputTarget::Kind::alertmanager) {
    std::vector<AlertmanagerAlert> alerts;
    for (const OutputNotice& notice : notices) {
      for (AlertmanagerAlert& alert : alertmanager_alerts(notice, target_.labels)) {
        alerts.push_back(std::move(alert));
      }
    }
    for (std::size_t from = 0; from < alerts.size(); from += kAlertsPerPost) {
      Post post;
      const std::size_t to = std::min(alerts.size(), from + kAlertsPerPost);
      post.alerts.assign(std::make_move_iterator(alerts.begin() + static_cast<long>(from)),
                         std::make_move_iterator(alerts.begin() + static_cast<long>(to)));
      post.notices = static_cast<long long>(post.alerts.size());
      outbox_.push_back(std::move(post));
    }
    channel_.counters.queued += static_cast<long long>(alerts.size());
    held_notices_ += static_cast<long long>(alerts.size());
  } else {
    for (const OutputNotice& notice : notices) {
      Post post;
      post.body = webhook_body(notice, instance_);
      post.notices = 1;
      outbox_.push_back(std::move(post));
    }
    channel_.counters.queued += static_cast<long long>(notices.size());
    held_notices_ += static_cast<long long>(notices.size());
  }
  // Full: the oldest go, never the one being tried (it is not in flight here, but its order is).
  while (held_notices_ > static_cast<long long>(target_.outbox_limit) && outbox_.size() > 1) {
    held_notices_ -= outbox_.front().notices;
    channel_.counters.dropped += outbox_.front().notices;
    outbox_.pop_front();
  }
  update_held();
}

HttpRequest OutputSender::request_for(const Post& post) const {
  HttpRequest request;
  request.method = "POST";
  request.timeout = target_.timeout;
  request.ca_file = target_.ca_file;
  request.headers = {"Content-Type: application/json",
                     "User-Agent: kelpwarden/" + std::string(version_number())};
  if (target_.authorization) request.headers.push_back("Authorization: " + *target_.authorization);
  request.max_body_bytes = 1024 * 1024;
  if (target_.kind == OutputTarget::Kind::alertmanager) {
    std::string base = target_.url;
    while (!base.empty() && base.back() == '/') base.pop_back();
    request.url = base + "/api/v2/alerts";
    const double cycle = config_.status.snapshot().cycle_secs;
    request.body = alertmanager_body(post.alerts, wall_clock_seconds() + kFiringCycles * cycle);
  } else {
    request.url = target_.url;
    request.body = post.body;
    if (target_.secret) {
      request.headers.push_back("X-Kelpwarden-Signature: " +
                                webhook_signature(*target_.secret, post.body));
    }
  }
  return request;
}

void OutputSender::deliver_due() {
  while (!outbox_.empty()) {
    if (next_attempt_ && Clock::now() < *next_attempt_) return;
    if (drain_over()) return;
    Post& head = outbox_.front();
    if (head.attempts > 0) ++channel_.counters.retried;
    ++head.attempts;
    HttpRequest request = request_for(head);
    request.cancelled = [this] { return drain_over(); };
    HttpResponse response;
    try {
      response = client_->send(request);
    } catch (const std::exception& error) {
      // No answer (HttpTransportError), or a request the client could not make.
      failed(error.what());
      return;
    }
    if (response.status >= 200 && response.status < 300) {
      channel_.counters.sent += head.notices;
      if (failing_since_) sent_since_outage_ += head.notices;
      held_notices_ -= head.notices;
      outbox_.pop_front();
      update_held();
      restored();
      continue;
    }
    const std::string cause =
        fmt::format("HTTP {}: {}", response.status, reply_excerpt(response.body));
    if (worth_retrying(response.status)) {
      failed(cause);
      return;
    }
    // The peer answers but will not take these: trying again would not change its mind.
    config_.logger->error("{} refused {}: {}", target_.name(), counted(head.notices, "alert"),
                          cause);
    refused_ += head.notices;
    channel_.counters.dropped += head.notices;
    held_notices_ -= head.notices;
    outbox_.pop_front();
    update_held();
    restored();
  }
}

void OutputSender::failed(const std::string& cause) {
  const auto pause = backoff_.next();
  next_attempt_ = Clock::now() + pause;
  channel_.counters.failing = true;
  config_.logger->warn("{}: delivery failed: {}; next attempt in {:.0f} s", target_.name(), cause,
                       std::chrono::duration<double>(pause).count());
  if (!failing_since_) {
    failing_since_ = Clock::now();
    failing_since_wall_ = wall_clock_seconds();
    sent_since_outage_ = 0;
    config_.logger->error("{}: delivery failing since {}: {}; {} held", target_.name(),
                          local_time_text(failing_since_wall_), cause,
                          counted(held_notices_, "alert"));
  }
}

void OutputSender::restored() {
  backoff_.reset();
  next_attempt_.reset();
  if (!failing_since_) return;
  const double outage = std::chrono::duration<double>(Clock::now() - *failing_since_).count();
  failing_since_.reset();
  channel_.counters.failing = false;
  config_.logger->info("{}: delivery restored after {:.0f} s; {} held alerts sent", target_.name(),
                       outage, sent_since_outage_);
  sent_since_outage_ = 0;
}

bool OutputSender::drain_over() {
  if (!drain_deadline_) {
    if (!config_.exit_requested()) return false;
    drain_deadline_ = Clock::now() + target_.drain_time;
    // One attempt right away, whatever the back-off had planned.
    next_attempt_.reset();
  }
  return Clock::now() >= *drain_deadline_;
}

void OutputSender::report_drops() {
  // The counter also holds what the peer refused, which had a line of its own: only the drops
  // made for room are told here.
  const long long dropped = channel_.counters.dropped.load() - refused_;
  if (dropped <= drops_reported_) return;
  config_.logger->error("{}: the outbox is full (limit {}): dropped the {} oldest alerts",
                        target_.name(), target_.outbox_limit, dropped - drops_reported_);
  drops_reported_ = dropped;
  last_drop_report_ = Clock::now();
}

void OutputSender::update_held() {
  channel_.counters.held = held_notices_;
}

void OutputSender::finish() {
  report_drops();
  // What the channel still holds was never made into posts: left as well.
  const long long left = held_notices_ + static_cast<long long>(channel_.take_all({}).size());
  channel_.counters.held = left;
  if (left > 0) {
    config_.logger->error(
        "{}: {} left unsent at shutdown{}", target_.name(),
        left == 1 ? std::string("1 alert was") : fmt::format("{} alerts were", left),
        failing_since_
            ? fmt::format(" (delivery failing since {})", local_time_text(failing_since_wall_))
            : std::string());
  }
}

}  // namespace kelpwarden
