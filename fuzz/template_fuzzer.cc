// The template engine: any template against a record of every kind of value, and any format
// against each value. Filling is deterministic, fails only with TemplateError, and
// never yields more text than the width bound allows.
#include <nlohmann/json.hpp>

#include "fuzz_input.h"
#include "rules/template.h"

using kelpwarden::TemplateError;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const kelpwarden::fuzz::FuzzInput input(data, size);
  static const nlohmann::json record = {{"name", "CPU usage"},
                                        {"host", "web01"},
                                        {"obj", "3"},
                                        {"measure", 97.25},
                                        {"critical", 95.5},
                                        {"warning", 80},
                                        {"i", -7},
                                        {"big", 1e300},
                                        {"b", true},
                                        {"s", "t\xc3\xa9xt"},
                                        {"u", 18446744073709551615ULL}};
  std::string first, second;
  bool first_ok = true, second_ok = true;
  try {
    first = kelpwarden::fill_template(input.part(0), record);
  } catch (const TemplateError&) {
    first_ok = false;
  }
  try {
    second = kelpwarden::fill_template(input.part(0), record);
  } catch (const TemplateError&) {
    second_ok = false;
  }
  if (first_ok != second_ok || first != second)
    kelpwarden::fuzz::invariant_broken("not deterministic");
  if (first.size() > 16 * 1024 * 1024) kelpwarden::fuzz::invariant_broken("unbounded output");

  for (const auto& [key, value] : record.items()) {
    try {
      const std::string text = kelpwarden::format_value(value, input.part(1));
      if (text.size() > 16 * 1024 * 1024) kelpwarden::fuzz::invariant_broken("unbounded value");
    } catch (const TemplateError&) {
    }
  }
  return 0;
}
