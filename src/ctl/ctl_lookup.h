#pragma once

#include <string>
#include <string_view>

#include "silence/silence.h"

namespace kelpwarden {

class RedisStore;

// Whether `name` is the family itself or a name in it ("family:...").
bool starts_with_family(std::string_view name, std::string_view family);

// "cpu" is the rule metricquery:cpu; the families themselves and full key names stay as given.
std::string rule_key_of_argument(const std::string& argument);

// The silences of the check store in force at `now`. Throws StoreError.
SilenceSet active_silences(RedisStore& check_store, double now);

}  // namespace kelpwarden
