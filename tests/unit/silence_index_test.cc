#include "silence/silence_index.h"

#include <gtest/gtest.h>

#include <random>

#include "silence/silence.h"

namespace kelpwarden {
namespace {

Silence silence_of(const char* id, std::optional<std::string> rule, std::optional<std::string> host,
                   std::optional<std::string> object) {
  Silence silence;
  silence.id = id;
  silence.rule = std::move(rule);
  silence.host = std::move(host);
  silence.object = std::move(object);
  silence.starts_at = 100;
  silence.ends_at = 200;
  return silence;
}

// The answer of a walk over every silence in order: what the index must give.
const Silence* walk(const std::vector<Silence>& silences, std::string_view rule,
                    std::string_view host, std::string_view object) {
  for (const Silence& silence : silences) {
    if (silence.matches(rule, host, object)) return &silence;
  }
  return nullptr;
}

std::string id_of(const Silence* silence) {
  return silence ? silence->id : "-";
}

TEST(SilenceIndexTest, ExactAndGlobMatchersGiveTheFirstMatchingSilenceInOrder) {
  const std::vector<Silence> silences{
      silence_of("glob-host", std::nullopt, "db*", std::nullopt),
      silence_of("exact-object", std::nullopt, std::nullopt, "/var"),
      silence_of("exact-host", std::nullopt, "web01", std::nullopt),
      silence_of("rule-suffix", "cpu", "web0?", std::nullopt),
      silence_of("rule-key", "metricquery:disk", std::nullopt, std::nullopt),
      silence_of("rule-glob", "mem*", "[ab]x1", std::nullopt),
      silence_of("escaped", std::nullopt, "lit\\*", std::nullopt),
      silence_of("empty-host", std::nullopt, "", std::nullopt),
      silence_of("suffix-glob", std::nullopt, "*-canary", "0"),
      silence_of("anything-on-x", std::nullopt, "x*", "*"),
  };
  const SilenceSet set(silences);
  struct Case {
    const char* rule;
    std::string host;
    const char* object;
    const char* expected;
  };
  const Case cases[] = {
      {"metricquery:cpu", "db7", "/var", "glob-host"},  // two match: the first wins
      {"metricquery:cpu", "web01", "/var", "exact-object"},
      {"metricquery:cpu", "web01", "/", "exact-host"},
      {"metricquery:cpu", "web02", "0", "rule-suffix"},
      {"cpu", "web02", "0", "rule-suffix"},  // the rule's key is its suffix itself
      {"metricquery:cpu2", "web02", "0", "-"},
      {"metricquery:disk", "h", "o", "rule-key"},
      {"disk", "h", "o", "-"},  // a full key never matches a suffix
      {"metricquery:memory", "bx1", "o", "rule-glob"},
      {"metricquery:memory", "cx1", "o", "-"},
      {"metricquery:cpu", "lit*", "o", "escaped"},
      {"metricquery:cpu", "litx", "o", "-"},
      {"metricquery:cpu", "", "o", "empty-host"},
      {"metricquery:cpu", "web-canary", "0", "suffix-glob"},
      {"metricquery:cpu", "web-canary", "1", "-"},
      {"metricquery:cpu", "xylophone", "7", "anything-on-x"},
      {"metricquery:cpu", "web01x", "/", "-"},
      {"metricquery:cpu", std::string("web01\0tail", 10), "/", "exact-host"},  // seen up to NUL
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.rule) + " " + c.host + " " + c.object);
    EXPECT_EQ(id_of(set.match(c.rule, c.host, c.object)), c.expected);
    EXPECT_EQ(id_of(walk(silences, c.rule, c.host, c.object)), c.expected);
  }
}

// Several silences on one object: whichever matcher each is filed under, the first in the list
// is the answer, as it always was.
TEST(SilenceIndexTest, OfSeveralSilencesOnOneObjectTheFirstInTheListIsTaken) {
  std::vector<Silence> silences;
  for (int i = 0; i < 50; ++i) {
    silences.push_back(silence_of(("other" + std::to_string(i)).c_str(), std::nullopt,
                                  "host" + std::to_string(i), std::nullopt));
  }
  silences.push_back(silence_of("exact-object", std::nullopt, std::nullopt, "3"));
  silences.push_back(silence_of("host-glob", std::nullopt, "web*", std::nullopt));
  silences.push_back(silence_of("exact-all", "cpu", "web01", "3"));
  EXPECT_EQ(id_of(SilenceSet(silences).match("metricquery:cpu", "web01", "3")), "exact-object");
  std::reverse(silences.begin(), silences.end());
  EXPECT_EQ(id_of(SilenceSet(silences).match("metricquery:cpu", "web01", "3")), "exact-all");
  std::swap(silences[0], silences[1]);
  EXPECT_EQ(id_of(SilenceSet(silences).match("metricquery:cpu", "web01", "3")), "host-glob");
}

// Only silences active at the moment make the set: one that starts later is not, nor one whose
// end has come.
TEST(SilenceIndexTest, AFutureOrEndedSilenceIsNotActive) {
  const Silence silence = silence_of("s", std::nullopt, "web01", std::nullopt);  // [100, 200)
  for (const auto& [now, active] : std::vector<std::pair<double, bool>>{
           {99.5, false}, {100, true}, {199.9, true}, {200, false}, {500, false}}) {
    SCOPED_TRACE(now);
    EXPECT_EQ(silence.active_at(now), active);
  }
}

// Random silences and rows from small alphabets, so that exact texts, globs, rule suffixes and
// overlaps meet often: the index answers as the walk does, every time.
TEST(SilenceIndexTest, AgreesWithAWalkOverEverySilence) {
  const std::vector<std::optional<std::string>> rules{
      std::nullopt, "cpu", "metricquery:cpu", "c*", "metricquery:*", "*u", "disk", "[cd]*"};
  const std::vector<std::optional<std::string>> hosts{
      std::nullopt, "web01", "web02", "web*", "web0?", "*01", "db01", "w", "", "we[b]01", "\\w*"};
  const std::vector<std::optional<std::string>> objects{std::nullopt, "0", "1", "/", "/*", "?", ""};
  const std::vector<std::string> row_rules{"metricquery:cpu", "metricquery:disk", "cpu",
                                           "metricquery:c",   "metricquery:",     "kelpwarden"};
  const std::vector<std::string> row_hosts{"web01", "web02", "web", "db01", "w", "", "xweb01"};
  const std::vector<std::string> row_objects{"0", "1", "/", "/var", "", "00"};
  std::mt19937 random(7);
  const auto pick = [&random](const auto& from) {
    return from[std::uniform_int_distribution<std::size_t>(0, from.size() - 1)(random)];
  };
  for (int round = 0; round < 200; ++round) {
    std::vector<Silence> silences;
    const int count = std::uniform_int_distribution<int>(0, 30)(random);
    for (int i = 0; i < count; ++i) {
      Silence silence =
          silence_of(std::to_string(i).c_str(), pick(rules), pick(hosts), pick(objects));
      if (!silence.rule && !silence.host && !silence.object) silence.host = "web01";
      silences.push_back(std::move(silence));
    }
    const SilenceSet set(silences);
    for (const std::string& rule : row_rules) {
      for (const std::string& host : row_hosts) {
        for (const std::string& object : row_objects) {
          ASSERT_EQ(id_of(set.match(rule, host, object)), id_of(walk(silences, rule, host, object)))
              << "round " << round << ": " << rule << " " << host << " " << object;
        }
      }
    }
  }
}

}  // namespace
}  // namespace kelpwarden
