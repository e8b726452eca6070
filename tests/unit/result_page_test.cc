#include "rules/result_page.h"

#include <gtest/gtest.h>

namespace kelpwarden {
namespace {

using nlohmann::json;
using Kind = ResultPage::Cell::Kind;

std::string page_of_rows(const std::string& rows) {
  return R"({"QueryId":"q","ColumnInfo":[{"Name":"host","Type":{"ScalarType":"VARCHAR"}}],"Rows":[)" +
         rows + "]}";
}

// Each way a row can hold (or fail to hold) a value at a position, as the evaluation reads it.
TEST(ResultPageTest, ReadsEachKindOfCell) {
  struct Case {
    const char* row;
    std::size_t column;
    Kind kind;
    const char* text;
  };
  const Case cases[] = {
      {R"({"Data":[{"ScalarValue":"web01"},{"ScalarValue":"97.5"}]})", 1, Kind::kScalar, "97.5"},
      {R"({"Data":[{"ScalarValue":"a\"b\u00e9\n"}]})", 0, Kind::kScalar, "a\"b\xC3\xA9\n"},
      {R"({"Data":[{"ScalarValue":""}]})", 0, Kind::kScalar, ""},
      {R"({"Data":[{"ScalarValue":"web01"}]})", 1, Kind::kNoCell, ""},
      {R"({"Data":[]})", 0, Kind::kNoCell, ""},
      {R"({"Data":[{"NullValue":true}]})", 0, Kind::kNotScalar, ""},
      {R"({"Data":[{"ScalarValue":97.5}]})", 0, Kind::kNotScalar, ""},
      {R"({"Data":["web01"]})", 0, Kind::kNotScalar, ""},
      {R"({"Data":[{"TimeSeriesValue":[]}]})", 0, Kind::kNotScalar, ""},
      {R"({"Data":{"0":{"ScalarValue":"x"}}})", 0, Kind::kNoData, ""},
      {R"({"Cells":[{"ScalarValue":"x"}]})", 0, Kind::kNoData, ""},
      {R"([{"ScalarValue":"x"}])", 0, Kind::kNoData, ""},
      {R"(null)", 0, Kind::kNoData, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.row);
    const ResultPage page = ResultPage::parse(page_of_rows(c.row));
    ASSERT_EQ(page.rows(), 1u);
    const ResultPage::Cell cell = page.cell(0, c.column);
    EXPECT_EQ(cell.kind, c.kind);
    EXPECT_EQ(cell.text, c.text);
  }
}

TEST(ResultPageTest, KeepsColumnsTokenAndRowsInOrder) {
  const ResultPage page =
      ResultPage::parse(R"({"ColumnInfo":[{"Name":"host"},{"Name":"v"}],"NextToken":"t-2","Rows":[)"
                        R"({"Data":[{"ScalarValue":"a"},{"ScalarValue":"1"}]},)"
                        R"({"Data":[{"ScalarValue":"b"},{"ScalarValue":"2"}]},)"
                        R"({"Data":[{"ScalarValue":"c"},{"ScalarValue":"3"}]}]})");
  EXPECT_EQ(page.column_info(), json::parse(R"([{"Name":"host"},{"Name":"v"}])"));
  EXPECT_EQ(page.next_token(), "t-2");
  ASSERT_EQ(page.rows(), 3u);
  EXPECT_EQ(page.cell(2, 0).text, "c");
  EXPECT_EQ(page.cell(0, 1).text, "1");
  EXPECT_THROW(page.cell(3, 0), std::out_of_range);
  EXPECT_THROW(ResultPage().cell(0, 0), std::out_of_range);
  EXPECT_THROW(ResultPage().row_json(0), std::out_of_range);
}

// Parts of an answer that are absent or of another kind read as nothing, as an empty page.
TEST(ResultPageTest, AnswersOfAnotherShapeReadAsEmpty) {
  for (const char* answer : {R"({})", R"([])", R"("text")", R"({"Rows":{"Data":[]}})",
                             R"({"ColumnInfo":{"Name":"x"},"Rows":5,"NextToken":7})",
                             R"({"Rows":[],"NextToken":null})"}) {
    SCOPED_TRACE(answer);
    const ResultPage page = ResultPage::parse(answer);
    EXPECT_EQ(page.rows(), 0u);
    EXPECT_EQ(page.column_info(), json::array());
    EXPECT_FALSE(page.next_token().has_value());
  }
}

