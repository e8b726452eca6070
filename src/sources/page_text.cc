/*
 * Encodes text for requests and result pages, and joins a client's pages into one JSON document.
 */
#include "sources/page_text.h"

#include <fmt/format.h>

namespace kelpwarden {

std::string percent_encoded(std::string_view text) {
  std::string out;
  // Only a first guess at the size; text needing more escapes grows the string. "a b" becomes
  // "a%20b".
  out.reserve(text.size() * 3 / 2);
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if ((byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
        (byte >= '0' && byte <= '9') || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(c);
    } else {
      out += fmt::format("%{:02X}", byte);
    }
  }
  return out;
}

void append_page_string(std::string& out, std::string_view text) {
  out.push_back('"');
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(c);
    } else if (byte < 0x20) {
      out += fmt::format("\\u{:04x}", byte);
    } else {
      out.push_back(c);
    }
  }
  out.push_back('"');
}

nlohmann::json whole_result(QueryClient& client, const std::string& query_string) {
  nlohmann::json result{{"ColumnInfo", nlohmann::json::array()}, {"Rows", nlohmann::json::array()}};
  client.query_pages(query_string, [&](ResultPage& page) {
    // Replaced rather than appended: a client may add columns from page to page, so the last
    // page's list covers the rows of the earlier ones too.
    result["ColumnInfo"] = page.column_info();
    for (std::size_t row = 0; row < page.rows(); ++row) {
      result["Rows"].push_back(page.row_json(row));
    }
    return true;
  });
  return result;
}

}  // namespace kelpwarden
