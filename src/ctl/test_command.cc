/*
 * Runs the rule tests of the files named on the command line and tells the outcome as text or as
 * one JSON document. Each file yields a report, printed at once or, for JSON, collected until the
 * last file is done. A failed report and a file that cannot be run add to the same count, and that
 * count decides the exit status.
 */
#include <fmt/format.h>

#include <ostream>

#include "core/counted.h"
#include "ctl/ctl_commands.h"
#include "ctl/rule_test.h"
#include "ctl/terminal_output.h"
#include "rules/row_evaluation.h"

namespace kelpwarden {
namespace {

// The text is printed as a JSON string, so quotes and line breaks in it are escaped and the event
// stays on one line.
std::string event_line(const TestEvent& event) {
  return fmt::format(
      "{} {} {} {}", shown(event.host), shown(event.object), state_name(event.rc),
      event.any_text ? std::string("(any text)") : nlohmann::json(event.text).dump());
}

void print_report(const RuleTestReport& report, bool verbose, std::ostream& out) {
  const bool passed = report.passed();
  out << (passed ? "ok   " : "FAIL ") << report.path
      << fmt::format(" ({}, {})\n", counted(static_cast<long long>(report.steps.size()), "step"),
                     counted(static_cast<long long>(report.alerts_sent()), "alert"));
  for (std::size_t index = 0; index < report.steps.size(); ++index) {
    const StepOutcome& step = report.steps[index];
    // The number printed below comes from the index, so it stays the step's place in the report
    // when passed steps before it are left out.
    if (step.passed() && !verbose) continue;
    out << fmt::format("  step {} (at {} s):\n", index + 1, step.at);
    if (verbose) {
      for (const TestEvent& event : step.sent)
        out << "      sent:       " << event_line(event) << "\n";
    }
    for (const TestEvent& event : step.missing) {
      out << "    - expected:   " << event_line(event) << "\n";
    }
    for (const TestEvent& event : step.unexpected) {
      out << "    + unexpected: " << event_line(event) << "\n";
    }
    // Skipped rows are listed when their number is not the expected one, or with verbose. With 2
    // skipped and 1 expected, both entries are printed, then "2 rows skipped, 1 expected".
    if (step.skipped.size() != step.expected_skips || verbose) {
      for (const std::string& skipped : step.skipped) out << "    ! skipped " << skipped << "\n";
      if (step.skipped.size() != step.expected_skips) {
        out << fmt::format("    ! {} rows skipped, {} expected\n", step.skipped.size(),
                           step.expected_skips);
      }
    }
  }
}

nlohmann::json event_json(const TestEvent& event) {
  nlohmann::json out{{"host", event.host},
                     {"object", event.object},
                     {"rc", event.rc},
                     {"state", state_name(event.rc)}};
  // Leaving the key out lets a reader tell an event whose text is left open from one with an empty
  // text.
  if (!event.any_text) out["text"] = event.text;
  return out;
}

nlohmann::json report_json(const RuleTestReport& report) {
  nlohmann::json steps = nlohmann::json::array();
  for (const StepOutcome& step : report.steps) {
    nlohmann::json entry{{"at", step.at},
                         {"passed", step.passed()},
                         {"sent", nlohmann::json::array()},
                         {"missing", nlohmann::json::array()},
                         {"unexpected", nlohmann::json::array()},
                         {"skipped", step.skipped},
                         {"expected_skips", step.expected_skips}};
    for (const TestEvent& event : step.sent) entry["sent"].push_back(event_json(event));
    for (const TestEvent& event : step.missing) entry["missing"].push_back(event_json(event));
    for (const TestEvent& event : step.unexpected) entry["unexpected"].push_back(event_json(event));
    steps.push_back(std::move(entry));
  }
  return {{"file", report.path},
          {"passed", report.passed()},
          {"alerts", report.alerts_sent()},
          {"steps", std::move(steps)}};
}

}  // namespace

// Runs each rule test file and prints a line per file, with the differences of those that fail;
// status 1 when any test fails or cannot be run.
int test_command(const CtlArgs& args, CtlStreams& io) {
  if (args.positional.empty()) throw UsageError("no test file given");
  const bool verbose = args.option("verbose").has_value();
  const bool json = args.option("json").has_value();
  std::size_t failed = 0;
  nlohmann::json reports = nlohmann::json::array();
  for (const std::string& path : args.positional) {
    try {
      // Only a RuleTestError is caught below: it marks this file as failed and the next one still
      // runs. Another exception ends the command, and the reports collected for JSON are then not
      // printed.
      const RuleTestReport report = run_rule_test(path);
      if (json) {
        reports.push_back(report_json(report));
      } else {
        print_report(report, verbose, io.out);
      }
      if (!report.passed()) ++failed;
    } catch (const RuleTestError& error) {
      if (json) {
        reports.push_back({{"file", path}, {"passed", false}, {"error", error.what()}});
      } else {
        io.out << "FAIL " << path << "\n    cannot run: " << error.what() << "\n";
      }
      ++failed;
    }
  }
  if (json) {
    // Bytes that are not UTF-8 become U+FFFD here; by default dump() would throw and the whole
    // document would be lost.
    io.out << nlohmann::json{{"tests", std::move(reports)}, {"failed", failed}}.dump(
                  2, ' ', false, nlohmann::json::error_handler_t::replace)
           << "\n";
  } else {
    io.out << fmt::format("{}, {} failed\n",
                          counted(static_cast<long long>(args.positional.size()), "test"), failed);
  }
  return failed == 0 ? 0 : 1;
}

}  // namespace kelpwarden
