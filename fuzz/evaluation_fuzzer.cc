// Rule and override records through the row evaluation, with the in-memory state store: any rule,
// override and query result. Failures are exceptions the worker logs; nothing may crash.
#include <nlohmann/json.hpp>

#include <stdexcept>

#include "core/json_text.h"
#include "fuzz_input.h"
#include "rules/row_evaluation.h"
#include "state/state_tracker.h"

using nlohmann::json;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const kelpwarden::fuzz::FuzzInput input(data, size);
  json rule, override_record, result;
  try {
    rule = kelpwarden::parse_record(input.part(0));
    override_record = kelpwarden::parse_record(input.part(1));
    result = kelpwarden::parse_record(input.part(2));
  } catch (const json::exception&) {
    return 0;
  } catch (const std::length_error&) {
    return 0;  // the store refuses such records before anyone reads them
  }
  try {
    if (!rule.is_object()) return 0;
    kelpwarden::check_rule_fields(rule);
    kelpwarden::prepare_query(rule);
  } catch (const std::exception&) {
    return 0;  // the worker drops such a rule before any row
  }
  double now = 1'700'000'000;
  kelpwarden::StateTracker tracker([&now] { return now; });
  try {
    const kelpwarden::ResultColumns columns = kelpwarden::find_result_columns(result, rule);
    const auto rows = result.find("Rows");
    if (rows == result.end() || !rows->is_array()) return 0;
    for (const json& row : *rows) {
      try {
        kelpwarden::RowDatum datum = kelpwarden::read_row(row, columns, rule);
        const json& direction = rule.at("alert_threshold");
        kelpwarden::apply_override_record(direction, override_record, datum);
        const int rc = kelpwarden::classify(direction, datum.measure, datum.warning.get<double>(),
                                            datum.critical.get<double>());
        if (rc < 0 || rc > 2) kelpwarden::fuzz::invariant_broken("return code out of range");
        const std::string text = kelpwarden::state_message(rule, rc, datum);
        const std::string objid = kelpwarden::object_id("metricquery:fuzz", datum);
        const std::string state(kelpwarden::state_name(rc));
        if (!tracker.exists(objid)) tracker.add(objid, state, json{{"rc_text", text}});
        tracker.update(objid, state, json{{"rc_text", text}});
        tracker.current_duration(objid);
        now += 60;
      } catch (const std::exception&) {
      }
    }
  } catch (const std::exception&) {
  }
  return 0;
}
