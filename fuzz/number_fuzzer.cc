// Number reading: any text reads as a number or as nothing, and a number's own text form reads
// back as the same number.
#include <cmath>
#include <cstring>
#include <nlohmann/json.hpp>

#include "core/number_text.h"
#include "core/value_text.h"
#include "fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const std::optional<double> number = kelpwarden::parse_number_text(text);
  if (!number || std::isnan(*number)) return 0;
  const std::string shown = kelpwarden::value_text(nlohmann::json(*number));
  const std::optional<double> back = kelpwarden::parse_number_text(shown);
  if (!back || std::memcmp(&*back, &*number, sizeof(double)) != 0) {
    kelpwarden::fuzz::invariant_broken("a number's text does not read back");
  }
  return 0;
}
