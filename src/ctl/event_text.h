#pragma once

#include <string>

#include "alerting/velmora_event.h"

namespace kelpwarden {

// One event as a line of compact JSON (timestamp, flags, rc, hostname, objectname, datalen, data);
// bytes that are not UTF-8 show as U+FFFD.
std::string event_json_line(const VelmoraEvent& event);

}  // namespace kelpwarden
