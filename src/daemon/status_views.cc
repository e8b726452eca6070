/*
 * Answers the daemon's HTTP paths: liveness, readiness, metrics and an HTML status page. respond
 * picks the view; healthy, ready and metrics_text work from figures held in config_, while the
 * page also reads tracked states and rule records from the stores. The store connections belong to
 * the page alone and are used and replaced under page_mutex_. Text from outside passes through
 * html before it enters the page, and page_policy permits only the page's own inline style.
 */
#include "daemon/status_views.h"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <tuple>

#include "core/clock.h"
#include "core/json_text.h"
#include "core/version.h"
#include "daemon/scheduler.h"
#include "http/prometheus_text.h"
#include "rules/row_evaluation.h"
#include "rules/state_listing.h"
#include "silence/silence.h"
#include "state/decision_history.h"
#include "store/redis_connection.h"

namespace kelpwarden {
namespace {

// A cycle that has not ended for this many cycle lengths means the scheduler is stuck.
constexpr double kHealthyCycles = 3;
// The status page lists at most this many objects that are not normal.
constexpr std::size_t kObjectsShown = 500;

// How long a request for the page waits while another is being made: briefly, so that clients
// asking for it do not hold the endpoint's connections.
constexpr std::chrono::milliseconds kPageWait{500};

// Indexed by state number, in the same order as objects_by_state in metrics_text.
const char* const kStateNames[] = {"normal", "warning", "critical"};

// The browser hashes the exact bytes between the style tags and compares them with the hash in
// page_policy, so this must be written into the page unescaped and with nothing added around it.
constexpr const char* kStyle =
    "body{font-family:sans-serif;margin:1.5em;color:#222}"
    "table{border-collapse:collapse;margin-bottom:1.5em}"
    "th,td{border:1px solid #ccc;padding:.25em .6em;text-align:left;vertical-align:top}"
    "th{background:#f0f0f0}.bad{color:#a00;font-weight:bold}.warn{color:#a60}"
    ".ok{color:#070}td.num{text-align:right}";

// Stops a walk over the keys once enough states are read.
struct Enough {};

// The colon must follow directly: for family "abc", "abc:x" belongs, "abcd:x" and "abc" do not.
// The size test comes first so that the index of the colon is in range.
bool in_family(const std::string& name, std::string_view family) {
  return name.size() > family.size() && name.compare(0, family.size(), family) == 0 &&
         name[family.size()] == ':';
}

// A tracked state of a rule or of the daemon's own, not a decision history beside it.
bool is_state_name(const std::string& name) {
  return (in_family(name, kRuleFamily) || in_family(name, kOwnFamily)) &&
         !DecisionHistory::is_history_name(name);
}

// Text from outside (names, alert texts, silence comments, replies) is shown to this many bytes,
// cut where no UTF-8 character is split, with the count of what was left out: a 10 MB comment
// must not make a 10 MB page.
constexpr std::size_t kMaxShownBytes = 1024;

// The cut is made before escaping, so an entity is never split, though the escaped text may be
// longer than the limit. If the first byte left out continues a character, the cut moves back to
// that character's start. 1100 bytes of ASCII give 1024 and "(76 bytes more)".
std::string html(const std::string& whole) {
  std::size_t shown = whole.size();
  if (shown > kMaxShownBytes) {
    shown = kMaxShownBytes;
    while (shown > 0 && (static_cast<unsigned char>(whole[shown]) & 0xc0) == 0x80) --shown;
  }
  const std::string_view text(whole.data(), shown);
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      // Quotes are escaped too, so the result also fits inside an attribute value.
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  if (shown < whole.size()) out += fmt::format(" ... ({} bytes more)", whole.size() - shown);
  return out;
}

// The unit changes at two minutes and at two hours: 90 gives "90 s ago", 600 "10 min ago", 9000
// "2.5 h ago". A time ahead of the clock, as after the clock was set back, shows as 0 s.
std::string ago(double seconds) {
  if (seconds < 0) seconds = 0;
  if (seconds < 120) return fmt::format("{:.0f} s ago", seconds);
  if (seconds < 7200) return fmt::format("{:.0f} min ago", seconds / 60);
  return fmt::format("{:.1f} h ago", seconds / 3600);
}

HttpReply text_reply(int status, std::string body) {
  return HttpReply{status, "text/plain; charset=utf-8", std::move(body), {}};
}

// The SHA-256 of the style in base64, the form a content security policy expects after "sha256-".
std::string style_hash() {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int size = 0;
  const std::string style(kStyle);
  EVP_Digest(style.data(), style.size(), digest.data(), &size, EVP_sha256(), nullptr);
  // Base64 writes 4 characters for each 3 bytes begun, and a closing NUL: the 32 bytes here take
  // 44 + 1. The array would hold even the largest digest, 64 bytes, in 88 + 1.
  std::array<unsigned char, 4 * EVP_MAX_MD_SIZE / 3 + 4> text{};
  // The returned length leaves out the NUL, so the string does not contain it.
  const int length = EVP_EncodeBlock(text.data(), digest.data(), static_cast<int>(size));
  return std::string(reinterpret_cast<const char*>(text.data()), static_cast<std::size_t>(length));
}

}  // namespace

// Built on the first call and kept; the initialization of a local static is thread-safe. Since
// everything not named is denied, a script or image added to the page would not load until the
// policy allows it.
const std::string& StatusViews::page_policy() {
  static const std::string policy =
      "default-src 'none'; style-src 'sha256-" + style_hash() +
      "'; frame-ancestors 'none'; base-uri 'none'; form-action 'none'";
  return policy;
}

StatusViews::StatusViews(Config& config, std::string host_name, std::size_t states_read)
    : config_(config),
      host_name_(std::move(host_name)),
      states_read_(states_read),
      store_reloads_(config) {
  // A store that is not configured leaves its pointer null, which objects_section checks before
  // use.
  if (config_.state_store) {
    state_store_ = std::make_unique<RedisStore>(store_options(*config_.state_store));
  }
  if (config_.check_store) {
    check_store_ = std::make_unique<RedisStore>(store_options(*config_.check_store));
  }
}

HttpReply StatusViews::respond(const std::string& path) {
  // Uses the steady clock, so setting the wall clock cannot make the scheduler look stuck.
  if (path == "/-/healthy") return healthy(steady_seconds());
  if (path == "/-/ready") return ready();
  if (path == "/metrics") return HttpReply{200, PrometheusText::kContentType, metrics_text(), {}};
  if (path == "/") {
    // Deferred because the lock is to be tried for a limited time only. The lock covers the whole
    // making of the page, whose store connections serve one request at a time.
    std::unique_lock page(page_mutex_, std::defer_lock);
    if (!page.try_lock_for(kPageWait)) {
      return text_reply(503, "the status page is being made for someone else; try again\n");
    }
    // Taken under the lock, so no other request is using a connection while it is replaced. A
    // moved store is therefore picked up at the next page request, not at the reload itself.
    const StoreReloads::Changes moved = store_reloads_.take(config_);
    if (moved.state_store)
      state_store_ = std::make_unique<RedisStore>(store_options(*moved.state_store));
    if (moved.check_store)
      check_store_ = std::make_unique<RedisStore>(store_options(*moved.check_store));
    return HttpReply{200, "text/html; charset=utf-8", status_page(wall_clock_seconds()),
                     page_policy()};
  }
  return text_reply(404, "not found; this endpoint serves /, /-/healthy, /-/ready and /metrics\n");
}

// Before the first cycle ends, the time counts from the start of the daemon, so a first cycle that
// hangs is noticed too.
HttpReply StatusViews::healthy(double steady_now) const {
  const DaemonStatus::Snapshot status = config_.status.snapshot();
  if (!status.started) return text_reply(503, "starting\n");
  const double since = status.last_cycle ? status.last_cycle->ended_steady : status.started_steady;
  // With a cycle of 60 s the limit is 180 s: exactly 180 s is still healthy, more is not.
  const double limit = kHealthyCycles * status.cycle_secs;
  if (steady_now - since > limit) {
    return text_reply(503, fmt::format("no cycle completed for {:.0f} s (three cycles are {:.0f} "
                                       "s): the scheduler is stuck\n",
                                       steady_now - since, limit));
  }
  return text_reply(200, "healthy\n");
}

// Repeats what the last cycle found and asks no store itself, so a probe costs little, and a store
// that recovers shows as ready only after the next cycle.
HttpReply StatusViews::ready() const {
  const DaemonStatus::Snapshot status = config_.status.snapshot();
  if (!status.started) return text_reply(503, "starting\n");
  if (!status.last_cycle) return text_reply(503, "no cycle completed yet\n");
  // Both stores are reported when both failed, one line each.
  std::string problems;
  if (status.last_cycle->check_store_problem) {
    problems += "the check store did not answer: " + *status.last_cycle->check_store_problem + "\n";
  }
  if (status.last_cycle->state_store_problem) {
    problems += "the state store did not answer: " + *status.last_cycle->state_store_problem + "\n";
  }
  if (!problems.empty()) return text_reply(503, problems);
  return text_reply(200, "ready\n");
}

// The status and the rules are copied first, while the counters are read one by one as the page is
// written, so figures on one page may be moments apart.
std::string StatusViews::metrics_text() {
  const DaemonStatus::Snapshot status = config_.status.snapshot();
  const std::map<std::string, QueryHealth::RuleHealth> rules = config_.query_health.rules();
  const AlertCounters& alerts = config_.alert_counters;
  PrometheusText page;
  page.family("kelpwarden_build_info", "gauge", "The daemon's version and revision (always 1).")
      .sample(1, {{"version", std::string(version_number())},
                  {"revision", std::string(build_revision())}});
  page.family("kelpwarden_start_time_seconds", "gauge", "When the daemon started (Unix time).")
      .sample(status.started_wall);
  page.family("kelpwarden_cycle_length_seconds", "gauge", "The configured cycle length.")
      .sample(status.cycle_secs);
  page.family("kelpwarden_cycles_total", "counter", "Cycles completed by the scheduler.")
      .sample(static_cast<double>(status.cycles));
  // Left out until a cycle has completed: a zero here would read as a store that is down.
  if (status.last_cycle) {
    page.family("kelpwarden_last_cycle_timestamp_seconds", "gauge",
                "When the scheduler last completed a cycle (Unix time).")
        .sample(status.last_cycle->ended_wall);
    page.family("kelpwarden_store_up", "gauge",
                "Whether the store answered during the last cycle (1) or not (0).")
        .sample(status.last_cycle->check_store_problem ? 0 : 1, {{"store", "check"}})
        .sample(status.last_cycle->state_store_problem ? 0 : 1, {{"store", "state"}});
    // An empty list still counts as one, because this instance is running.
    page.family("kelpwarden_instances", "gauge",
                "Live instances sharing the rules, this one included.")
        .sample(static_cast<double>(std::max<std::size_t>(1, status.last_cycle->instances.size())));
    page.family("kelpwarden_rules_run_here", "gauge",
                "Rules this instance ran (or was still running) in the last cycle.")
        .sample(static_cast<double>(status.last_cycle->rules_here));
  }
  struct Figure {
    const char* name;
    const char* type;
    const char* help;
    long long value;
  };
  // The values are loaded while this list is built, before the first of them is written.
  for (const Figure& figure :
       {Figure{"kelpwarden_rows_evaluated_total", "counter", "Result rows evaluated.",
               config_.rows_evaluated.load()},
        Figure{"kelpwarden_rows_skipped_total", "counter",
               "Result rows that could not be used (a missing column, a value not a number).",
               config_.rows_skipped.load()},
        Figure{"kelpwarden_alerts_queued_total", "counter", "Alerts taken for delivery.",
               alerts.queued.load()},
        Figure{"kelpwarden_alerts_sent_total", "counter",
               "Alerts written to the alerting server and confirmed.", alerts.sent.load()},
        Figure{"kelpwarden_alerts_retried_total", "counter",
               "Send attempts after an alert's first.", alerts.retried.load()},
        Figure{"kelpwarden_alerts_dropped_total", "counter",
               "Alerts given up (outbox full, no client, cannot be encoded).",
               alerts.dropped.load()},
        Figure{"kelpwarden_alerts_reminders_total", "counter",
               "Reminders of announced problems that go on past their window (repeat_secs).",
               alerts.reminders.load()},
        Figure{"kelpwarden_alerts_silenced_total", "counter", "Alerts held back by silences.",
               config_.silences.held_back()},
        Figure{"kelpwarden_alerts_held", "gauge",
               "Alerts waiting in the outbox or for confirmation now.", alerts.held.load()},
        Figure{"kelpwarden_silences_active", "gauge", "Silences in force.",
               static_cast<long long>(config_.silences.current()->silences().size())}}) {
    page.family(figure.name, figure.type, figure.help).sample(static_cast<double>(figure.value));
  }
  // Without an active output these families are left out altogether.
  if (config_.outputs.active()) {
    struct OutputFigure {
      const char* name;
      const char* type;
      const char* help;
      // A plain function pointer is enough because the lambdas below capture nothing; each reads
      // one counter of the channel it is given.
      double (*value)(const OutputCounters&);
    };
    for (const OutputFigure& figure :
         {OutputFigure{"kelpwarden_output_alerts_queued_total", "counter",
                       "Alerts made for each output beside the packet server.",
                       [](const OutputCounters& c) { return double(c.queued.load()); }},
          OutputFigure{"kelpwarden_output_alerts_sent_total", "counter",
                       "Alerts each output accepted.",
                       [](const OutputCounters& c) { return double(c.sent.load()); }},
          OutputFigure{"kelpwarden_output_retries_total", "counter",
                       "Delivery attempts after a failed one, per output.",
                       [](const OutputCounters& c) { return double(c.retried.load()); }},
          OutputFigure{"kelpwarden_output_alerts_dropped_total", "counter",
                       "Alerts given up per output (outbox full, refused, left at shutdown).",
                       [](const OutputCounters& c) { return double(c.dropped.load()); }},
          OutputFigure{"kelpwarden_output_alerts_held", "gauge",
                       "Alerts waiting in each output's outbox now.",
                       [](const OutputCounters& c) { return double(c.held.load()); }},
          OutputFigure{"kelpwarden_output_up", "gauge",
                       "Whether the output's last delivery attempt succeeded (1) or not (0).",
                       [](const OutputCounters& c) { return c.failing.load() ? 0.0 : 1.0; }}}) {
      // Figures outside, channels inside: the Prometheus text format wants the samples of a family
      // together under one heading.
      page.family(figure.name, figure.type, figure.help);
      for (const auto& channel : config_.outputs.channels()) {
        page.sample(figure.value(channel->counters), {{"output", channel->name()}});
      }
    }
  }
  const MeasurementCounters& measurements = config_.metric_queue.counters;
  page.family("kelpwarden_measurements_written_total", "counter", "Measurements InfluxDB took.")
      .sample(static_cast<double>(measurements.written.load()));
  // One counter split by reason, so the sum over the label gives all measurements lost.
  page.family("kelpwarden_measurements_dropped_total", "counter",
              "Measurements given up: the queue at its limit, refused by InfluxDB, or left "
              "unwritten at shutdown or a reload.")
      .sample(static_cast<double>(measurements.dropped_full.load()), {{"reason", "queue_full"}})
      .sample(static_cast<double>(measurements.refused.load()), {{"reason", "refused"}})
      .sample(static_cast<double>(measurements.dropped_unsent.load()), {{"reason", "unsent"}});
  // Adds those taken off the queue but not yet settled to those still waiting in it.
  page.family("kelpwarden_measurements_held", "gauge",
              "Measurements queued or on their way to InfluxDB now (at most queue_limit).")
      .sample(static_cast<double>(config_.metric_queue.size() + config_.metric_queue.held()));
  page.family("kelpwarden_queue_length", "gauge", "Items waiting in each of the daemon's queues.")
      .sample(static_cast<double>(config_.work_queue.size()), {{"queue", "work"}})
      .sample(static_cast<double>(config_.alert_queue.size()), {{"queue", "alert"}})
      .sample(static_cast<double>(config_.metric_queue.size()), {{"queue", "metric"}})
      .sample(static_cast<double>(config_.expire_queue.size()), {{"queue", "expiry"}});

  // Writes one family with a sample per rule. A value of nothing leaves that rule out, so a figure
  // that does not exist yet is not shown as zero.
  const auto per_rule = [&](const std::string& name, const char* type, const std::string& help,
                            const auto& value) {
    page.family(name, type, help);
    for (const auto& [rule, health] : rules) {
      if (const std::optional<double> v = value(health)) page.sample(*v, {{"rule", rule}});
    }
  };
  using Health = QueryHealth::RuleHealth;
  // Turns a function of a run into one of a rule's health, giving nothing for a rule that has not
  // finished a run here.
  const auto last = [](auto field) {
    return [field](const Health& h) -> std::optional<double> {
      if (!h.last_run) return std::nullopt;
      return field(*h.last_run);
    };
  };
  per_rule("kelpwarden_rule_last_run_timestamp_seconds", "gauge",
           "When the rule's last run here ended (Unix time).",
           last([](const RuleRun& r) { return r.at; }));
  per_rule("kelpwarden_rule_last_run_duration_seconds", "gauge",
           "How long the rule's last run took, query and evaluation.",
           last([](const RuleRun& r) { return r.seconds; }));
  per_rule("kelpwarden_rule_last_run_rows", "gauge", "Rows the rule's last query returned.",
           last([](const RuleRun& r) { return static_cast<double>(r.rows); }));
  per_rule("kelpwarden_rule_last_run_skipped_rows", "gauge",
           "Rows of the rule's last run that could not be used.",
           last([](const RuleRun& r) { return static_cast<double>(r.skipped); }));
  per_rule("kelpwarden_rule_last_run_success", "gauge",
           "Whether the rule's last run worked (1): its query succeeded and some row was usable.",
           [](const Health& h) -> std::optional<double> {
             if (!h.last_run) return std::nullopt;
             return h.consecutive_failures == 0 ? 1 : 0;
           });
  // The totals need no finished run, so unlike the figures above they appear for every rule known
  // here.
  per_rule("kelpwarden_rule_runs_total", "counter", "Runs of the rule here.",
           [](const Health& h) -> std::optional<double> { return static_cast<double>(h.runs); });
  per_rule("kelpwarden_rule_query_failures_total", "counter", "Failed queries of the rule here.",
           [](const Health& h) -> std::optional<double> {
             return static_cast<double>(h.query_failures);
           });
  per_rule(
      "kelpwarden_rule_skipped_rows_total", "counter", "Rows of the rule that could not be used.",
      [](const Health& h) -> std::optional<double> { return static_cast<double>(h.rows_skipped); });
  // Written by hand because per_rule gives one sample per rule and this family needs three.
  page.family("kelpwarden_rule_objects", "gauge",
              "Objects of the rule in each state, as of its last run here.");
  for (const auto& [rule, health] : rules) {
    if (!health.last_run) continue;
    for (std::size_t state = 0; state < 3; ++state) {
      // The loop's index picks both the count and its label, so the two must keep the same order.
      page.sample(static_cast<double>(health.last_run->objects_by_state[state]),
                  {{"rule", rule}, {"state", kStateNames[state]}});
    }
  }
  return page.text();
}

// respond calls this with page_mutex_ held, which objects_section relies on for the store
// connections. A store that fails costs its own section or column, not the page.
std::string StatusViews::status_page(double wall_now) {
  const DaemonStatus::Snapshot status = config_.status.snapshot();
  const std::map<std::string, QueryHealth::RuleHealth> rules = config_.query_health.rules();
  std::string out;
  // The page reloads itself every 30 s. The style goes in raw, unlike the host name, because
  // escaping would change its hash.
  out +=
      "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
      "<meta http-equiv=\"refresh\" content=\"30\">"
      "<title>kelpwarden on " +
      html(host_name_) + "</title><style>" + kStyle + "</style></head><body>\n";
  out += fmt::format("<h1>kelpwarden on {}</h1>\n<p>{}; started {}; cycle {:.0f} s; ",
                     html(host_name_), html(std::string(version_number())),
                     ago(wall_now - status.started_wall), status.cycle_secs);
  if (status.last_cycle) {
    out += fmt::format("last cycle {}.</p>\n", ago(wall_now - status.last_cycle->ended_wall));
    for (const auto& [store, problem] :
         {std::pair{"check store", status.last_cycle->check_store_problem},
          std::pair{"state store", status.last_cycle->state_store_problem}}) {
      if (problem) {
        out +=
            fmt::format("<p class=\"bad\">The {} did not answer: {}</p>\n", store, html(*problem));
      }
    }
  } else {
    out += "no cycle completed yet.</p>\n";
  }

  out += "<h2>Rules run here</h2>\n";
  if (rules.empty()) {
    out += "<p>None yet.</p>\n";
  } else {
    out +=
        "<table><tr><th>Rule</th><th>Health</th><th>Last run</th><th>Took</th><th>Rows</th>"
        "<th>Skipped</th><th>Failed queries</th><th>Last error</th></tr>\n";
    for (const auto& [rule, health] : rules) {
      const bool failing = health.consecutive_failures > 0;
      // A rule without a finished run gets an empty record, so its row shows "-" for the time and
      // the record's defaults for the figures.
      const RuleRun run = health.last_run.value_or(RuleRun{});
      // The last argument prefers the failure kept in the rule's health and falls back on that of
      // the last run, so an older error can stay visible beside "ok".
      out += fmt::format(
          "<tr><td>{}</td><td class=\"{}\">{}</td><td>{}</td><td class=\"num\">{:.3f} s</td>"
          "<td class=\"num\">{}</td><td class=\"num\">{}</td><td class=\"num\">{}</td>"
          "<td>{}</td></tr>\n",
          html(rule), failing ? "bad" : "ok",
          failing ? fmt::format("failing ({} in a row)", health.consecutive_failures)
                  : std::string("ok"),
          health.last_run ? ago(wall_now - run.at) : "-", run.seconds, run.rows, run.skipped,
          health.query_failures,
          html(health.last_failure.empty() ? run.failure : health.last_failure));
    }
    out += "</table>\n";
  }

  out += objects_section(wall_now);

  out += "<h2>Active silences</h2>\n";
  // Holding the shared pointer keeps this set alive while its rows are written, even if a newer
  // set takes its place meanwhile.
  const std::shared_ptr<const SilenceSet> silences = config_.silences.current();
  if (silences->silences().empty()) {
    out += "<p>None.</p>\n";
  } else {
    out += "<table><tr><th>Id</th><th>Matches</th><th>Until</th><th>By</th><th>Comment</th></tr>\n";
    for (const Silence& silence : silences->silences()) {
      out += fmt::format("<tr><td>{}</td><td>{}</td><td>{}</td><td>{}</td><td>{}</td></tr>\n",
                         html(silence.id), html(silence.matcher_text()),
                         html(iso_time(silence.holds_until(wall_now))), html(silence.author),
                         html(silence.comment));
    }
    out += "</table>\n";
  }

  out += "<h2>Instances sharing the work</h2>\n";
  // An empty list and a list of one both mean that nobody shares the work.
  if (!status.last_cycle || status.last_cycle->instances.size() <= 1) {
    out += "<p>This instance runs every rule.</p>\n";
  } else {
    out += "<ul>\n";
    for (const std::string& instance : status.last_cycle->instances) {
      out += "<li>" + html(instance) + "</li>\n";
    }
    out += "</ul>\n";
  }
  out += "</body></html>\n";
  return out;
}

// The objects that are not normal among the first `states_read_` tracked states that the store
// lists (of at most four times as many keys): enough for a glance, and bounded however many are
// tracked.
std::string StatusViews::objects_section(double wall_now) {
  // Works in three steps: walk the store and collect rows that are not normal, fill in their phase
  // from the rules' windows, then sort, cut and write. If the walk fails, the rows gathered so far
  // are dropped and the section holds only the error.
  std::string out = "<h2>Objects not normal</h2>\n";
  std::vector<StateRow> rows;
  std::size_t read = 0;
  // Set when the walk stops with keys still unread; it decides on the closing note and on how an
  // empty result is worded.
  bool more = false;
  try {
    // Thrown inside the try, so a missing store is reported in the same place as one that fails.
    if (!state_store_) throw std::runtime_error("no state store is configured");
    const std::shared_ptr<const SilenceSet> silences = config_.silences.current();
    const KeyLayout& layout = state_store_->layout();
    // One walk over the prefix, cut short: a walk that matched only a rare family would visit
    // every key of the store to find its few.
    std::size_t examined = 0;
    // Throwing is how the callback ends the walk. Enough is no std::exception, so the outer
    // handler would not catch it and it needs this one.
    try {
      state_store_->scan_pages("", [&](RedisConnection& node,
                                       const std::vector<std::string>& keys) {
        std::vector<std::string> ids;
        std::vector<std::vector<std::string>> gets;
        for (const std::string& key : keys) {
          // States already asked for on this page are not in read yet, so they are added. With
          // states_read_ at 1000 the walk stops at 1000 states or 4000 keys, whichever comes
          // first. The test runs before a further key is taken, so a store of exactly 1000 states
          // does not set more.
          if (read + gets.size() >= states_read_ || examined >= 4 * states_read_) {
            more = true;
            break;
          }
          ++examined;
          std::string id = layout.listed_name(key);
          if (!is_state_name(id)) continue;
          // ids and gets grow together, so that reply i belongs to name i.
          ids.push_back(std::move(id));
          gets.push_back({"GET", key});
        }
        // Sends the reads of a page in one go, on the connection that listed the keys, and skips
        // the round trip when no key qualified.
        const std::vector<PipelinedReply> replies =
            gets.empty() ? std::vector<PipelinedReply>{} : node.pipeline(gets);
        read += gets.size();
        for (std::size_t i = 0; i < replies.size(); ++i) {
          const RedisReply& reply = replies[i].reply;
          if (replies[i].failed() || reply.type != RedisReply::Type::kString || reply.str.empty()) {
            continue;  // gone since the listing, or not a state
          }
          StateRow row;
          try {
            row = read_state_row(ids[i], parse_record(reply.str), wall_now);
          } catch (const std::exception& error) {
            // A record that cannot be read is kept as a row with its problem, so it shows on the
            // page instead of vanishing. The name stands in for the rule to give it a place in the
            // sorting.
            row.id = row.rule = ids[i];
            row.problem = error.what();
          }
          if (row.problem.empty() && row.state == "normal") continue;
          if (row.problem.empty()) {
            // Stays like this when no window can be found for the rule.
            row.phase = "?";
            // A silence takes precedence over the alert phase, and the second step passes such
            // rows by.
            if (const Silence* silence = silences->match(row.rule, row.host, row.object)) {
              row.phase = "silenced";
              row.silence = silence->id;
            }
          }
          rows.push_back(std::move(row));
        }
        // Thrown only after the replies of this page are processed, so the states read last are
        // not lost.
        if (more) throw Enough{};
      });
    } catch (const Enough&) {
    }
  } catch (const std::exception& error) {
    return out +
           fmt::format("<p class=\"bad\">The states cannot be read: {}</p>\n", html(error.what()));
  }
  // Each rule's alert window, read once, gives the phase.
  std::map<std::string, std::optional<double>> windows;
  for (StateRow& row : rows) {
    // These rows need no window, so their rules are not looked up on their account.
    if (!row.problem.empty() || row.phase == "silenced") continue;
    auto window = windows.find(row.rule);
    if (window == windows.end()) {
      // Stays empty when there is no check store, no record, no numeric window, or when the read
      // throws; the rest of the table is still shown.
      std::optional<double> secs;
      try {
        if (check_store_) {
          const auto record = check_store_->get(row.rule);
          if (record && record->is_object() && record->contains("alert_duration_secs") &&
              (*record)["alert_duration_secs"].is_number()) {
            secs = (*record)["alert_duration_secs"].get<double>();
          }
        }
      } catch (const std::exception&) {
      }
      // An empty result is remembered too: 200 rows of one rule cost one read, even when that read
      // failed.
      window = windows.emplace(row.rule, secs).first;
    }
    if (window->second) row.phase = alert_phase(row.state, row.held, *window->second);
  }
  // Sorted before the cut, so the rows kept are the first in this order and not those the store
  // happened to list first. The id comes last to settle ties.
  std::sort(rows.begin(), rows.end(), [](const StateRow& a, const StateRow& b) {
    return std::tie(a.rule, a.host, a.object, a.id) < std::tie(b.rule, b.host, b.object, b.id);
  });
  const bool cut = rows.size() > kObjectsShown;
  if (cut) rows.resize(kObjectsShown);
  if (rows.empty()) {
    // After a walk cut short, "None" would claim too much, so the text says how many states were
    // read.
    out += more ? fmt::format("<p>None among the first {} tracked states.</p>\n", read)
                : std::string("<p>None.</p>\n");
  } else {
    out +=
        "<table><tr><th>Rule</th><th>Host</th><th>Object</th><th>State</th><th>Phase</th>"
        "<th>Since</th><th>Text</th><th>Silence</th></tr>\n";
    for (const StateRow& row : rows) {
      if (!row.problem.empty()) {
        // The cell spans the eight columns of the heading and must change with them.
        out += fmt::format("<tr><td colspan=\"8\">{} cannot be read: {}</td></tr>\n", html(row.id),
                           html(row.problem));
        continue;
      }
      // Normal rows were dropped during the walk, so what is not critical is styled as a warning.
      out += fmt::format(
          "<tr><td>{}</td><td>{}</td><td>{}</td><td class=\"{}\">{}</td><td>{}</td><td>{}</td>"
          "<td>{}</td><td>{}</td></tr>\n",
          html(row.rule), html(row.host), html(row.object),
          row.state == "critical" ? "bad" : "warn", html(row.state), html(row.phase), ago(row.held),
          html(row.text), html(row.silence));
    }
    out += "</table>\n";
  }
  // Either limit calls for the note: more means the walk ended early, cut means that over 500 rows
  // were found.
  if (more || cut) {
    out += fmt::format(
        "<p class=\"warn\" id=\"more\">There are more: this page reads only the first {} "
        "tracked states and shows at most {} that are not normal. <a href=\"/metrics\">/metrics"
        "</a> counts every rule's objects by state (<code>kelpwarden_rule_objects</code>); "
        "<code>kelpctl states --state critical</code> lists them all.</p>\n",
        states_read_, kObjectsShown);
  }
  return out;
}

}  // namespace kelpwarden
