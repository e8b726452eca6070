#pragma once

#include <nlohmann/json.hpp>

#include <array>
#include <span>
#include <string>

#include "core/clock.h"
#include "core/config.h"
#include "core/constants.h"
#include "rules/rule.h"
#include "silence/silence.h"

namespace kelpwarden {

class DecisionHistory;
class RedisStore;
class StateBatch;
class StateTracker;

// What became of the state updates of a rule's run, summed over its pages: the rows whose state
// the store refused (read-only, out of memory, too few replicas) or could not take (connection
// lost) are not evaluated, and are told once per run by the worker, not row by row.
struct StateFailures {
  long long updates = 0;
  long long failed = 0;
  std::string first_reply;
};

// What became of a rule's rows in a run, summed over its pages: the rows that could not be used
// (a missing column, a value that is not a number, an override that cannot apply) are counted and
// the first of them kept as the example, so that the worker tells them once per run; the rows
// evaluated are counted by their state.
struct RowTally {
  long long skipped = 0;
  std::string first_skip;  // why, and the row
  std::array<long long, 3> by_state{};
  // Whether the first row that could not be read, and the first that could not be evaluated, have
  // been logged with their warnings: one of each kind per run, the rest only counted.
  bool unreadable_logged = false;
  bool unevaluable_logged = false;
};

// What a page's evaluation works with: the worker's own stores, batch and tracker (the tracker
// serves the rare record that the batch leaves to the row-by-row path), and the shared context.
struct PageContext {
  Config& config;
  RedisStore& check_store;
  StateBatch& batch;
  StateTracker& tracker;
  WallClock clock = wall_clock_seconds;
  // The silences in force for this run; none when absent.
  std::shared_ptr<const SilenceSet> silences = nullptr;
  StateFailures* state_failures = nullptr;  // summed into when given
  // Summed into when given; without it each row that cannot be used is logged on its own.
  RowTally* tally = nullptr;
  // Each object's decisions are kept in it when given (changes and packets only).
  DecisionHistory* history = nullptr;
  // Seconds between the rule's evaluations: tells a problem whose window passed unseen.
  double cycle_secs = CHECK_INTERVAL_DEFAULT;
  bool close_on_expiry = false;  // tuning.close_on_expiry: for rules that do not say
};

// Evaluates a page of result rows with the decisions, log lines and queued results of
// evaluate_row for each of `count` rows from `first`, in row order, but with one pipelined read of
// the page's overrides and one pipelined, per-object atomic state update. A row that cannot be read
// or evaluated is skipped: counted in the tally where there is one (the first of each kind in a run
// also logged as warnings), else logged as warnings.
// Returns false when the page ended early: a lost connection (the rest would fail alike) or the
// daemon shutting down.
bool evaluate_page(const WorkItem& item, const nlohmann::json& rule, const std::string& rule_name,
                   const ResultPage& result, std::size_t first, std::size_t count,
                   const ResultColumns& columns, PageContext& context);
// The same for rows given as documents.
bool evaluate_page(const WorkItem& item, const nlohmann::json& rule, const std::string& rule_name,
                   std::span<const nlohmann::json> rows, const ResultColumns& columns,
                   PageContext& context);

}  // namespace kelpwarden
