#pragma once

#include <string>
#include <vector>

namespace kelpwarden {

// " (did you mean X?)" for the known name closest to `name` within two edits, else nothing: the
// hint after an unknown key, field or command.
std::string did_you_mean(const std::string& name, const std::vector<std::string>& known);

}  // namespace kelpwarden
