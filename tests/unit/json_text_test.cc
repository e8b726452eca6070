/*
 * Holds hand-written JSON output to the bytes that nlohmann::json would dump for the same data.
 * Both the string writer and the encoder of history entries are compared with a document built in
 * the test, and both have to throw on text that is not UTF-8, as dump does.
 */
#include "core/json_text.h"

#include <gtest/gtest.h>

#include "core/utf8.h"
#include "state/decision_history.h"

namespace kelpwarden {
namespace {

TEST(JsonTextTest, StringsAreWrittenAsTheDocumentsDumpWritesThem) {
  for (const std::string& text :
       {std::string("metricquery:cpu:web01:1"), std::string(""), std::string("quote \" here"),
        std::string("back\\slash"), std::string("tab\tand\nline"), std::string("\x01\x1f\x7f"),
        std::string("caf\xc3\xa9 \xe2\x82\xac"), std::string("/slash/")}) {
    SCOPED_TRACE(escape_bytes(text));
    std::string out = "prefix";
    append_json_string(out, text);
    // The text already in out has to survive, since the function appends.
    EXPECT_EQ(out, "prefix" + nlohmann::json(text).dump());
  }
  std::string out;
  EXPECT_THROW(append_json_string(out, "bad \xff byte"), nlohmann::json::exception);
}

TEST(JsonTextTest, HistoryEntriesReadAsTheDocumentOfTheirFields) {
  HistoryEntry full;
  full.time = 1'700'000'000.25;
  full.value = 97.5;
  full.warning = 80;
  full.critical = "95";
  full.thresholds_from = "mhst:web\"01:1";
  full.from = "warning";
  full.to = "critical";
  full.decision = "held back";
  full.reason = "window";
  full.silence = "s\xc3\xa9-1";
  HistoryEntry bare;
  bare.time = 1'700'000'000;
  bare.to = "normal";
  bare.decision = "sent";
  bare.reason = "first_sighting";
  for (const HistoryEntry& entry : {full, bare}) {
    // By default nlohmann::json keeps object keys sorted, so dump writes critical, decision, from
    // and so on whatever the order here. The encoder has to emit its fields in that same order to
    // match.
    nlohmann::json document{{"time", entry.time},
                            {"from", entry.from},
                            {"to", entry.to},
                            {"decision", entry.decision},
                            {"reason", entry.reason}};
    // Optional fields are left out when unset, not written as null or as an empty string; from is
    // written even when bare leaves it unset.
    if (entry.value) document["value"] = *entry.value;
    if (!entry.warning.is_null()) document["warning"] = entry.warning;
    if (!entry.critical.is_null()) document["critical"] = entry.critical;
    if (!entry.thresholds_from.empty()) document["thresholds_from"] = entry.thresholds_from;
    if (!entry.silence.empty()) document["silence"] = entry.silence;
    EXPECT_EQ(DecisionHistory::encode(entry), document.dump());
  }
  HistoryEntry odd = bare;
  odd.thresholds_from = "mhst:\xff";
  EXPECT_THROW(DecisionHistory::encode(odd), nlohmann::json::exception);
}

}  // namespace
}  // namespace kelpwarden
