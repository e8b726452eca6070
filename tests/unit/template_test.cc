#include "rules/template.h"

#include <gtest/gtest.h>

namespace kelpwarden {
namespace {

using nlohmann::json;

const json kDatum{{"name", "CPU usage"}, {"host", "web01"},  {"obj", "3"},
                  {"measure", 97.26},    {"critical", 95.5}, {"warning", 80.0}};

TEST(TemplateTest, FillsFieldsAndBraces) {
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
  for (const char* text :
       {"{}", "{0}", "{12}", "{ host}", "{value}", "oops }", "{host", "{host:.2f}", "{measure:d}",
        "{measure:s}", "{host:+}", "{host:=5}", "{host!r}", "{host.upper}", "{host[0]}",
        "{host:{warning}}", "{measure:.1q}", "{a{b}"}) {
    SCOPED_TRACE(text);
    EXPECT_THROW(fill_template(text, kDatum), TemplateError);
  }
}

TEST(TemplateTest, QueryValuesPrintByTheirJsonKind) {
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
  for (const json& value : {json(nullptr), json::array(), json::object()}) {
    SCOPED_TRACE(value.dump());
    EXPECT_THROW(fill_template("{interval}", json{{"interval", value}}), TemplateError);
  }
}

}  // namespace
}  // namespace kelpwarden
