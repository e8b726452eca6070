#include "rules/template.h"

#include <fmt/format.h>

#include <algorithm>

namespace kelpwarden {
namespace {

void print_field(std::string_view field, const FieldPrinter& print, std::string& out) {
  const std::size_t colon = field.find(':');
  const std::string_view name = field.substr(0, colon);
  const std::string_view spec = colon == std::string_view::npos ? "" : field.substr(colon + 1);
  if (name.empty() ||
      std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    throw TemplateError("Format string contains positional fields");
  }
  if (std::any_of(name.begin(), name.end(),
                  [](char c) { return c == '!' || c == '.' || c == '['; })) {
    throw TemplateError(
        fmt::format("unsupported field '{}': conversions, attribute and index "
                    "access are not supported",
                    name));
  }
  print(name, spec, out);
}

}  // namespace

std::string fill_template(std::string_view text, const nlohmann::json& record) {
  return fill_template(text,
                       [&record](std::string_view name, std::string_view spec, std::string& out) {
                         const auto found = record.find(std::string(name));
                         if (found == record.end())
                           throw TemplateError(fmt::format("no field named '{}'", name));
                         out += format_value(*found, spec);
                       });
}

std::string fill_template(std::string_view text, const FieldPrinter& print) {
  std::string out;
  out.reserve(text.size() + 32);
  std::size_t pos = 0;
  while (pos < text.size()) {
    // Literal text up to the next brace in one piece.
    std::size_t brace = pos;
    while (brace < text.size() && text[brace] != '{' && text[brace] != '}') ++brace;
    out.append(text.data() + pos, brace - pos);
    if (brace == text.size()) break;
    pos = brace;
    if (text[pos] == '}') {
      if (pos + 1 < text.size() && text[pos + 1] == '}') {
        out.push_back('}');
        pos += 2;
        continue;
      }
      throw TemplateError("Single '}' encountered in format string");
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
    print_field(field, print, out);
    pos = close + 1;
  }
  return out;
}

}  // namespace kelpwarden
