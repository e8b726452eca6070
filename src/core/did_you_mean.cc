/*
 * Measures how far each known name is from the given one, keeps the nearest, and formats it as a
 * hint or returns an empty string.
 */
#include "core/did_you_mean.h"

#include <fmt/format.h>

#include <algorithm>

namespace kelpwarden {
namespace {

// Keeps one row of the edit-distance table: row[j] is the distance from the part of `a` read so
// far to the first j characters of `b`.
std::size_t edit_distance(const std::string& a, const std::string& b) {
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

}  // namespace

std::string did_you_mean(const std::string& name, const std::vector<std::string>& known) {
  const std::string* best = nullptr;
  // One more than the largest distance accepted; the strict comparison below also lets the first
  // of equally near names win.
  std::size_t best_distance = 3;
  for (const std::string& candidate : known) {
    const std::size_t distance = edit_distance(name, candidate);
    if (distance < best_distance) {
      best = &candidate;
      best_distance = distance;
    }
  }
  return best ? fmt::format(" (did you mean {}?)", *best) : std::string();
}

}  // namespace kelpwarden
