/*
 * Manages silences, which hold back alerts for the rules, hosts and objects they match, in the
 * check store. silence_command checks the action's name, opens the store once and passes it to the
 * function for that action. Adding and extending turn the options into absolute times in seconds
 * and check them before SilenceStore is asked to change anything. Listing also loads the tracked
 * objects from the state store, to show how many each silence covers. Misused options leave as
 * UsageError, while an id with nothing to change gives exit code 1.
 */
#include <fmt/format.h>
#include <unistd.h>

#include <pwd.h>
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <ostream>

#include "core/clock.h"
#include "core/did_you_mean.h"
#include "core/utf8.h"
#include "ctl/ctl_commands.h"
#include "ctl/ctl_config.h"
#include "ctl/terminal_output.h"
#include "daemon/daemon_config.h"
#include "rules/state_listing.h"
#include "silence/silence_store.h"
#include "state/state_rows.h"
#include "store/redis_store.h"
#include "store/store_errors.h"

namespace kelpwarden {
namespace {

// In seconds: 30 days are 2,592,000. The limit applies to how far the end lies from now, not to
// the length of the silence.
constexpr double kLongestSilence = 30 * 86'400;
// A comment says why in a line or two; it reaches log lines and the status page.
constexpr std::size_t kLongestComment = 1024;

// getlogin names the user of the terminal session, so under sudo it can still give the person
// rather than root. It may return null without a terminal, as in a cron job; then the effective
// user's account entry is tried, and $USER last because the caller can set it to anything.
std::string login_name() {
  if (const char* name = ::getlogin(); name != nullptr && *name != '\0') return name;
  if (const passwd* entry = ::getpwuid(::geteuid()); entry != nullptr) return entry->pw_name;
  if (const char* user = std::getenv("USER"); user != nullptr) return user;
  return "unknown";
}

double time_option(const std::string& name, const std::string& text) {
  try {
    return parse_time(text);
  } catch (const SilenceError& error) {
    throw UsageError(fmt::format("--{}: {}", name, error.what()));
  }
}

// Whether a rule glob matches any rule now in the check store; warns when none does (a typo
// that would silence nothing).
bool rule_matcher_finds_a_rule(const std::string& glob, RedisStore& checks, CtlStreams& io) {
  Silence probe;
  probe.rule = glob;
  std::vector<std::string> suffixes;
  for (const std::string& name : checks.keys(kRuleFamily)) {
    // Returns at the first match, so `suffixes` is complete only when nothing matched, which is
    // when did_you_mean needs it.
    if (probe.matches(name, "", "")) return true;
    // Drops the family and the one separator after it: for a family of 11 letters,
    // metricquery:test becomes test.
    suffixes.push_back(name.substr(std::string_view(kRuleFamily).size() + 1));
  }
  io.err << fmt::format(
      "kelpctl silence: warning: no rule in the check store matches --rule {}{}\n",
      escape_bytes(glob), did_you_mean(glob, suffixes));
  return false;
}

// Writes nothing until the options have passed every check. Only the new id goes to io.out, so a
// script can capture it; warnings go to io.err.
int add(const CtlArgs& args, CtlStreams& io, RedisStore& checks) {
  args.expect_positional(1, 1);
  Silence silence;
  silence.rule = args.option("rule");
  silence.host = args.option("host");
  silence.object = args.option("object");
  if (!silence.rule && !silence.host && !silence.object) {
    throw UsageError("give at least one of --rule, --host and --object");
  }
  const std::optional<std::string> comment = args.option("comment");
  if (!comment || comment->empty()) throw UsageError("--comment is required: say why");
  if (comment->size() > kLongestComment) {
    throw UsageError(fmt::format("--comment is {} bytes long, more than the {} allowed",
                                 comment->size(), kLongestComment));
  }
  const auto for_text = args.option("for");
  const auto until_text = args.option("until");
  // The clock is read once, so the creation time, the default start and the checks below all use
  // the same moment.
  const double now = wall_clock_seconds();
  silence.created_at = now;
  if (const auto every = args.option("every")) {
    // Windows that come back: --for is each window's length, --until ends the recurrence.
    if (!for_text) throw UsageError("--every needs --for DURATION, the length of each window");
    if (args.option("start")) throw UsageError("--start does not go with --every");
    try {
      silence.every =
          Recurrence::parse(*every, args.option("tz").value_or("UTC"), parse_duration(*for_text));
    } catch (const SilenceError& error) {
      throw UsageError(fmt::format("--every: {}", error.what()));
    }
    // For a recurrence this is when it comes into force, not the start of a window: until the
    // first window opens, the listing shows it as waiting.
    silence.starts_at = now;
    silence.ends_at = until_text ? time_option("until", *until_text) : Silence::kNoEnd;
    if (silence.ends_at <= now) throw UsageError("the recurrence ends in the past");
  } else if (args.option("tz")) {
    throw UsageError("--tz goes with --every");
  }
  if (!silence.every) {
    // Equal means both were given or neither was; one test refuses both cases.
    if (for_text.has_value() == until_text.has_value()) {
      throw UsageError("give the end as either --for DURATION or --until TIME");
    }
    silence.starts_at = args.option("start") ? time_option("start", *args.option("start")) : now;
    if (for_text) {
      try {
        // Counted from the start, not from now: a start in two hours with --for 1h ends three
        // hours from now.
        silence.ends_at = silence.starts_at + parse_duration(*for_text);
      } catch (const SilenceError& error) {
        throw UsageError(fmt::format("--for: {}", error.what()));
      }
    } else {
      silence.ends_at = time_option("until", *until_text);
    }
  }
  if (silence.ends_at <= silence.starts_at) throw UsageError("the silence ends before it starts");
  // A start in the past is allowed as long as the end is still ahead. One that began three hours
  // ago with --for 1h passes the check above and is refused here.
  if (silence.ends_at <= now) throw UsageError("the silence ends in the past");
  // A start in 29 days with --for 2d would end 31 days ahead and is refused. A recurrence is
  // exempt, as it may have no end at all.
  if (!silence.every && silence.ends_at > now + kLongestSilence) {
    throw UsageError(
        fmt::format("the silence ends {}: at most 30 days ahead", iso_time(silence.ends_at)));
  }
  silence.author = args.option("author").value_or(login_name());
  silence.comment = *comment;
  // The store is searched only if --rule was given. Without --strict a glob that matches nothing
  // is just a warning, so a silence can be set up before its rule exists.
  if (silence.rule && !rule_matcher_finds_a_rule(*silence.rule, checks, io)) {
    if (args.option("strict")) {
      io.err << "kelpctl silence: nothing written (--strict)\n";
      return 1;
    }
  }
  silence.id = SilenceStore::new_id();
  SilenceStore(checks).add(silence);
  io.out << silence.id << "\n";
  return 0;
}

// The end given as --for (from now) or --until, within the longest silence from now.
double new_end(const CtlArgs& args, double now) {
  const auto for_text = args.option("for");
  const auto until_text = args.option("until");
  if (for_text.has_value() == until_text.has_value()) {
    throw UsageError("give the end as either --for DURATION or --until TIME");
  }
  double end = 0;
  if (for_text) {
    try {
      // Counted from now, not from the current end: --for 2h asks for an end two hours from now
      // even if the silence had five left.
      end = now + parse_duration(*for_text);
    } catch (const SilenceError& error) {
      throw UsageError(fmt::format("--for: {}", error.what()));
    }
  } else {
    end = time_option("until", *until_text);
  }
  // The silence has not been loaded yet, so its start is unknown here; extend compares the two
  // afterwards.
  if (end <= now) throw UsageError("the silence would end in the past");
  if (end > now + kLongestSilence) {
    throw UsageError(fmt::format("the silence would end {}: at most 30 days ahead", iso_time(end)));
  }
  return end;
}

int extend(const CtlArgs& args, CtlStreams& io, RedisStore& checks) {
  args.expect_positional(2, 2);
  const std::string& id = args.positional[1];
  const double now = wall_clock_seconds();
  const double end = new_end(args, now);
  const std::optional<Silence> extended = SilenceStore(checks).extend(id, end, now);
  if (!extended) {
    io.err << fmt::format("kelpctl silence: no active or pending silence {}\n", escape_bytes(id));
    return 1;
  }
  // Happens to a pending silence: one that starts in three days, given --for 1h, ends before its
  // start. This only warns, and the command still returns 0.
  if (extended->ends_at <= extended->starts_at) {
    io.err << fmt::format("kelpctl silence: {} now ends before it starts ({})\n", id,
                          iso_time(extended->starts_at));
  }
  io.out << fmt::format("silence {} now ends {}\n", id, iso_time(extended->ends_at));
  return 0;
}

// The tracked objects that a silence would hold back now, counted over every state.
class ObjectCounter {
 public:
  // Loads every readable state into memory once, so that counting for many silences needs no
  // further reads. Any exception, from the settings or the store, is kept as text instead of
  // thrown: the listing then goes on without counts.
  ObjectCounter(const CtlArgs& args, const nlohmann::json& daemon_config) {
    try {
      RedisStore states(store_options(ctl_store_settings(args, daemon_config, "state_store")));
      const double now = wall_clock_seconds();
      for (const char* family : {"metricquery", "kelpwarden"}) {
        for (const std::string& id : states.keys(family)) {
          const std::optional<nlohmann::json> record = states.get(id);
          // A state can disappear between the listing of the keys and this read.
          if (!record) continue;
          StateRow row = read_state_row(id, *record, now);
          if (row.problem.empty()) rows_.push_back(std::move(row));
        }
      }
    } catch (const std::exception& error) {
      failure_ = error.what();
    }
  }

