// Rule and override records as the check store hands them over: any text, any depth, any size,
// through the readers, lint and the texts that errors and log lines make of them. Nothing may
// crash; a record that is read must come out printable.
#include <nlohmann/json.hpp>

#include <stdexcept>

#include "core/json_text.h"
#include "fuzz_input.h"
#include "rules/alert_policy.h"
#include "rules/row_evaluation.h"
#include "rules/rule.h"
#include "rules/rule_lint.h"

using nlohmann::json;

namespace {

bool read(const std::string& text, json& value) {
  try {
    value = kelpwarden::parse_record(text);
    return true;
  } catch (const json::exception&) {
  } catch (const std::length_error&) {
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const kelpwarden::fuzz::FuzzInput input(data, size);
  json rule;
  json override_record;
  const bool have_rule = read(input.part(0), rule);
  const bool have_override = read(input.part(1), override_record);
  if (have_rule) {
    kelpwarden::compact_json(rule);
    kelpwarden::value_for_message(rule);
    kelpwarden::lint_rule(rule);
    try {
      kelpwarden::AlertPolicy::of_rule(rule);
    } catch (const std::exception&) {
    }
    if (rule.is_object()) {
      try {
        kelpwarden::check_rule_fields(rule);
        kelpwarden::prepare_query(rule);
        kelpwarden::threshold_value(rule.at("warning"), "warning");
      } catch (const std::exception&) {
      }
    }
  }
  if (have_override) {
    kelpwarden::compact_json(override_record);
    kelpwarden::lint_override(override_record);
    for (const char* direction : {"above", "below"}) {
      kelpwarden::RowDatum datum;
      datum.host = "h";
      datum.obj = "o";
      try {
        kelpwarden::apply_override_record(json(direction), override_record, datum);
        kelpwarden::clear_levels(kelpwarden::AlertPolicy{}, json(direction), override_record);
      } catch (const std::exception&) {
      }
    }
  }
  return 0;
}
