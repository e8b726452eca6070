/*
 * Formats alert results and daemon figures as InfluxDB lines and passes them to a background
 * sender, keeping count of each against the metric queue's limit. run() drives it all: pairs taken
 * from the queue go through handle_taken and line_of to sender_, and the results of the writes
 * come back through take_outcomes, where a failure starts a back-off. A pair's place in the queue
 * stays taken after the pair has left it, so a path that discards pairs or lines has to release
 * their places. client_ and sender_ are made together and replaced together on a reload, after
 * write_out has emptied the old sender.
 */
#include "daemon/metrics_writer.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>

#include "core/number_text.h"
#include "daemon/daemon_config.h"

namespace kelpwarden {

MetricsSettings metrics_settings(const nlohmann::json& daemon_config, WallClock clock) {
  const auto section = daemon_config.find("metrics");
  if (section == daemon_config.end() || !section->is_object()) {
    throw std::runtime_error("the configuration has no section metrics");
  }
  // Also serves optional_text below, so an optional key that is present with the wrong type throws
  // like a required one.
  auto text = [&](const char* key) {
    const auto value = section->find(key);
    if (value == section->end() || !value->is_string()) {
      throw std::runtime_error(std::string("the section metrics has no text key ") + key);
    }
    return value->get<std::string>();
  };
  InfluxdbOptions options;
  options.hostname = text("host");
  options.dbname = text("dbname");
  options.uri = text("write_uri");
  const auto port = section->find("port");
  std::optional<double> number;
  // An integer and numeric text both end up as a double, so that 8086 and "8086" pass through the
  // same checks; a JSON 8086.0 is a float and is refused.
  if (port != section->end() && port->is_number_integer()) number = port->get<double>();
  if (port != section->end() && port->is_string())
    number = parse_number_text(port->get<std::string>());
  // This must come before the checks below, whose messages dump the value and would dereference
  // the end iterator.
  if (port == section->end()) throw std::runtime_error("The section metrics has no key port");
  if (!number || std::floor(*number) != *number) {
    throw std::runtime_error(fmt::format(
        "The key port of the section metrics must be an integer from 1 to 65535, not {}",
        port->dump()));
  }
  // The range is checked while the value is still a double, because casting one that does not fit
  // an int is undefined behaviour.
  if (*number < 1 || *number > 65535) {
    throw std::runtime_error(fmt::format(
        "The key port of the section metrics must be an integer from 1 to 65535, not {} (out of "
        "range)",
        port->dump()));
  }
  options.port = static_cast<int>(*number);
  auto optional_text = [&](const char* key) -> std::optional<std::string> {
    if (section->find(key) == section->end()) return std::nullopt;
    return text(key);
  };
  options.username = optional_text("username");
  options.password = optional_text("password");
  // The file wins over a password given directly when both keys are present.
  if (const auto file = optional_text("password_file")) {
    options.password = read_secret_file(*file, "metrics");
  }
  if (const auto ssl = section->find("ssl"); ssl != section->end()) {
    if (!ssl->is_boolean())
      throw std::runtime_error("the key ssl of the section metrics must be true or false");
    options.ssl = ssl->get<bool>();
  }
  options.ssl_ca_file = optional_text("ssl_ca_file");
  // Seconds may be fractional and are rounded to whole milliseconds: 0.1 becomes 100 and 2.5
  // becomes 2500.
  if (const nlohmann::json* timeout = optional_key(*section, "timeout_secs")) {
    options.timeout = std::chrono::milliseconds(
        std::llround(number_in_range(*timeout, "metrics", "timeout_secs", 0.1, 300) * 1000));
  }
  options.clock = std::move(clock);
  MetricsSettings settings;
  settings.client = std::move(options);
  if (const nlohmann::json* limit = optional_key(*section, "queue_limit")) {
    settings.queue_limit = static_cast<std::size_t>(
        integer_in_range(*limit, "metrics", "queue_limit", 100, 10'000'000));
  }
  // Copied after queue_limit has been read, so that the client gets the configured limit and not
  // the default.
  settings.client.max_queued = settings.queue_limit;
  if (const nlohmann::json* drain = optional_key(*section, "drain_secs")) {
    settings.drain_time = std::chrono::milliseconds(
        std::llround(number_in_range(*drain, "metrics", "drain_secs", 0, 3600) * 1000));
  }
  return settings;
}

InfluxdbOptions metrics_options(const nlohmann::json& daemon_config, WallClock clock) {
  return metrics_settings(daemon_config, std::move(clock)).client;
}

namespace {

// Pairs taken from the queue at once: one lock and one wake-up for many rows.
constexpr std::size_t kTakeAtOnce = 1000;
// Lines wait at most about this long before they are sent, however busy the queue is.
constexpr std::chrono::milliseconds kFlushEvery{1000};
// Once the daemon stops, the queue is looked at often, so that the end comes soon after the last
// measurement.
constexpr std::chrono::milliseconds kDrainPoll{100};

// The metrics thread's own client only formats lines; the sender's clients write them.
class NoHttp final : public HttpClient {
 public:
  HttpResponse send(const HttpRequest&) override {
    throw HttpTransportError("this client does not send");
  }
};

// The cycle length only spaces out the reports of dropped measurements here, so unreadable tuning
// settings fall back to the default and do not stop the metrics.
double cycle_secs_of(const nlohmann::json& daemon_config) {
  try {
    return tuning_settings(daemon_config).cycle_secs;
  } catch (const std::exception&) {
    return CHECK_INTERVAL_DEFAULT;
  }
}

}  // namespace

// metrics_retry_ is set by calling clock_, since the parameter has been moved from by then; clock_
// must therefore stay declared before it in the class.
MetricsWriter::MetricsWriter(Config& config, std::unique_ptr<HttpClient> http, WallClock clock)
    : config_(config),
      clock_(std::move(clock)),
      metrics_retry_(clock_()),
      cycle_secs_(cycle_secs_of(config.daemon_config)),
      settings_generation_(config.settings.generation()),
      section_(config.daemon_config.value("metrics", nlohmann::json())) {
  if (!config.daemon_config.contains("metrics")) {
    // Running without InfluxDB is a choice, said once at start-up with the configuration's other
    // findings.
    configured_ = false;
    return;
  }
  make_client(config.daemon_config, std::move(http));
}

MetricsWriter::~MetricsWriter() = default;

// On bad settings client_ and sender_ stay null, which the other methods test for, while
// configured_ stays true so that the dropped pairs are still counted.
void MetricsWriter::make_client(const nlohmann::json& daemon_config,
                                std::unique_ptr<HttpClient> http) {
  try {
    settings_ = metrics_settings(daemon_config, clock_);
  } catch (const std::exception& error) {
    config_.logger->error("Metrics are not written: {}", error.what());
    return;
  }
  config_.metric_queue.set_limit(settings_.queue_limit);
  client_ = std::make_unique<InfluxdbClient>(settings_.client, std::make_unique<NoHttp>());
  // A transport handed in is a single object, so it gets a single writer.
  const std::size_t writers = http ? 1 : METRICS_WRITERS;
  // The shared_ptr keeps the factory below copyable, which a captured unique_ptr would not, and
  // lets it move the transport out when called.
  auto given = std::make_shared<std::unique_ptr<HttpClient>>(std::move(http));
  sender_ = std::make_unique<MeasurementSender>(
      [options = settings_.client, given] {
        // The first call takes the transport that was handed in and leaves null behind; a call
        // that finds null makes a client of its own.
        std::unique_ptr<HttpClient> transport = *given ? std::move(*given) : make_http_client();
        return std::make_unique<InfluxdbClient>(options, std::move(transport));
      },
      writers, METRICS_BATCH_LINES, config_.metric_queue);
}

std::size_t MetricsWriter::held() const {
  return sender_ ? sender_->waiting() + sender_->in_flight() : 0;
}

void MetricsWriter::adopt_reload() {
  const unsigned long generation = config_.settings.generation();
  // Runs on each pass of the loop, so the JSON is looked at only when this number has changed. A
  // change after this read is noticed on the next pass.
  if (generation == settings_generation_) return;
  settings_generation_ = generation;
  // Holding the pointer keeps this configuration alive to the end of the method, even if another
  // reload replaces it meanwhile.
  const std::shared_ptr<const nlohmann::json> reloaded = config_.settings.current();
  // Taken before the sections are compared, so a new cycle length counts even when the metrics
  // section is the same.
  cycle_secs_ = cycle_secs_of(*reloaded);
  const nlohmann::json section = reloaded->value("metrics", nlohmann::json());
  // An unchanged section leaves the clients, the held lines and a running back-off as they are.
  if (section == section_) return;
  section_ = section;
  if (sender_) {
    std::string why;
    // One write timeout and a second to spare: with a timeout of 5 s, run() stands still here for
    // about 6 s before the lines still held are given up.
    const auto deadline =
        std::chrono::steady_clock::now() + settings_.client.timeout + std::chrono::seconds(1);
    if (const std::size_t left = write_out(deadline, why); left > 0) {
      config_.logger->warn("{} measurements held for the old metrics settings were not written: {}",
                           left, why);
    }
  }
  sender_.reset();
  client_.reset();
  // A back-off earned by the old server does not carry over to the new settings.
  metrics_enabled_ = true;
  configured_ = !section.is_null();
  if (!configured_) {
    config_.logger->info(
        "Measurements are no longer written: the configuration has no section "
        "metrics any more");
    return;
  }
  make_client(*reloaded, nullptr);
  // Still null when the new section is unusable; make_client has then logged the reason.
  if (client_) {
    config_.logger->info("Measurements now go to {}:{}", settings_.client.hostname,
                         settings_.client.port);
  }
}

void MetricsWriter::run() {
  using Steady = std::chrono::steady_clock;
  using std::chrono::milliseconds;
  std::optional<Steady::time_point> exit_seen;
  Steady::time_point idle_since = Steady::now();  // when the queue was last found with pairs
  bool lines_wait = false;                        // lines were made since the last flush
  Steady::time_point flush_due;                   // when they are flushed at the latest
  // Negative once the moment has passed; the wait is raised to zero before it reaches take_held.
  const auto until = [](Steady::time_point when) {
    return std::chrono::duration_cast<milliseconds>(when - Steady::now());
  };
  while (true) {
    // Short waits, so that the exit flag and the end of a back-off are seen within a second.
    milliseconds wait =
        exit_seen ? kDrainPoll : std::min(kFlushEvery, until(idle_since + QUEUE_WAIT));
    // Lines made 700 ms ago shorten the wait to the 300 ms they have left. During the drain the
    // poll is short enough already.
    if (lines_wait && !exit_seen) wait = std::min(wait, until(flush_due));
    std::vector<AlertPair> pairs =
        config_.metric_queue.take_held(kTakeAtOnce, std::max(wait, milliseconds(0)));
    while (auto figures = config_.figures_queue.take(milliseconds(0))) handle_figures(*figures);
    // Noted once, since both the drain time and the grace for the producers count from the first
    // sight of the flag.
    if (!exit_seen && config_.exit_requested()) exit_seen = Steady::now();
    // No reload is taken once the daemon is stopping, so the sender and the drain time stay the
    // same to the end.
    if (!exit_seen) adopt_reload();
    // Read after a reload may have reset it and before the steps that can end a back-off, so that
    // the comparison further down sees just that change.
    const bool was_enabled = metrics_enabled_;
    if (!pairs.empty()) {
      handle_taken(pairs);
      idle_since = Steady::now();
      // The due time is set by the first lines after a flush and not moved by later ones;
      // otherwise steady traffic would put the flush off for ever.
      if (!lines_wait && sender_) {
        lines_wait = true;
        flush_due = idle_since + kFlushEvery;
      }
    } else if (!exit_seen && Steady::now() >= idle_since + QUEUE_WAIT) {
      // The queue stayed empty for one whole wait.
      flush_step();
      // Starting the idle time anew limits flush_step to once per QUEUE_WAIT while the queue stays
      // empty.
      idle_since = Steady::now();
      lines_wait = false;
    } else {
      housekeeping();
    }
    // A queue that is never idle (short cycles, many rows) must not keep flushing off for good.
    if (!pairs.empty() && clock_() >= next_housekeeping_) housekeeping();
    if (!was_enabled && metrics_enabled_) {
      // What waited through the back-off goes out a second from now.
      lines_wait = true;
      flush_due = Steady::now() + kFlushEvery;
    }
    if (lines_wait && Steady::now() >= flush_due) {
      // During a back-off nothing is flushed and the lines stay with the sender; the end of the
      // back-off sets a new due time.
      if (sender_ && metrics_enabled_) sender_->flush();
      lines_wait = false;
    }
    // The end is considered only after the exit flag and a take that brought nothing.
    if (!exit_seen || !pairs.empty()) continue;
    const Steady::time_point deadline = *exit_seen + settings_.drain_time;
    // The producers are asked first: once they are done, an empty queue stays empty. Asked the
    // other way round, a pair pushed between the two checks would be missed.
    const bool drained = config_.producers_done() && config_.metric_queue.size() == 0;
    // The second test ends the wait for producers that do not finish. With drain_secs 0 the
    // deadline is the moment the flag was seen, so the first empty take ends the loop.
    if (drained || Steady::now() - *exit_seen > QUEUE_WAIT || Steady::now() >= deadline) {
      last_flush(deadline);
      return;
    }
  }
}

// Needs sender_, which both callers make sure of. It starts no back-off, because neither caller
// uses this sender again.
std::size_t MetricsWriter::write_out(std::chrono::steady_clock::time_point deadline,
                                     std::string& why) {
  // Results of earlier writes are reported first, which keeps them out of the reasons gathered
  // below.
  take_outcomes();
  if (sender_->waiting() + sender_->in_flight() == 0) return 0;
  sender_->flush();
  const bool in_time = sender_->wait_settled(deadline);
  if (!in_time) {
    sender_->abandon();
    // Abandoned requests hand their lines back only as they end, so this second wait, without a
    // deadline, must come before drop_waiting or those lines would be missed.
    sender_->wait_settled();
  }
  for (const SendOutcome& outcome : sender_->take_outcomes()) {
    if (outcome.kind == SendOutcome::Kind::refused) {
      config_.logger->error("{}", outcome.message);
      config_.logger->error("Dropped {} measurements that InfluxDB refused", outcome.lines);
    } else if (outcome.kind == SendOutcome::Kind::failed && why.empty()) {
      why = outcome.message;
    }
  }
  // Lines of requests abandoned at the deadline are back among the waiting ones by now.
  const std::size_t left = sender_->drop_waiting();
  if (left > 0 && !in_time) {
    why = fmt::format("InfluxDB did not take them within {} s",
                      settings_.drain_time.count() / 1000.0);
  }
  config_.metric_queue.counters.dropped_unsent += static_cast<long long>(left);
  // On a reload the queue lives on, and without this the lost lines would use up its limit for
  // good.
  config_.metric_queue.release(left);
  return left;
}

void MetricsWriter::last_flush(std::chrono::steady_clock::time_point deadline) {
  // Results still queued when the drain time ran out were never taken.
  std::size_t untaken = 0;
  while (true) {
    std::vector<AlertPair> rest =
        config_.metric_queue.take_held(kTakeAtOnce, std::chrono::milliseconds(0));
    if (rest.empty()) break;
    untaken += rest.size();
    // These pairs will not become lines, so their places are given back at once.
    config_.metric_queue.release(rest.size());
  }
  // Reports without regard to the spacing of one cycle, as there is no later chance.
  report_drops(true);
  if (!client_) return;
  config_.metric_queue.counters.dropped_unsent += static_cast<long long>(untaken);
  // May find a failed write and turn metrics_enabled_ off, which decides the branch below.
  take_outcomes();
  const std::size_t held_now = held();
  if (held_now + untaken == 0) return;
  // No last attempt is made during a back-off: with 40 lines held and 10 pairs untaken, 50 are
  // reported as lost.
  if (!metrics_enabled_) {
    sender_->abandon();  // a write of another thread that has not failed yet
    sender_->wait_settled();
    const std::size_t left = sender_->drop_waiting();
    config_.metric_queue.counters.dropped_unsent += static_cast<long long>(left);
    config_.metric_queue.release(left);
    config_.logger->error("{} measurements were not written: InfluxDB was unreachable",
                          left + untaken);
    return;
  }
  std::string why;
  const std::size_t left = write_out(deadline, why);
  if (left + untaken == 0) return;
  // With no failed or late write to quote, the loss is put down to the pairs never taken.
  if (why.empty()) why = "the drain time was over before they were taken from the queue";
  config_.logger->error("The last flush of metrics at shutdown left {} measurements unwritten: {}",
                        left + untaken, why);
}

void MetricsWriter::housekeeping() {
  // Set even without a client, so that a busy queue brings the loop here about once a second and
  // not on each pass.
  next_housekeeping_ = clock_() + 1;
  if (!client_) return;
  take_outcomes();
  // Outcomes were taken just before, so a failure found there has already moved metrics_retry_
  // ahead and writing stays off.
  if (!metrics_enabled_ && clock_() > metrics_retry_) {
    metrics_enabled_ = true;
    sender_->resume();
  }
  report_drops();
}

void MetricsWriter::report_drops(bool now) {
  const long long full = config_.metric_queue.counters.dropped_full.load();
  // The counter is a running total, so only the growth is reported: 250 after 200 were logged
  // gives 50. Between reports the drops add up for the next one.
  if (full == reported_full_ || (!now && clock_() < next_drop_report_)) return;
  config_.logger->error("Dropped {} new measurements: the metrics queue is full (queue_limit {})",
                        full - reported_full_, config_.metric_queue.limit());
  reported_full_ = full;
  next_drop_report_ = clock_() + cycle_secs_;
}

// Does nothing without a sender. housekeeping, flush_step and last_flush call it before they look
// at metrics_enabled_, so that they act on the latest result.
void MetricsWriter::take_outcomes() {
  if (!sender_ || !sender_->has_outcomes()) return;
  for (const SendOutcome& outcome : sender_->take_outcomes()) {
    switch (outcome.kind) {
      case SendOutcome::Kind::failed:
        // Several writes in flight may fail together: one report, one back-off.
        if (metrics_enabled_) flush_failed(outcome.message);
        break;
      case SendOutcome::Kind::refused:
        // The server answered and refused the batch, which is gone now: no reason to stop.
        config_.logger->error("{}", outcome.message);
        config_.logger->error("Dropped {} measurements that InfluxDB refused", outcome.lines);
        break;
      case SendOutcome::Kind::plain_now:
        config_.logger->info(
            "InfluxDB did not take a gzip-compressed write: writing uncompressed from now on");
        break;
    }
  }
}

std::optional<std::string> MetricsWriter::line_of(const AlertPair& pair) const {
  const auto& [item, result] = pair;
  // Host and object are added only when set, because the line protocol has no empty tag values.
  NamedValues tags{{"rule", item.name}};
  if (!result.alert_hostname.empty()) tags.emplace_back("host", result.alert_hostname);
  if (!result.alert_object.empty()) tags.emplace_back("object", result.alert_object);
  NamedValues fields{{"rc", result.rc}};
  if (result.measure) fields.emplace_back("measure", *result.measure);
  // A threshold that is not a number is left out: InfluxDB refuses a field whose type differs from
  // the one it has stored.
  if (result.warning.is_number()) fields.emplace_back("warning", result.warning);
  if (result.critical.is_number()) fields.emplace_back("critical", result.critical);
  // Dashboards mark the rows whose packet went out on the value's graph.
  fields.emplace_back("alerted", result.alerted ? 1 : 0);
  // Seconds become whole microseconds: 1700000000.25 gives 1700000000250000, well within what a
  // double holds exactly.
  const auto timestamp = static_cast<std::int64_t>(std::floor(result.evaluated_at * 1e6));
  return client_->measurement_line("kelpwarden", fields, tags, timestamp);
}

void MetricsWriter::handle(const AlertPair& pair) {
  // Counted here and not in handle_taken, which would release a place that this pair has not taken
  // yet.
  if (!client_) {
    if (configured_) ++dropped_;
    return;
  }
  // A queue that is never idle (short cycles, many rows) must not keep flushing off for good.
  if (clock_() >= next_housekeeping_) housekeeping();
  // Pairs from take_held have their place already, while this one must get it first; when the
  // queue is at its limit the pair is dropped.
  if (!config_.metric_queue.hold_one()) return;
  std::vector<AlertPair> one;
  one.push_back(pair);
  handle_taken(one);
}

void MetricsWriter::handle_taken(std::vector<AlertPair>& pairs) {
  if (!client_) {
    config_.metric_queue.release(pairs.size());
    if (configured_) dropped_ += static_cast<long long>(pairs.size());
    return;
  }
  take_outcomes();
  std::vector<std::string> lines;
  lines.reserve(pairs.size());
  for (const AlertPair& pair : pairs) {
    if (auto line = line_of(pair)) lines.push_back(std::move(*line));
  }
  // Must come before the move below empties lines. Of 5 pairs that gave 4 lines one place is
  // released, and the other 4 stay taken while the sender has the lines.
  config_.metric_queue.release(pairs.size() - lines.size());
  sender_->add(std::move(lines));
}

void MetricsWriter::handle_figures(const DaemonFigures& figures) {
  if (!client_) return;
  const NamedValues tags{{"host", figures.host}};
  const NamedValues fields{{"rules_queued", figures.rules_queued},
                           {"rules_running", figures.rules_running},
                           {"rules_not_enabled", figures.rules_not_enabled},
                           {"rules_unreadable", figures.rules_unreadable},
                           {"rules_elsewhere", figures.rules_elsewhere},
                           {"instances", figures.instances},
                           {"cycle_work_secs", figures.cycle_work_secs},
                           {"queries_run", figures.queries},
                           {"queries_failed", figures.queries_failed},
                           {"query_secs_avg", figures.query_secs_avg},
                           {"query_secs_max", figures.query_secs_max},
                           {"rows", figures.rows},
                           {"rows_skipped", figures.rows_skipped},
                           {"alerts_queued", figures.alerts_queued},
                           {"alerts_sent", figures.alerts_sent},
                           {"alert_send_failures", figures.alert_send_failures},
                           {"alerts_dropped", figures.alerts_dropped},
                           {"alerts_held", figures.alerts_held},
                           {"alerts_silenced", figures.alerts_silenced},
                           {"silences_active", figures.silences_active},
                           {"work_queue", figures.work_queue},
                           {"alert_queue", figures.alert_queue},
                           {"metric_queue", figures.metric_queue}};
  NamedValues all_fields = fields;
  // A daemon without outputs writes no such fields, rather than a row of zeros.
  if (figures.outputs.outputs > 0) {
    all_fields.insert(all_fields.end(), {{"output_alerts_sent", figures.outputs.sent},
                                         {"output_send_failures", figures.outputs.send_failures},
                                         {"output_alerts_dropped", figures.outputs.dropped},
                                         {"output_alerts_held", figures.outputs.held}});
  }
  // The place in the queue is asked for only once there is a line, so none is taken for figures
  // that give nothing to write.
  std::optional<std::string> line = client_->measurement_line(
      "kelpwarden_daemon", all_fields, figures.host.empty() ? NamedValues{} : tags,
      static_cast<std::int64_t>(std::floor(figures.at * 1e6)));
  // Written with the next flush, like the rows' measurements, and bounded with them.
  if (!line || !config_.metric_queue.hold_one()) return;
  std::vector<std::string> lines;
  lines.push_back(std::move(*line));
  sender_->add(std::move(lines));
}

void MetricsWriter::flush_step() {
  if (!client_) {
    // Reports the pairs counted since the last idle wait and starts again from zero, so each is
    // logged once.
    if (dropped_ > 0)
      config_.logger->error("Dropped {} measurements: metrics are not written", dropped_);
    dropped_ = 0;
    return;
  }
  take_outcomes();
  if (metrics_enabled_) {
    config_.logger->debug("Flushing Metrics");
    sender_->flush();
    // Waiting for the answers lets a failure start its back-off here, before further lines are
    // made and flushed.
    sender_->wait_settled();
    take_outcomes();
    // Outcomes and drops are dealt with in this step, so the next housekeeping can wait a second.
    next_housekeeping_ = clock_() + 1;
    report_drops();
  } else {
    housekeeping();
  }
}

// The back-off counts from when the failure is noticed, not from when the write began. New lines
// still go to the sender meanwhile, up to the queue's limit.
void MetricsWriter::flush_failed(const std::string& message) {
  config_.logger->error("{}", message);
  metrics_enabled_ = false;
  metrics_retry_ = clock_() + METRICS_BACKOFF_SECS;
  config_.logger->error("Metrics submission has been disabled for {} seconds",
                        static_cast<int>(METRICS_BACKOFF_SECS));
}

}  // namespace kelpwarden
