#pragma once

#include <nlohmann/json.hpp>

#include <stdexcept>
#include <string>
#include <vector>

namespace kelpwarden {

// A rule test file that cannot be read or used; what() names the file and the place.
class RuleTestError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// One alert event of a rule test: expected (`text` empty = any text) or sent by the evaluation.
struct TestEvent {
  std::string host;
  std::string object;
  int rc = 0;
  std::string text;
  bool any_text = false;
};

// What one step of a test produced beside its expectation.
struct StepOutcome {
  double at = 0;                      // seconds after the start of the test
  std::vector<TestEvent> sent;        // alerts the evaluation sent, in row order
  std::vector<TestEvent> missing;     // expected and not sent
  std::vector<TestEvent> unexpected;  // sent and not expected
  std::vector<std::string> skipped;   // rows the evaluation could not use, with why
  std::size_t expected_skips = 0;
  bool passed() const {
    return missing.empty() && unexpected.empty() && skipped.size() == expected_skips;
  }
};

struct RuleTestReport {
  std::string path;
  std::vector<StepOutcome> steps;
  bool passed() const;
  std::size_t alerts_sent() const;
};

// Runs a rule test file (JSON): the rule (inline as `rule` or in `rule_file`, relative to the test
// file), its key name (`rule_key`, default metricquery:test), overrides by check-store key name
// (`overrides`), and `steps`, each with `at` (seconds after the start, increasing), the query
// result as `rows` (objects of column name to value) or `result` (the service's reply), or
// `query_failed`: true, and the alerts expected then (`expect`: host, object, rc or state, and
// optionally text; `skipped`: the number of rows expected to be unusable). A step may add
// `silences` (id, rule, host and object globs, start and end in seconds after the start) and end
// them early (`expire_silences`: ids). The daemon's own evaluation runs each step with an
// in-memory state store and a clock set to the step's time, followed by the "no data" check of a
// rule that has one; states unseen for over an hour are expired first. An unknown key anywhere
// is an error. Throws RuleTestError for a file that cannot be used.
RuleTestReport run_rule_test(const std::string& path);

}  // namespace kelpwarden
