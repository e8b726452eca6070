/*
 * Files each silence under one place, an exact text or a glob's literal beginning, and looks a row
 * up only in the places its texts can reach. The constructor fills the lists in ascending
 * position, and find relies on that order: it passes the lowest match so far, `best`, from list to
 * list, which cuts later candidates off early. A place only nominates a silence; matches then
 * tests all its fields, so one filed by host still has its rule and object checked.
 */
#include "silence/silence_index.h"

#include <fnmatch.h>

#include <algorithm>
#include <map>
#include <optional>
#include <tuple>

#include "silence/silence.h"

namespace kelpwarden {
namespace {

constexpr std::string_view kRuleFamily = "metricquery:";

// fnmatch sees the text up to its first NUL byte; the index must see the same.
std::string_view up_to_nul(std::string_view text) {
  return text.substr(0, text.find('\0'));
}

// A backslash counts as a glob character because fnmatch takes it as an escape: `a\*b` matches the
// text a*b, so comparing the two as they stand would fail.
bool is_exact(const std::string& glob) {
  return glob.find_first_of(std::string_view("*?[\\\0", 5)) == std::string::npos;
}

// What every text a glob matches begins with (fnmatch without flags: no case folding, no special
// leading period or slash).
std::string_view literal_beginning(const std::string& glob) {
  return std::string_view(glob).substr(0, glob.find_first_of("*?[\\"));
}

bool glob_matches(const std::string& glob, const std::string& text) {
  return ::fnmatch(glob.c_str(), text.c_str(), 0) == 0;
}

}  // namespace

SilenceIndex::SilenceIndex(const std::vector<Silence>& silences) {
  matchers_.reserve(silences.size());
  // A silence's possible places: (field, exact or not, text).
  using Place = std::tuple<std::size_t, bool, std::string>;
  std::vector<std::vector<Place>> places(silences.size());
  std::map<Place, std::size_t> sizes;
  // This pass only counts how many silences could go to each place; the choice waits for a second
  // pass because it needs the full counts.
  for (std::size_t at = 0; at < silences.size(); ++at) {
    const Silence& silence = silences[at];
    Matchers& matchers = matchers_.emplace_back();
    const std::optional<std::string>* fields[kFields] = {&silence.rule, &silence.host,
                                                         &silence.object};
    for (std::size_t field = 0; field < kFields; ++field) {
      if (!*fields[field]) continue;
      const std::string& text = **fields[field];
      const bool exact = is_exact(text);
      matchers[field] = Matcher{exact ? Kind::exact : Kind::glob, text};
      const std::string_view beginning = exact ? std::string_view(text) : literal_beginning(text);
      // A glob such as `*db` has no literal beginning to be filed under.
      if (!exact && beginning.empty()) continue;
      Place place{field, exact, std::string(beginning)};
      ++sizes[place];
      places[at].push_back(std::move(place));
    }
  }
  // Each silence goes where the fewest others go, an exact place before a glob's on a tie.
  for (std::size_t at = 0; at < silences.size(); ++at) {
    const Place* chosen = nullptr;
    for (const Place& place : places[at]) {
      // If 500 silences name the rule `cpu` and one of them also names a host `web1` that no other
      // does, that one goes under web1 (1 against 500) and is tried only for rows of that host.
      if (!chosen || sizes[place] < sizes[*chosen] ||
          (sizes[place] == sizes[*chosen] && std::get<1>(place) && !std::get<1>(*chosen))) {
        chosen = &place;
      }
    }
    if (!chosen) {
      everywhere_.push_back(at);
      continue;
    }
    const auto& [field, exact, text] = *chosen;
    (exact ? exact_ : prefixed_)[field][text].push_back(at);
  }
  for (std::size_t field = 0; field < kFields; ++field) {
    for (const auto& [text, positions] : prefixed_[field]) {
      prefix_lengths_[field].push_back(text.size());
    }
    // Sorted so that try_prefixes can stop at the first length beyond the text, and without
    // duplicates so that no prefix is looked up twice: beginnings web, api and db give 2, 3.
    std::vector<std::size_t>& lengths = prefix_lengths_[field];
    std::sort(lengths.begin(), lengths.end());
    lengths.erase(std::unique(lengths.begin(), lengths.end()), lengths.end());
  }
}

bool SilenceIndex::matches(const Matchers& matchers, const Row& row) const {
  const Matcher& rule = matchers[kRule];
  if (rule.kind == Kind::exact) {
    // An exact `cpu` equals the suffix of metricquery:cpu. has_suffix keeps the empty suffix of a
    // key outside the family from being compared.
    if (row.rule != rule.text && !(row.has_suffix && row.suffix == rule.text)) return false;
  } else if (rule.kind == Kind::glob) {
    if (!glob_matches(rule.text, row.rule) &&
        !(row.has_suffix && glob_matches(rule.text, row.suffix))) {
      return false;
    }
  }
  // The rule's slot stays null because its test against two texts is done above; the loop must not
  // reach it.
  const std::string* texts[kFields] = {nullptr, &row.host, &row.object};
  for (const std::size_t field : {kHost, kObject}) {
    const Matcher& matcher = matchers[field];
    if (matcher.kind == Kind::exact && *texts[field] != matcher.text) return false;
    if (matcher.kind == Kind::glob && !glob_matches(matcher.text, *texts[field])) return false;
  }
  return true;
}

void SilenceIndex::try_positions(const std::vector<std::size_t>& positions, const Row& row,
                                 std::size_t& best) const {
  // Ascending: the first that matches is this list's answer.
  for (const std::size_t at : positions) {
    // A position at or past `best` cannot improve the answer, and those after it are higher still.
    if (at >= best) return;
    if (matches(matchers_[at], row)) {
      best = at;
      return;
    }
  }
}

void SilenceIndex::try_bucket(const Buckets& buckets, std::string_view text, const Row& row,
                              std::size_t& best) const {
  if (buckets.empty()) return;
  const auto found = buckets.find(text);
  if (found != buckets.end()) try_positions(found->second, row, best);
}

void SilenceIndex::try_prefixes(Field field, std::string_view text, const Row& row,
                                std::size_t& best) const {
  for (const std::size_t length : prefix_lengths_[field]) {
    // With lengths 3 and 8, the text web12 is looked up as web, and then the search stops.
    if (length > text.size()) return;
    try_bucket(prefixed_[field], text.substr(0, length), row, best);
  }
}

std::size_t SilenceIndex::find(std::string_view rule_key, std::string_view host,
                               std::string_view object) const {
  if (matchers_.empty()) return kNone;
  Row row;
  row.rule = up_to_nul(rule_key);
  row.has_suffix = row.rule.compare(0, kRuleFamily.size(), kRuleFamily) == 0;
  if (row.has_suffix) row.suffix = row.rule.substr(kRuleFamily.size());
  row.host = up_to_nul(host);
  row.object = up_to_nul(object);

  std::size_t best = kNone;
  // The order of these calls changes only the work done, not the answer, since each can only lower
  // `best`.
  try_positions(everywhere_, row, best);
  try_bucket(exact_[kRule], row.rule, row, best);
  if (row.has_suffix) try_bucket(exact_[kRule], row.suffix, row, best);
  try_bucket(exact_[kHost], row.host, row, best);
  try_bucket(exact_[kObject], row.object, row, best);
  try_prefixes(kRule, row.rule, row, best);
  if (row.has_suffix) try_prefixes(kRule, row.suffix, row, best);
  try_prefixes(kHost, row.host, row, best);
  try_prefixes(kObject, row.object, row, best);
  return best;
}

}  // namespace kelpwarden
