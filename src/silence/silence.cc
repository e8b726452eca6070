/*
 * Matches a silence against a rule, host and object, turns silences into JSON and back, and reads
 * durations and times written as text. Silence::matches tests one silence's own globs, whereas
 * SilenceSet::match asks its index for a position and returns the silence found there. Times are
 * Unix seconds held as doubles, so a fraction survives parse_time but not iso_time.
 */
#include "silence/silence.h"

#include <fmt/format.h>

#include <fnmatch.h>
#include <algorithm>

#include <cctype>
#include <charconv>
#include <cmath>
#include <ctime>

namespace kelpwarden {
namespace {

constexpr std::string_view kRuleFamily = "metricquery:";

// An absent glob matches everything. The view is copied into a string because fnmatch needs
// NUL-terminated text; with flags 0 a `*` also crosses slashes and leading dots.
bool glob_matches(const std::optional<std::string>& glob, std::string_view text) {
  if (!glob) return true;
  return ::fnmatch(glob->c_str(), std::string(text).c_str(), 0) == 0;
}

// A missing key and an explicit null both give nothing. A value of another type throws, so that a
// mistyped matcher cannot pass for an absent one, which would match everything.
std::optional<std::string> optional_text(const nlohmann::json& record, const char* key) {
  const auto value = record.find(key);
  if (value == record.end() || value->is_null()) return std::nullopt;
  if (!value->is_string()) throw SilenceError(fmt::format("the silence's '{}' is not text", key));
  return value->get<std::string>();
}

double number(const nlohmann::json& record, const char* key) {
  const auto value = record.find(key);
  if (value == record.end() || !value->is_number()) {
    throw SilenceError(fmt::format("the silence's '{}' is not a number", key));
  }
  return value->get<double>();
}

// Reads exactly `count` decimal digits, so a sign or a space is refused. The exceptions carry no
// message because parse_time catches them and throws its own in their place.
int digits(std::string_view text, std::size_t at, std::size_t count) {
  if (at + count > text.size()) throw SilenceError("");
  int value = 0;
  for (std::size_t i = at; i < at + count; ++i) {
    if (!std::isdigit(static_cast<unsigned char>(text[i]))) throw SilenceError("");
    value = value * 10 + (text[i] - '0');
  }
  return value;
}

}  // namespace

bool Silence::matches(std::string_view rule_key, std::string_view host_name,
                      std::string_view object_name) const {
  if (rule) {
    bool rule_matches = glob_matches(rule, rule_key);
    // The key is tried whole first, then without its family prefix: for metricquery:cpu the glob
    // `cpu` fails on the whole key and matches the rest, while `metricquery:*` succeeds at once.
    if (!rule_matches && rule_key.substr(0, kRuleFamily.size()) == kRuleFamily) {
      rule_matches = glob_matches(rule, rule_key.substr(kRuleFamily.size()));
    }
    if (!rule_matches) return false;
  }
  return glob_matches(host, host_name) && glob_matches(object, object_name);
}

std::string Silence::matcher_text() const {
  std::string text;
  for (const auto& [name, glob] :
       {std::pair{"rule", &rule}, std::pair{"host", &host}, std::pair{"object", &object}}) {
    if (!*glob) continue;
    if (!text.empty()) text += ' ';
    text += fmt::format("{}={}", name, **glob);
  }
  return text;
}

nlohmann::json Silence::to_json() const {
  nlohmann::json record{{"id", id},           {"starts_at", starts_at},
                        {"ends_at", ends_at}, {"created_at", created_at},
                        {"author", author},   {"comment", comment}};
  nlohmann::json matchers = nlohmann::json::object();
  if (rule) matchers["rule"] = *rule;
  if (host) matchers["host"] = *host;
  if (object) matchers["object"] = *object;
  record["matchers"] = std::move(matchers);
  if (every) record["recurrence"] = every->to_json();
  return record;
}

// A recurring silence holds until its window closes or the recurrence ends, whichever comes first:
// with a window ending at 5000 and ends_at 4000 the answer is 4000. Outside a window it returns
// `now`, so no time is left.
double Silence::holds_until(double now) const {
  if (!every) return ends_at;
  const auto window = every->window_at(now);
  return window ? std::min(window->second, ends_at) : now;
}

Silence Silence::from_json(const nlohmann::json& record) {
  if (!record.is_object()) throw SilenceError("the silence is not a JSON object");
  Silence silence;
  const std::optional<std::string> id = optional_text(record, "id");
  if (!id || id->empty()) throw SilenceError("the silence has no id");
  silence.id = *id;
  const auto matchers = record.find("matchers");
  if (matchers == record.end() || !matchers->is_object()) {
    throw SilenceError("the silence has no matchers");
  }
  silence.rule = optional_text(*matchers, "rule");
  silence.host = optional_text(*matchers, "host");
  silence.object = optional_text(*matchers, "object");
  if (!silence.rule && !silence.host && !silence.object) {
    throw SilenceError("the silence has no matchers");
  }
  silence.starts_at = number(record, "starts_at");
  silence.ends_at = number(record, "ends_at");
  silence.created_at = record.contains("created_at") ? number(record, "created_at") : 0;
  silence.author = optional_text(record, "author").value_or("");
  silence.comment = optional_text(record, "comment").value_or("");
  // A null is not taken as absent here, as it is for the text fields: whatever value is present
  // goes to Recurrence::from_json.
  if (const auto recurrence = record.find("recurrence"); recurrence != record.end()) {
    silence.every = Recurrence::from_json(*recurrence);
  }
  return silence;
}

// The pointer refers to an element of this set, so the caller must keep the set alive while using
// it.
const Silence* SilenceSet::match(std::string_view rule_key, std::string_view host,
                                 std::string_view object) const {
  const std::size_t at = index_.find(rule_key, host, object);
  return at == SilenceIndex::kNone ? nullptr : &active_[at];
}

double parse_duration(std::string_view text) {
  const std::string shown(text);
  if (text.empty()) throw SilenceError("a duration is empty");
  double total = 0;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = at;
    while (end < text.size() && std::isdigit(static_cast<unsigned char>(text[end]))) ++end;
    // A number needs at least one digit and a unit after it, so both `h` and a bare `90` are
    // refused.
    if (end == at || end == text.size()) {
      throw SilenceError(fmt::format(
          "'{}' is not a duration: write a number and a unit, like 90m, 2h or 3d", shown));
    }
    long long amount = 0;
    std::from_chars(text.data() + at, text.data() + end, amount);
    double unit = 0;
    switch (text[end]) {
      case 's':
        unit = 1;
        break;
      case 'm':
        unit = 60;
        break;
      case 'h':
        unit = 3600;
        break;
      case 'd':
        unit = 86400;
        break;
      case 'w':
        unit = 7 * 86400;
        break;
      default:
        throw SilenceError(fmt::format(
            "'{}' is not a duration: the units are s, m, h, d and w (like 90m, 2h or 3d)", shown));
    }
    // The parts add up in whatever order they come: 1h30m is 1 * 3600 + 30 * 60 = 5400.
    total += static_cast<double>(amount) * unit;
    at = end + 1;
  }
  if (!(total > 0)) throw SilenceError(fmt::format("the duration '{}' is not above 0", shown));
  return total;
}

