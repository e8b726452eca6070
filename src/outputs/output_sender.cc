#include "outputs/output_sender.h"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <algorithm>
#include <ctime>
#include <functional>
#include <limits>
#include <unordered_set>

#include "alerting/velmora_event.h"
#include "core/clock.h"
#include "core/counted.h"
#include "core/utf8.h"
#include "core/version.h"
#include "outputs/webhook_body.h"
#include "store/redis_store.h"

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

std::unique_ptr<OutboxJournal> journal_for(const std::optional<StoreSettings>& state_store,
                                           const OutputTarget& target,
                                           const std::string& instance) {
  if (!state_store || instance.empty()) return nullptr;
  OutboxJournalOptions options;
  options.instance_id = instance;
  options.output = target.name();
  options.host_name = local_host_name();
  // Longer than a request can keep the thread from renewing its mark.
  options.owner_ttl =
      std::max(std::chrono::milliseconds(30'000), 2 * target.timeout + std::chrono::seconds(20));
  return std::make_unique<OutboxJournal>(store_options(*state_store), std::move(options));
}

// How the state store keeps an alert of a post: a webhook's body as made, an Alertmanager alert
// field by field; the id makes each text unique.
std::string webhook_entry(const std::string& id, const std::string& body) {
  return nlohmann::json{{"id", id}, {"body", body}}.dump(-1, ' ', false,
                                                         nlohmann::json::error_handler_t::replace);
}
std::string alertmanager_entry(const std::string& id, const AlertmanagerAlert& alert) {
  nlohmann::json entry{{"id", id},
                       {"labels", alert.labels},
                       {"annotations", alert.annotations},
                       {"starts_at", alert.starts_at}};
  if (alert.ended_at) entry["ended_at"] = *alert.ended_at;
  return entry.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}
// What tells one Alertmanager alert from another: its labels.
std::string label_key(const AlertmanagerAlert& alert) {
  return alert.labels.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

AlertmanagerAlert alertmanager_alert_of(const nlohmann::json& entry) {
  AlertmanagerAlert alert;
  alert.labels = entry.at("labels");
  alert.annotations = entry.at("annotations");
  alert.starts_at = entry.at("starts_at").get<double>();
  if (entry.contains("ended_at")) alert.ended_at = entry.at("ended_at").get<double>();
  return alert;
}

}  // namespace

OutputSender::OutputSender(Config& config, OutputChannel& channel, OutputTarget target,
                           std::string instance, std::unique_ptr<HttpClient> client,
                           RetryBackoff backoff, StoreMoves state_store_moved)
    : config_(config),
      channel_(channel),
      target_(std::move(target)),
      instance_(std::move(instance)),
      client_(std::move(client)),
      backoff_(backoff),
      journal_(config.logger, target_.name(), journal_for(config.state_store, target_, instance_)),
      state_store_moved_(std::move(state_store_moved)) {}

std::string OutputSender::next_id() {
  return fmt::format("{}#{}", instance_, ++entry_seq_);
}

void OutputSender::run() {
  config_.logger->info("Alerts also go to {}", target_.name());
  last_drop_report_ = Clock::now();
  drops_reported_ = channel_.counters.dropped.load();
  // What a gone instance (this one's predecessor, say) left, before anything new.
  take_over(journal_.tick());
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
    if (state_store_moved_ && journal_.active()) {
      if (const std::optional<StoreSettings> moved = state_store_moved_()) {
        std::vector<std::string> held;
        for (const Post& post : outbox_)
          held.insert(held.end(), post.entries.begin(), post.entries.end());
        journal_.replace(journal_for(moved, target_, instance_), held);
      }
    }
    take_over(journal_.tick());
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
  std::vector<Post> added;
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
      if (journal_.active()) {
        for (const AlertmanagerAlert& alert : post.alerts) {
          post.entries.push_back(alertmanager_entry(next_id(), alert));
        }
      }
      added.push_back(std::move(post));
    }
    channel_.counters.queued += static_cast<long long>(alerts.size());
    held_notices_ += static_cast<long long>(alerts.size());
  } else {
    for (const OutputNotice& notice : notices) {
      Post post;
      post.body = webhook_body(notice, instance_);
      post.notices = 1;
      if (journal_.active()) post.entries.push_back(webhook_entry(next_id(), post.body));
      added.push_back(std::move(post));
    }
    channel_.counters.queued += static_cast<long long>(notices.size());
    held_notices_ += static_cast<long long>(notices.size());
  }
  // Kept beyond the process before they count as held.
  std::vector<std::string> entries;
  for (const Post& post : added) {
    entries.insert(entries.end(), post.entries.begin(), post.entries.end());
  }
  journal_.write(entries);
  if (target_.kind == OutputTarget::Kind::alertmanager) {
    // A firing alert posted anew says all that a held copy of it would: the copy goes.
    std::unordered_set<std::string> firing;
    for (const Post& post : added) {
      for (const AlertmanagerAlert& alert : post.alerts) {
        if (!alert.ended_at) firing.insert(label_key(alert));
      }
    }
    if (!firing.empty()) {
      remove_held_alerts(
          [&firing](const AlertmanagerAlert& alert) {
            return !alert.ended_at && firing.count(label_key(alert)) > 0;
          },
          std::numeric_limits<long long>::max());
    }
  }
  for (Post& post : added) outbox_.push_back(std::move(post));
  if (target_.kind == OutputTarget::Kind::alertmanager) {
    // The firing alerts are at most one per object, and Alertmanager must see every one of them
    // again each cycle: the limit bounds the ended ones only, the oldest going first.
    long long ended = 0;
    for (const Post& post : outbox_) {
      for (const AlertmanagerAlert& alert : post.alerts) ended += alert.ended_at ? 1 : 0;
    }
    const auto limit = static_cast<long long>(target_.outbox_limit);
    if (ended > limit) {
      channel_.counters.dropped += remove_held_alerts(
          [](const AlertmanagerAlert& alert) { return alert.ended_at.has_value(); }, ended - limit);
    }
  } else {
    // Full: the oldest go, never the one being tried (it is not in flight here, but its order
    // is).
    while (held_notices_ > static_cast<long long>(target_.outbox_limit) && outbox_.size() > 1) {
      held_notices_ -= outbox_.front().notices;
      channel_.counters.dropped += outbox_.front().notices;
      for (const std::string& entry : outbox_.front().entries) journal_.forget(entry);
      outbox_.pop_front();
    }
  }
  update_held();
}

