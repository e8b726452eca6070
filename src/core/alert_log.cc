/*
 * Logs an alert while a thread-local pointer offers its fields to code running inside that logging
 * call.
 */
#include "core/alert_log.h"

namespace kelpwarden {
namespace {

thread_local const AlertLogFields* alert_being_logged = nullptr;

}  // namespace

void log_alert(const Logger& logger, const AlertLogFields& fields, std::string_view text) {
  alert_being_logged = &fields;
  try {
    logger->info("Alert:  {} {} {}", fields.host, fields.object, text);
  } catch (...) {
    // The pointer must not outlast the caller's fields.
    alert_being_logged = nullptr;
    throw;
  }
  alert_being_logged = nullptr;
}

const AlertLogFields* current_alert_log_fields() {
  return alert_being_logged;
}

}  // namespace kelpwarden