double parse_time(std::string_view text) {
  const std::string shown(text);
  const auto bad = [&] {
    return SilenceError(fmt::format(
        "'{}' is not a time: write ISO 8601 (2026-12-16T18:00:00Z) or Unix seconds", shown));
  };
  if (text.empty()) throw bad();
  // Digits and points alone mean Unix seconds, so 20261216 is a count of seconds and not a date,
  // which needs its hyphens. A second point stops from_chars early and is refused.
  if (text.find_first_not_of("0123456789.") == std::string_view::npos) {
    double seconds = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), seconds);
    if (ec != std::errc() || end != text.data() + text.size()) throw bad();
    return seconds;
  }
  try {
    std::tm parts{};
    parts.tm_year = digits(text, 0, 4) - 1900;
    if (text.size() < 10 || text[4] != '-' || text[7] != '-') throw bad();
    parts.tm_mon = digits(text, 5, 2) - 1;
    parts.tm_mday = digits(text, 8, 2);
    std::size_t at = 10;
    // A date alone means midnight UTC, since the time fields of `parts` start at zero.
    if (at < text.size()) {
      if (text[at] != 'T' && text[at] != ' ') throw bad();
      parts.tm_hour = digits(text, at + 1, 2);
      if (at + 3 >= text.size() || text[at + 3] != ':') throw bad();
      parts.tm_min = digits(text, at + 4, 2);
      at += 6;
      if (at < text.size() && text[at] == ':') {
        parts.tm_sec = digits(text, at + 1, 2);
        at += 3;
      }
    }
    double fraction = 0;
    if (at < text.size() && text[at] == '.') {
      std::size_t end = at + 1;
      while (end < text.size() && std::isdigit(static_cast<unsigned char>(text[end]))) ++end;
      std::from_chars(text.data() + at, text.data() + end, fraction);
      at = end;
    }
    long offset = 0;
    if (at < text.size()) {
      if (text[at] == 'Z' && at + 1 == text.size()) {
        at += 1;
      } else if ((text[at] == '+' || text[at] == '-') && text.size() == at + 6 &&
                 text[at + 3] == ':') {
        // For +05:30 this is 330 minutes, an offset of 19800 seconds.
        const long minutes = digits(text, at + 1, 2) * 60L + digits(text, at + 4, 2);
        offset = (text[at] == '+' ? 1 : -1) * minutes * 60;
        at = text.size();
      } else {
        throw bad();
      }
    }
    // digits yields nothing negative, but a month of 00 has become -1 by the subtraction. A second
    // of 60 is let through, as in a leap second, and timegm carries it into the next minute.
    if (parts.tm_mon < 0 || parts.tm_mon > 11 || parts.tm_mday < 1 || parts.tm_mday > 31 ||
        parts.tm_hour > 23 || parts.tm_min > 59 || parts.tm_sec > 60) {
      throw bad();
    }
    // timegm reads the fields as UTC whatever the process's time zone. The offset is subtracted
    // because a zone with a positive one runs ahead of UTC: 18:00+01:00 is 17:00Z.
    return static_cast<double>(::timegm(&parts) - offset) + fraction;
  } catch (const SilenceError&) {
    throw bad();
  }
}

std::string iso_time(double seconds) {
  // Rounding down, not towards zero, matters before 1970: -0.5 becomes -1, which prints as
  // 1969-12-31T23:59:59Z.
  const std::time_t whole = static_cast<std::time_t>(std::floor(seconds));
  std::tm parts{};
  ::gmtime_r(&whole, &parts);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", parts.tm_year + 1900, parts.tm_mon + 1,
                     parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec);
}

}  // namespace kelpwarden
