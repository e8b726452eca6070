#include "ctl/event_text.h"

#include <cstdint>

#include <nlohmann/json.hpp>

#include "core/json_text.h"

namespace kelpwarden {

std::string event_json_line(const VelmoraEvent& event) {
  // The packet's field is unsigned; the event keeps its bits in a signed word.
  nlohmann::ordered_json line{{"timestamp", static_cast<std::uint64_t>(event.timestamp)},
                              {"flags", event.flags},
                              {"rc", event.rc},
                              {"hostname", event.hostname},
                              {"objectname", event.objectname},
                              {"datalen", event.datalen},
                              {"data", event.data}};
  return line.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace kelpwarden
