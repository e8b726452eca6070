#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace kelpwarden {

// An answer of the service that is not a JSON page.
class ResultPageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// One page of a query's result, read once from the service's answer: its columns, its rows and
// the token of the next page. Rows and cells are read in place from the parsed answer, which the
// page owns; no document is built per row. Movable, not copyable; used by one thread at a time.
class ResultPage {
 public:
  // What a row holds at one position of its Data.
  struct Cell {
    enum class Kind {
      kNoData,      // the row has no Data array
      kNoCell,      // Data is shorter than the position
      kNotScalar,   // the cell is no object with a text ScalarValue
      kUnreadable,  // the ScalarValue held text that was not UTF-8
      kScalar,
    };
    Kind kind = Kind::kNoData;
    std::string_view text;  // the ScalarValue of kScalar, valid while the page lives
  };

  // Reads an answer's text: {"ColumnInfo": [...], "Rows": [{"Data": [...]}, ...], "NextToken"}.
  // Text that is not UTF-8 in a string marks only the cells that hold it (kUnreadable); anything
  // else that is not JSON is refused with ResultPageError. Missing or malformed ColumnInfo or
  // Rows read as empty. `recycled`, a page no longer needed, lends its memory: a query's pages
  // are read into the same buffers instead of fresh ones each.
  static ResultPage parse(std::string_view answer, ResultPage recycled = {});
  // The same page from a document of that shape (tests, saved results, whole results).
  static ResultPage of_json(const nlohmann::json& answer);

  ResultPage();
  ResultPage(ResultPage&&) noexcept;
  ResultPage& operator=(ResultPage&&) noexcept;
  ~ResultPage();

  // The answer's ColumnInfo array (empty when it had none); the caller may replace it, as with
  // later pages that are read by the columns of the first.
  const nlohmann::json& column_info() const { return column_info_; }
  void set_column_info(nlohmann::json columns) { column_info_ = std::move(columns); }
  const std::optional<std::string>& next_token() const { return next_token_; }

  std::size_t rows() const;
  Cell cell(std::size_t row, std::size_t column) const;
  // The row as a document, for log lines and whole results.
  nlohmann::json row_json(std::size_t row) const;

 private:
  struct Parsed;
  const auto& parsed_row(std::size_t row) const;  // throws std::out_of_range
  std::unique_ptr<Parsed> parsed_;
  nlohmann::json column_info_ = nlohmann::json::array();
  std::optional<std::string> next_token_;
};

}  // namespace kelpwarden