TEST(ResultPageTest, RefusesAnswersThatAreNotJson) {
  for (const char* answer :
       {"", "   ", "{", R"({"Rows":[{"Data":[]}])", R"({"Rows":[]} trailing)", "<html></html>",
        R"({"Rows":[{"Data":[{"ScalarValue":"a}]}]})", R"({'Rows':[]})", R"({"Rows":[,]})",
        R"({"Rows":[{"Data":[{"ScalarValue":"\x"}]}]})", R"({"a":NaN})", R"({"a":01})"}) {
    SCOPED_TRACE(answer);
    EXPECT_THROW(ResultPage::parse(answer), ResultPageError);
    // Strict as the document parser is: what one refuses, the other refuses too.
    EXPECT_FALSE(json::accept(answer));
  }
}

// A byte that is not UTF-8, or a lone surrogate escape, costs only the cell that holds it.
TEST(ResultPageTest, TextThatIsNotUtf8MarksOnlyItsCell) {
  const ResultPage page =
      ResultPage::parse(page_of_rows("{\"Data\":[{\"ScalarValue\":\"web01\"}]},"
                                     "{\"Data\":[{\"ScalarValue\":\"bad\xFFname\"}]},"
                                     R"({"Data":[{"ScalarValue":"half \ud800 pair"}]},)"
                                     R"({"Data":[{"ScalarValue":"pair \ud83d\ude00"}]})"));
  ASSERT_EQ(page.rows(), 4u);
  EXPECT_EQ(page.cell(0, 0).kind, Kind::kScalar);
  EXPECT_EQ(page.cell(1, 0).kind, Kind::kUnreadable);
  EXPECT_EQ(page.cell(2, 0).kind, Kind::kUnreadable);
  EXPECT_EQ(page.cell(3, 0).kind, Kind::kScalar);
  EXPECT_EQ(page.cell(3, 0).text, "pair \xF0\x9F\x98\x80");
}

// What log lines and whole results show of a row: the row as the document parser reads it.
TEST(ResultPageTest, GivesEachRowAsADocument) {
  const std::string row =
      R"({"Data":[{"ScalarValue":"a\/b \u00e9"},{"NullValue":true},)"
      R"({"ArrayValue":[{"ScalarValue":"1"}]},{"X":-1.5e3,"Y":12345678901234}]})";
  const ResultPage page = ResultPage::parse(page_of_rows(row + "," + row));
  EXPECT_EQ(page.row_json(1), json::parse(row));
  const json answer = json::parse(page_of_rows(row));
  EXPECT_EQ(ResultPage::of_json(answer).row_json(0), json::parse(row));
  EXPECT_EQ(ResultPage::of_json(answer).column_info(), answer.at("ColumnInfo"));
}

// A page read into the memory of the one before is whole, whether the one before was larger or
// smaller, and whatever the one before held.
TEST(ResultPageTest, APageReadIntoTheMemoryOfAnotherIsWhole) {
  const auto rows = [](const std::string& prefix, int count) {
    std::string text;
    for (int i = 0; i < count; ++i) {
      text += (i ? "," : "") + std::string(R"({"Data":[{"ScalarValue":")") + prefix +
              std::to_string(i) + R"("}]})";
    }
    return page_of_rows(text);
  };
  ResultPage page = ResultPage::parse(rows("big", 500));
  for (const auto& [prefix, count] : std::vector<std::pair<std::string, int>>{
           {"small", 3}, {"larger", 2000}, {"none", 0}, {"again", 7}}) {
    page = ResultPage::parse(rows(prefix, count), std::move(page));
    ASSERT_EQ(page.rows(), static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
      ASSERT_EQ(page.cell(i, 0).text, prefix + std::to_string(i));
    }
  }
  EXPECT_THROW(ResultPage::parse("{", std::move(page)), ResultPageError);
  EXPECT_EQ(ResultPage::parse(rows("after", 2), ResultPage()).cell(1, 0).text, "after1");
}

}  // namespace
}  // namespace kelpwarden
