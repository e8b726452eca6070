/*
 * Hands out the version and git revision that the build supplies as macros, singly or in one line.
 */
#include "core/version.h"

#include <fmt/format.h>

namespace kelpwarden {

std::string version_text(std::string_view program) {
  return fmt::format("{} {} (git {})", program, KELPWARDEN_VERSION, KELPWARDEN_GIT_REVISION);
}

std::string_view version_number() {
  return KELPWARDEN_VERSION;
}
std::string_view build_revision() {
  return KELPWARDEN_GIT_REVISION;
}

}  // namespace kelpwarden
