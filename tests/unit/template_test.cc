/*
 * Checks the filling of message templates whose fields follow Python's format style. The first
 * tests fill from JSON records, covering good fields, malformed ones and the way each kind of JSON
 * value prints. The last one fills the same templates from a row's own fields and from the row's
 * JSON record, and demands the same text or the same failure from both.
 */
#include "rules/template.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "rules/rule.h"

namespace kelpwarden {
namespace {

using nlohmann::json;

const json kDatum{{"name", "CPU usage"}, {"host", "web01"},  {"obj", "3"},
                  {"measure", 97.26},    {"critical", 95.5}, {"warning", 80.0}};

TEST(TemplateTest, FillsFieldsAndBraces) {
  // Doubled braces stand for one literal brace, so "{{{host}}}" is a literal brace, the field and
  // a literal brace again. A float keeps its decimal point without a format, hence "80.0", and
  // 97.26 with .1f rounds to 97.3.
  const std::pair<const char*, const char*> cases[] = {
      {"no fields at all", "no fields at all"},
      {"", ""},
      {"{{}}", "{}"},
      {"{{interval}}", "{interval}"},
      {"{{{host}}}", "{web01}"},
      {"{name} on {host}/{obj} is {measure:.1f}% (critical at {critical})",
       "CPU usage on web01/3 is 97.3% (critical at 95.5)"},
      {"{warning}", "80.0"},
      {"{warning:.1f}", "80.0"},
      {"{host:>6}|{host:.2}", " web01|we"},
      {"{measure:}", "97.26"},
  };
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(fill_template(text, kDatum), expected);
  }
}

TEST(TemplateTest, FailsOnEveryMalformedOrUnsuitableField) {
  // Covers positional and unknown names, unbalanced braces, formats that do not suit the value's
  // type, and the conversions, attributes, indexes and nested fields that Python would allow.
  for (const char* text :
       {"{}", "{0}", "{12}", "{ host}", "{value}", "oops }", "{host", "{host:.2f}", "{measure:d}",
        "{measure:s}", "{host:+}", "{host:=5}", "{host!r}", "{host.upper}", "{host[0]}",
        "{host:{warning}}", "{measure:.1q}", "{a{b}"}) {
    SCOPED_TRACE(text);
    EXPECT_THROW(fill_template(text, kDatum), TemplateError);
  }
}

TEST(TemplateTest, QueryValuesPrintByTheirJsonKind) {
  // The values are parsed from text because the parser decides the kind: "80" becomes an integer
  // and prints without a point, while "8e1" becomes a float and prints as "80.0".
  const std::pair<json, const char*> cases[] = {
      {json::parse("80"), "80"},       {json::parse("80.0"), "80.0"},
      {json::parse("80.50"), "80.5"},  {json::parse("8e1"), "80.0"},
      {json::parse("\"15m\""), "15m"}, {json::parse("300"), "300"},
      {json::parse("300.0"), "300.0"}, {json::parse("true"), "True"},
  };
  for (const auto& [value, expected] : cases) {
    SCOPED_TRACE(value.dump());
    EXPECT_EQ(fill_template("ago({interval})", json{{"interval", value}}),
              std::string("ago(") + expected + ")");
  }
  // Null, arrays and objects have no printed form and make the filling fail, rather than put an
  // odd text into a query.
  for (const json& value : {json(nullptr), json::array(), json::object()}) {
    SCOPED_TRACE(value.dump());
    EXPECT_THROW(fill_template("{interval}", json{{"interval", value}}), TemplateError);
  }
}

// A row's message filled straight from its fields prints exactly what filling its JSON record
// prints, and fails where that fails.
TEST(TemplateTest, RowFieldsFillAsTheirRecordDoes) {
  const char* templates[] = {
      "{name} on {host}/{obj} is {measure:.1f}% (critical at {critical})",
      "{measure} {warning} {critical}",
      "{critical:>8.2f}|{warning:+}|{measure:,.2f}|{measure:.0%}|{measure:e}|{measure:g}",
      "{host:>6}|{obj:^5}|{name:.3}|{name:*<12}",
      "{{literal}} {measure:08.3f}",
      "{measure:d}",
      "{host:.2f}",
      "{nothing}",
      "{measure!r}",
      "{0}",
      "{host",
  };
  RowDatum rule_thresholds;
  rule_thresholds.name = "CPU usage";
  rule_thresholds.host = "web01";
  rule_thresholds.obj = "3";
  // 97.25 is exact in binary and lies halfway between 97.2 and 97.3, so with .1f both ways must
  // round the tie alike.
  rule_thresholds.measure = 97.25;
  rule_thresholds.warning = 80.0;
  rule_thresholds.critical = 95.5;
  RowDatum overridden = rule_thresholds;
  overridden.warning = 90;
  overridden.critical = -2;
  // Small enough to bring out the exponent form when printed without a format.
  overridden.measure = 1e-05;
  RowDatum odd = rule_thresholds;
  // NaN, an empty host and an infinity below are where a shortcut past the JSON record could most
  // easily print something different.
  odd.measure = std::numeric_limits<double>::quiet_NaN();
  odd.host = "";
  RowDatum infinite = rule_thresholds;
  infinite.measure = -std::numeric_limits<double>::infinity();
  for (const RowDatum& datum : {rule_thresholds, overridden, odd, infinite}) {
    for (const char* text : templates) {
      SCOPED_TRACE(std::string(text) + " with " + datum.template_record().dump());
      std::string from_record;
      std::string from_fields;
      bool record_failed = false;
      bool fields_failed = false;
      try {
        from_record = fill_template(text, datum.template_record());
      } catch (const TemplateError&) {
        record_failed = true;
      }
      try {
        from_fields = datum.fill(text);
      } catch (const TemplateError&) {
        fields_failed = true;
      }
      // The failures are compared first. When both ways fail, both texts are still empty, so the
      // second comparison holds as well.
      EXPECT_EQ(fields_failed, record_failed);
      EXPECT_EQ(from_fields, from_record);
    }
  }
}

}  // namespace
}  // namespace kelpwarden
