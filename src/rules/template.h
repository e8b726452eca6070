#pragma once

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

}  // namespace kelpwarden
