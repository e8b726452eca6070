#include "rules/template.h"

#include <fmt/format.h>

#include <algorithm>

namespace kelpwarden {
namespace {

std::string field_value(std::string_view field, const nlohmann::json& record) {
  const std::size_t colon = field.find(':');
  const std::string_view name = field.substr(0, colon);
  const std::string_view spec = colon == std::string_view::npos ? "" : field.substr(colon + 1);
  if (name.empty() ||
      std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    throw TemplateError("Format string contains positional fields");
  }
  if (name.find_first_of("!.[") != std::string_view::npos) {
    throw TemplateError(
        fmt::format("unsupported field '{}': conversions, attribute and index "
                    "access are not supported",
                    name));
  }
  const auto found = record.find(std::string(name));
  if (found == record.end()) throw TemplateError(fmt::format("no field named '{}'", name));
  return format_value(*found, spec);
}

}  // namespace

std::string fill_template(std::string_view text, const nlohmann::json& record) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    const char c = text[pos];
    if (c == '}') {
      if (pos + 1 < text.size() && text[pos + 1] == '}') {
        out.push_back('}');
        pos += 2;
        continue;
      }
      throw TemplateError("Single '}' encountered in format string");
    }
    if (c != '{') {
      out.push_back(c);
      ++pos;
      continue;
    }
    if (pos + 1 < text.size() && text[pos + 1] == '{') {
      out.push_back('{');
      pos += 2;
      continue;
    }
    const std::size_t close = text.find('}', pos + 1);
    if (close == std::string_view::npos) throw TemplateError("expected '}' before end of string");
    const std::string_view field = text.substr(pos + 1, close - pos - 1);
    if (field.find('{') != std::string_view::npos) {
      throw TemplateError("unexpected '{' in a field (nested fields are not supported)");
    }
    out += field_value(field, record);
    pos = close + 1;
  }
  return out;
}

}  // namespace kelpwarden
