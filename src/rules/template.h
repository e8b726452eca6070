#pragma once

#include <functional>

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

#include "rules/value_format.h"

namespace kelpwarden {

// Fills a template: text with replacement fields {name} or {name:spec} looked up in `record` (a
// JSON object), and {{ / }} for literal braces. Field names are taken exactly as written.
// Conversions (!r), attribute and index access, and nested fields are not supported.
// Throws TemplateError when the template cannot be filled.
std::string fill_template(std::string_view text, const nlohmann::json& record);

// Prints the field `name` in the format `spec` into `out`; throws TemplateError when there is no
// such field or the format does not suit its value.
using FieldPrinter =
    std::function<void(std::string_view name, std::string_view spec, std::string& out)>;

// The same, with the fields printed by `print` instead of looked up in a JSON object. With a
// `limit`, filling stops once the text has that many bytes (a caller that cuts the text there
// spends nothing on the rest); fields past that point are not read, so they cannot fail the fill.
std::string fill_template(std::string_view text, const FieldPrinter& print,
                          std::size_t limit = std::string::npos);

}  // namespace kelpwarden
