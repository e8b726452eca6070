#pragma once

#include <string>
#include <string_view>

namespace kelpwarden {

// "<program> <version> (git <revision>)", as both programs print for --version; the revision is
// the one the build was configured from.
std::string version_text(std::string_view program);
// The version alone ("1.4.0") and the revision alone.
std::string_view version_number();
std::string_view build_revision();

}  // namespace kelpwarden
