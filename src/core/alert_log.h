#pragma once

#include <string_view>

#include "core/logging.h"

namespace kelpwarden {

// What an "Alert:" line is about, for log formats that carry it as fields (the text line does
// not change).
struct AlertLogFields {
  std::string_view rule;  // the rule's key name
  std::string_view host;
  std::string_view object;
  int rc = 0;
  std::string_view reason;  // first sighting, inside the window, recovery, no data, ...
};

// Logs "Alert:  HOST OBJECT TEXT" at INFO, with the fields beside it for a JSON log.
void log_alert(const Logger& logger, const AlertLogFields& fields, std::string_view text);

// The fields of the alert being logged on this thread, or null: for the JSON line formatter.
const AlertLogFields* current_alert_log_fields();

}  // namespace kelpwarden
