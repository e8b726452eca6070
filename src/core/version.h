#pragma once

#include <string>
#include <string_view>

namespace kelpwarden {

// "<program> <version> (git <revision>)", as both programs print for --version; the revision is
// the one the build was configured from.
std::string version_text(std::string_view program);

}  // namespace kelpwarden
