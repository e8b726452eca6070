/*
 * Turns a rule argument into its full key and narrows the stored silences to those in force at a
 * given time.
 */
#include "ctl/ctl_lookup.h"

#include <string_view>
#include <vector>

#include "rules/state_listing.h"
#include "silence/silence_store.h"

namespace kelpwarden {

bool starts_with_family(std::string_view name, std::string_view family) {
  // The colon must follow directly: family "ab" matches "ab" and "ab:x" but not "abc:x".
  return name == family || (name.size() > family.size() &&
                            name.substr(0, family.size()) == family && name[family.size()] == ':');
}

std::string rule_key_of_argument(const std::string& argument) {
  if (starts_with_family(argument, kRuleFamily) || starts_with_family(argument, kOwnFamily)) {
    return argument;
  }
  // An argument without either family is taken as a bare rule name.
  return std::string(kRuleFamily) + ":" + argument;
}

SilenceSet active_silences(RedisStore& check_store, double now) {
  std::vector<Silence> active;
  for (Silence& silence : SilenceStore(check_store).all()) {
    if (silence.active_at(now)) active.push_back(std::move(silence));
  }
  return SilenceSet(std::move(active));
}

}  // namespace kelpwarden