long long OutputSender::remove_held_alerts(
    const std::function<bool(const AlertmanagerAlert&)>& chosen, long long most) {
  long long removed = 0;
  for (Post& post : outbox_) {
    if (removed >= most) break;
    std::vector<AlertmanagerAlert> kept;
    std::vector<std::string> kept_entries;
    for (std::size_t i = 0; i < post.alerts.size(); ++i) {
      const bool has_entry = i < post.entries.size();
      if (removed < most && chosen(post.alerts[i])) {
        if (has_entry) journal_.forget(post.entries[i]);
        ++removed;
        continue;
      }
      kept.push_back(std::move(post.alerts[i]));
      if (has_entry) kept_entries.push_back(std::move(post.entries[i]));
    }
    post.alerts = std::move(kept);
    post.entries = std::move(kept_entries);
    post.notices = static_cast<long long>(post.alerts.size());
  }
  std::erase_if(outbox_, [](const Post& post) { return post.alerts.empty(); });
  held_notices_ -= removed;
  return removed;
}

void OutputSender::take_over(std::vector<OutboxJournal::Taken> taken) {
  for (OutboxJournal::Taken& gone : taken) {
    std::deque<Post> posts;
    for (const std::string& text : gone.entries) {
      try {
        const nlohmann::json entry = nlohmann::json::parse(text);
        if (target_.kind == OutputTarget::Kind::webhook) {
          Post post;
          post.body = entry.at("body").get<std::string>();
          post.notices = 1;
          post.entries.push_back(text);
          posts.push_back(std::move(post));
          continue;
        }
        if (posts.empty() || posts.back().alerts.size() >= kAlertsPerPost) posts.emplace_back();
        posts.back().alerts.push_back(alertmanager_alert_of(entry));
        posts.back().entries.push_back(text);
        ++posts.back().notices;
      } catch (const std::exception& error) {
        config_.logger->error("{}: a held alert of instance {} cannot be read and is dropped: {}",
                              target_.name(), gone.instance, error.what());
        journal_.forget(text);
        ++channel_.counters.dropped;
        ++refused_;  // not a drop for room
      }
    }
    long long alerts = 0;
    for (const Post& post : posts) alerts += post.notices;
    config_.logger->info("{}: took over {} of instance {}, which is gone", target_.name(),
                         counted(alerts, "held alert"), gone.instance);
    channel_.counters.queued += alerts;
    held_notices_ += alerts;
    // Older than anything queued here: they go first.
    outbox_.insert(outbox_.begin(), std::make_move_iterator(posts.begin()),
                   std::make_move_iterator(posts.end()));
  }
  if (!taken.empty()) update_held();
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
    // Notices that came meanwhile are taken (and so kept in the state store) before each post: a
    // long run of posts must not leave them only in memory.
    if (channel_.size() > 0) {
      accept(channel_.take_all({}));
      if (outbox_.empty()) return;
    }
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
      for (const std::string& entry : head.entries) journal_.forget(entry);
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
    for (const std::string& entry : head.entries) journal_.forget(entry);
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
  // What the channel still holds goes into the outbox, and so into the state store's copy.
  long long never_held = 0;
  if (journal_.active()) {
    accept(channel_.take_all({}));
  } else {
    never_held = static_cast<long long>(channel_.take_all({}).size());
  }
  report_drops();
  journal_.tick();
  journal_.release();
  const long long left = held_notices_ + never_held;
  channel_.counters.held = left;
  if (left > 0) {
    config_.logger->error(
        "{}: {} left unsent at shutdown{}{}", target_.name(),
        left == 1 ? std::string("1 alert was") : fmt::format("{} alerts were", left),
        failing_since_
            ? fmt::format(" (delivery failing since {})", local_time_text(failing_since_wall_))
            : std::string(),
        journal_.keeps_all() ? "; the state store keeps them for the next start" : "");
  }
}

}  // namespace kelpwarden
