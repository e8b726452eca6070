#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "silence/recurrence.h"
#include "silence/silence_index.h"

namespace kelpwarden {

// A silence that cannot be read or made; what() says why.
class SilenceError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A maintenance silence: while it is active, packets of the objects it matches are held back (the
// objects are evaluated and tracked as usual). Matchers are shell globs; an absent one matches
// everything, and at least one is present. A rule glob matches the rule's key name or the part
// after "metricquery:" (`cpu` matches metricquery:cpu).
struct Silence {
  std::string id;
  std::optional<std::string> rule;
  std::optional<std::string> host;
  std::optional<std::string> object;
  double starts_at = 0;
  double ends_at = 0;  // of a recurring silence: the end of its recurrence, or kNoEnd
  double created_at = 0;
  std::string author;
  std::string comment;
  // A recurring silence is active only inside its windows, between starts_at and ends_at.
  std::optional<Recurrence> every;

  // 9999-12-31T23:59:59Z: a recurrence without an end.
  static constexpr double kNoEnd = 253'402'300'799;

  bool active_at(double now) const {
    if (!(starts_at <= now && now < ends_at)) return false;
    return !every || every->window_at(now).has_value();
  }
  // When the silence, active at `now`, stops holding packets back: its window's end for a
  // recurring one.
  double holds_until(double now) const;
  bool matches(std::string_view rule_key, std::string_view host_name,
               std::string_view object_name) const;
  // The matchers as "rule=cpu host=web*" for log lines and listings.
  std::string matcher_text() const;

  nlohmann::json to_json() const;
  // Throws SilenceError for a record that is not a silence.
  static Silence from_json(const nlohmann::json& record);
};

// The silences active at one moment, read once per cycle, with the index that matches rows
// against them (built here, once). Immutable once made; safe to share.
class SilenceSet {
 public:
  SilenceSet() = default;
  explicit SilenceSet(std::vector<Silence> active) : active_(std::move(active)), index_(active_) {}

  // The first active silence (in the order given) that matches, or nothing.
  const Silence* match(std::string_view rule_key, std::string_view host,
                       std::string_view object) const;
  const std::vector<Silence>& silences() const { return active_; }

 private:
  std::vector<Silence> active_;
  SilenceIndex index_;  // positions in active_
};

// "90m", "2h", "3d", "45s", "1h30m" as seconds; throws SilenceError.
double parse_duration(std::string_view text);
// ISO 8601 ("2026-12-16T18:00:00Z", "2026-12-16T18:00:00+01:00", "2026-12-16 18:00", a time
// without an offset being UTC) or Unix seconds; throws SilenceError.
double parse_time(std::string_view text);
// The time as ISO 8601 in UTC, to the second.
std::string iso_time(double seconds);

}  // namespace kelpwarden
