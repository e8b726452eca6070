/*
 * Gives a factory that checks the configuration for a timestream section with a non-empty text
 * region and then throws in any case, so a faulty configuration is reported ahead of the lack of a
 * client.
 */
#include "aws/timestream_client_factory.h"

#include <stdexcept>

namespace kelpwarden {

QueryClientFactory timestream_client_factory() {
  return [](const nlohmann::json& daemon_config) -> std::unique_ptr<QueryClient> {
    const auto section = daemon_config.find("timestream");
    if (section == daemon_config.end() || !section->is_object()) {
      throw std::runtime_error("the configuration has no section timestream");
    }
    const auto region = section->find("region");
    if (region == section->end() || !region->is_string() || region->get<std::string>().empty()) {
      throw std::runtime_error("the section timestream has no key region");
    }
    throw std::runtime_error("no Amazon Timestream query client is built into this kelpwarden");
  };
}

}  // namespace kelpwarden