  std::optional<std::size_t> count(const Silence& silence) const {
    // Rows read before a failure are not counted, as the number would be too low. The empty result
    // keeps "unknown" apart from 0: the table shows "?" and the JSON leaves out `objects`.
    if (failure_) return std::nullopt;
    // No time is passed to the match, so a pending or ended silence also shows how many objects
    // its matchers cover now.
    return static_cast<std::size_t>(std::count_if(
        rows_.begin(), rows_.end(),
        [&](const StateRow& row) { return silence.matches(row.rule, row.host, row.object); }));
  }
  const std::optional<std::string>& failure() const { return failure_; }

 private:
  std::vector<StateRow> rows_;
  std::optional<std::string> failure_;
};

// The order of the tests matters: the end is compared before the start, so an inactive silence
// with start 500 and end 300 is "ended" at 400, not "pending".
std::string status_of(const Silence& silence, double now) {
  if (silence.active_at(now)) return "active";
  if (silence.ends_at <= now) return "ended";
  return silence.starts_at > now ? "pending" : "waiting";  // waiting: between its windows
}

std::string end_text(const Silence& silence) {
  return silence.ends_at >= Silence::kNoEnd ? std::string("never") : iso_time(silence.ends_at);
}

// " (every sat 22:00 Europe/Berlin for 4h, next: 2026-12-19T21:00:00Z)" of a recurring silence.
std::string recurrence_text(const Silence& silence, double now) {
  if (!silence.every || silence.ends_at <= now) return "";
  // The recurrence does not know the end of the silence, so a next window at or after that end is
  // shown as "none".
  const double next = silence.every->next_start(now);
  return fmt::format(" (every {} for {:g}h, next: {})", silence.every->text(),
                     silence.every->duration / 3600,
                     next < silence.ends_at ? iso_time(next) : std::string("none"));
}

int list(const CtlArgs& args, CtlStreams& io, RedisStore& checks,
         const nlohmann::json& daemon_config) {
  args.expect_positional(1, 1);
  const bool all = args.option("all").has_value();
  std::vector<std::string> unreadable;
  std::vector<Silence> silences = SilenceStore(checks).all(&unreadable);
  const double now = wall_clock_seconds();
  // A recurring silence is listed between its windows too: it is in force.
  std::erase_if(silences, [&](const Silence& silence) {
    // Without --all a one-off silence that has yet to start is left out, just like one that has
    // ended.
    return !all && !silence.active_at(now) && !(silence.every && silence.ends_at > now);
  });
  std::sort(silences.begin(), silences.end(), [](const Silence& a, const Silence& b) {
    // The id breaks ties, so silences with the same start keep the same order from run to run.
    return std::tie(a.starts_at, a.id) < std::tie(b.starts_at, b.id);
  });
  const ObjectCounter counter(args, daemon_config);
  if (args.option("json")) {
    nlohmann::json list = nlohmann::json::array();
    for (const Silence& silence : silences) {
      nlohmann::json entry = silence.to_json();
      entry["status"] = status_of(silence, now);
      entry["starts"] = iso_time(silence.starts_at);
      entry["ends"] = end_text(silence);
      if (silence.every && silence.ends_at > now) {
        const double next = silence.every->next_start(now);
        if (next < silence.ends_at) entry["next"] = iso_time(next);
      }
      if (const auto count = counter.count(silence)) entry["objects"] = *count;
      list.push_back(std::move(entry));
    }
    io.out << list.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
  } else {
    // The widths repeat those of the row format below and must change together with them. They are
    // minimums: a longer author is not cut but pushes the rest to the right.
    io.out << fmt::format("{:<12} {:<7} {:<20} {:<20} {:>7}  {:<10} {}\n", "ID", "STATUS", "START",
                          "END", "OBJECTS", "AUTHOR", "MATCHERS: COMMENT");
    for (const Silence& silence : silences) {
      const auto count = counter.count(silence);
      io.out << fmt::format("{:<12} {:<7} {:<20} {:<20} {:>7}  {:<10} {}: {}{}\n",
                            shown(silence.id), status_of(silence, now), iso_time(silence.starts_at),
                            end_text(silence), count ? std::to_string(*count) : "?",
                            shown(silence.author), shown(silence.matcher_text()),
                            shown(silence.comment), recurrence_text(silence, now));
    }
    io.out << fmt::format("{} silence{}\n", silences.size(), silences.size() == 1 ? "" : "s");
  }
  for (const std::string& why : unreadable) io.err << "cannot read the silence " << why << "\n";
  // Unreadable silences and a failed count go to io.err, which keeps the JSON on io.out parseable;
  // neither changes the exit code.
  if (counter.failure()) {
    io.err << "objects not counted: the state store cannot be read: " << *counter.failure() << "\n";
  }
  return 0;
}

int expire(const CtlArgs& args, CtlStreams& io, RedisStore& checks) {
  args.expect_positional(2, 2);
  const std::string& id = args.positional[1];
  if (!SilenceStore(checks).expire(id, wall_clock_seconds())) {
    io.err << fmt::format("kelpctl silence: no active or pending silence {}\n", id);
    return 1;
  }
  io.out << fmt::format("silence {} expired\n", id);
  return 0;
}

}  // namespace

// Adds, lists and ends maintenance silences in the check store.
int silence_command(const CtlArgs& args, CtlStreams& io) {
  if (args.positional.empty()) throw UsageError("say add, list, extend or expire");
  const std::string& action = args.positional[0];
  // Checked before the config is read, so a mistyped action is reported even if the config cannot
  // be used.
  if (action != "add" && action != "list" && action != "expire" && action != "extend") {
    throw UsageError(fmt::format("unknown action '{}': say add, list, extend or expire", action));
  }
  const nlohmann::json daemon_config = read_ctl_config(args);
  RedisStore checks(store_options(ctl_store_settings(args, daemon_config, "check_store")));
  if (action == "add") return add(args, io, checks);
  if (action == "list") return list(args, io, checks, daemon_config);
  if (action == "extend") return extend(args, io, checks);
  // Expire is what remains after the other branches: an action added to the check above needs its
  // own branch, or it would end silences.
  return expire(args, io, checks);
}

}  // namespace kelpwarden
