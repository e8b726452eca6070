#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

#include "rules/query_client.h"

namespace kelpwarden {

// What the source clients share in making requests and pages.

// An unreserved byte stays, every other is %XX: form and URL encoding alike.
std::string percent_encoded(std::string_view text);

// Appends `text` as a JSON string of a result page: quotes, backslashes and control bytes
// escaped, every other byte as it is, invalid UTF-8 included (the page reader judges each cell, so
// one bad cell spoils its own row only; core/json_text.h's append_json_string throws instead).
void append_page_string(std::string& out, std::string_view text);

// The whole result of a query as one document of the service's reply shape (ColumnInfo, Rows),
// gathered from the client's pages: for callers that want it whole, such as kelpctl query.
nlohmann::json whole_result(QueryClient& client, const std::string& query_string);

}  // namespace kelpwarden
