/*
 * Fills a template in one pass from left to right: literal text is copied, doubled braces become
 * single ones, and each field is split into name and format and handed to a printer. The overload
 * for a JSON record is a thin layer that supplies a printer which looks the name up and formats
 * the value. Errors of the template's syntax and of its fields both leave as TemplateError, and
 * the partly filled text is lost with them.
 */
#include "rules/template.h"

#include <fmt/format.h>

#include <algorithm>

namespace kelpwarden {
namespace {

// `colon`: where the first ':' of the field is, or the field's size.
void print_field(std::string_view field, std::size_t colon, const FieldPrinter& print,
                 std::string& out) {
  const std::string_view name = field.substr(0, colon);
  // Both "{cpu}" and "{cpu:}" give an empty format, which stands for the value's default text.
  const std::string_view spec = colon >= field.size() ? "" : field.substr(colon + 1);
  // Fields such as "{}", "{0}" and "{:5}" ask for an argument by position, and a record has names
  // only.
  if (name.empty() ||
      std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    throw TemplateError("Format string contains positional fields");
  }
  // Only the name is searched, so the '.' in "{cpu:.1f}" is fine while "{cpu.load}" is refused.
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

std::string fill_template(std::string_view text, const FieldPrinter& print, std::size_t limit) {
  std::string out;
  // With the default limit the minimum is the text's own size, so adding 32 cannot overflow.
  out.reserve(std::min(text.size(), limit) + 32);
  std::size_t pos = 0;
  while (pos < text.size() && out.size() < limit) {
    // Literal text up to the next brace in one piece.
    std::size_t brace = pos;
    while (brace < text.size() && text[brace] != '{' && text[brace] != '}') ++brace;
    out.append(text.data() + pos, std::min(brace - pos, limit - out.size()));
    if (brace == text.size()) break;
    pos = brace;
    // A field's closing brace is consumed together with the field, so a '}' met here stands in
    // literal text and is valid only when doubled.
    if (text[pos] == '}') {
      if (pos + 1 < text.size() && text[pos + 1] == '}') {
        out.push_back('}');
        pos += 2;
        continue;
      }
      throw TemplateError("Single '}' encountered in format string");
    }
    // The doubled brace must be tested before a field is looked for: "{{x}}" gives '{', then the
    // literal x, then '}'.
    if (pos + 1 < text.size() && text[pos + 1] == '{') {
      out.push_back('{');
      pos += 2;
      continue;
    }
    // One pass over the field: its end, its first ':' and any '{' inside it.
    std::size_t close = pos + 1;
    // Counted from the start of the field, not of the text: in "{cpu:.1f}" it becomes 3. Later
    // colons belong to the format.
    std::size_t colon = std::string_view::npos;
    bool nested = false;
    for (; close < text.size() && text[close] != '}'; ++close) {
      if (text[close] == ':' && colon == std::string_view::npos) colon = close - pos - 1;
      nested = nested || text[close] == '{';
    }
    if (close == text.size()) throw TemplateError("expected '}' before end of string");
    if (nested) {
      throw TemplateError("unexpected '{' in a field (nested fields are not supported)");
    }
    const std::string_view field = text.substr(pos + 1, close - pos - 1);
    print_field(field, colon == std::string_view::npos ? field.size() : colon, print, out);
    pos = close + 1;
  }
  return out;
}

}  // namespace kelpwarden
