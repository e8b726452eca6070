/*
 * Turns an answer's text into rows and cells that simdjson reads in place. `parse` fills a
 * `Parsed` held by pointer, so a page can move while the elements still point into the same
 * parser. `cell` and `row_json` then look rows up through `parsed_row`, while the columns and the
 * next token are copied out and do not depend on the parser.
 */
#include "rules/result_page.h"

#include <simdjson.h>

#include <vector>

#include "core/utf8.h"

namespace kelpwarden {

struct ResultPage::Parsed {
  struct Row {
    simdjson::dom::element row;
    simdjson::dom::array data;
    bool has_data = false;
  };
  // Owns the parsed answer that the elements below point into; never moved once parsed.
  simdjson::dom::parser parser;
  std::vector<Row> rows;
  std::string padded;  // the answer with the zero bytes the parser may read past its end

  // Parses the copy in `padded`, with the length of the text alone; `false` tells simdjson that
  // the padding is already there, so it makes no copy of its own.
  bool try_parse(std::string_view text, simdjson::dom::element& root) {
    padded.reserve(text.size() + simdjson::SIMDJSON_PADDING);
    padded.assign(text);
    padded.append(simdjson::SIMDJSON_PADDING, '\0');
    return parser.parse(padded.data(), text.size(), false).get(root) == simdjson::SUCCESS;
  }
};

// Defaulted here because `unique_ptr<Parsed>` needs the complete type to destroy it.
ResultPage::ResultPage() = default;
ResultPage::ResultPage(ResultPage&&) noexcept = default;
ResultPage& ResultPage::operator=(ResultPage&&) noexcept = default;
ResultPage::~ResultPage() = default;

ResultPage ResultPage::parse(std::string_view answer, ResultPage recycled) {
  ResultPage page;
  page.parsed_ = recycled.parsed_ ? std::move(recycled.parsed_) : std::make_unique<Parsed>();
  // The old elements refer to a document the next parse overwrites; clearing them also leaves the
  // early returns below with zero rows.
  page.parsed_->rows.clear();
  simdjson::dom::element root;
  if (!page.parsed_->try_parse(answer, root)) {
    // Text that is not UTF-8 in one row must not cost the others: it is marked, the page is read,
    // and the rows that use such a value are skipped as unreadable.
    const std::optional<std::string> marked = mark_unreadable_text(answer);
    if (!marked || !page.parsed_->try_parse(*marked, root)) {
      throw ResultPageError("the service's answer is not JSON");
    }
  }
  simdjson::dom::object object;
  if (root.get(object) != simdjson::SUCCESS) return page;
  simdjson::dom::array columns;
  if (object.at_key("ColumnInfo").get(columns) == simdjson::SUCCESS) {
    page.column_info_ = nlohmann::json::parse(simdjson::to_string(columns));
  }
  std::string_view token;
  if (object.at_key("NextToken").get(token) == simdjson::SUCCESS) page.next_token_ = token;
  simdjson::dom::array rows;
  if (object.at_key("Rows").get(rows) != simdjson::SUCCESS) return page;
  page.parsed_->rows.reserve(rows.size());
  for (simdjson::dom::element row : rows) {
    // A row without Data still takes its place, so that indexes match the answer's.
    Parsed::Row& read = page.parsed_->rows.emplace_back();
    read.row = row;
    simdjson::dom::object fields;
    read.has_data = row.get(fields) == simdjson::SUCCESS &&
                    fields.at_key("Data").get(read.data) == simdjson::SUCCESS;
  }
  return page;
}

ResultPage ResultPage::of_json(const nlohmann::json& answer) {
  // `replace` keeps `dump` from throwing on strings that are not UTF-8.
  return parse(answer.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

std::size_t ResultPage::rows() const {
  return parsed_ ? parsed_->rows.size() : 0;
}

// The deduced return type requires this definition to stand above its callers.
const auto& ResultPage::parsed_row(std::size_t row) const {
  if (!parsed_ || row >= parsed_->rows.size()) throw std::out_of_range("no such row of the page");
  return parsed_->rows[row];
}

ResultPage::Cell ResultPage::cell(std::size_t row, std::size_t column) const {
  const Parsed::Row& read = parsed_row(row);
  if (!read.has_data) return Cell{Cell::Kind::kNoData, {}};
  simdjson::dom::element value;
  // With three cells in Data, column 3 gives kNoCell.
  if (read.data.at(column).get(value) != simdjson::SUCCESS) return Cell{Cell::Kind::kNoCell, {}};
  simdjson::dom::object object;
  std::string_view text;
  // {"NullValue": true} ends here, as does a ScalarValue that is a bare number.
  if (value.get(object) != simdjson::SUCCESS ||
      object.at_key("ScalarValue").get(text) != simdjson::SUCCESS) {
    return Cell{Cell::Kind::kNotScalar, {}};
  }
  // One mark anywhere in the text rejects the whole value.
  if (text.find(kUnreadableTextMark) != std::string_view::npos) {
    return Cell{Cell::Kind::kUnreadable, {}};
  }
  return Cell{Cell::Kind::kScalar, text};
}

nlohmann::json ResultPage::row_json(std::size_t row) const {
  return nlohmann::json::parse(simdjson::to_string(parsed_row(row).row));
}

}  // namespace kelpwarden
