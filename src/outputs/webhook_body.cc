/*
 * Renders one notice as the JSON text posted to a webhook and signs such a text with a shared
 * secret; the signature covers exact bytes, so it must be computed from the very string that is
 * sent.
 */
#include "outputs/webhook_body.h"

#include <nlohmann/json.hpp>

#include "core/sigv4.h"
#include "core/text_codec.h"
#include "outputs/alertmanager_alerts.h"

namespace kelpwarden {
namespace {

const char* state_text(int rc) {
  return rc == RC_NORMAL ? "normal" : rc == RC_WARNING ? "warning" : "critical";
}

}  // namespace

std::string webhook_body(const OutputNotice& notice, const std::string& instance) {
  const AlertResult& result = notice.result;
  // A result without a measure keeps its "value" key, set to null.
  nlohmann::json body{{"rule", notice.rule},
                      {"rule_name", notice.rule_name},
                      {"host", result.alert_hostname},
                      {"object", result.alert_object},
                      {"rc", result.rc},
                      {"state", state_text(result.rc)},
                      {"text", result.rc_text},
                      {"value", result.measure ? nlohmann::json(*result.measure) : nullptr},
                      {"warning", result.warning},
                      {"critical", result.critical},
                      {"since", rfc3339_millis(notice.since)},
                      {"time", rfc3339_millis(result.evaluated_at)},
                      {"reason", notice.reason},
                      {"instance", instance}};
  // Without the replace handler, dump() would throw on text that is not valid UTF-8.
  return body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string webhook_signature(const std::string& secret, const std::string& body) {
  // The digest is raw bytes that may include zeros, so its size is passed along to the hex step.
  const std::string digest = hmac_sha256(secret, body);
  return "sha256=" +
         hex_lower(reinterpret_cast<const unsigned char*>(digest.data()), digest.size());
}

}  // namespace kelpwarden
