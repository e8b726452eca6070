/*
 * Mirrors held entries into a journal store and copes with the store failing. write() appends at
 * once while the store answers and otherwise parks entries in unwritten_; forget() only notes
 * removals for the store. tick() has to be called regularly, as it catches up on both, keeps the
 * journal alive and retries a failing store. Without a journal the calls do nothing.
 */
#include "outputs/held_journal.h"

namespace kelpwarden {
namespace {

// Counted from the latest failure; until it has passed, tick() does not touch a failing store.
constexpr std::chrono::seconds kRetryEvery{5};
constexpr std::chrono::seconds kTakeOverEvery{10};
// Removals kept for a store that does not answer; past this the oldest are forgotten (their
// alerts may then be sent once more after a crash).
constexpr std::size_t kMostRemovals = 100'000;

}  // namespace

HeldJournal::HeldJournal(Logger logger, std::string output_name,
                         std::unique_ptr<OutboxJournal> journal)
    : logger_(std::move(logger)),
      output_name_(std::move(output_name)),
      journal_(std::move(journal)) {}

// True means the entries were appended or no storing was called for; false means they wait in
// unwritten_ for a later tick().
bool HeldJournal::write(const std::vector<std::string>& entries) {
  if (!journal_ || entries.empty()) return true;
  if (!failing_) {
    try {
      journal_->append(entries);
      return true;
    } catch (const std::exception& error) {
      failed(error);
    }
  }
  unwritten_.insert(entries.begin(), entries.end());
  return false;
}

void HeldJournal::forget(const std::string& entry) {
  if (!journal_ || entry.empty()) return;
  if (unwritten_.erase(entry) > 0) return;  // never reached the store
  removals_.push_back(entry);
  if (removals_.size() > kMostRemovals) removals_.erase(removals_.begin());
}

std::vector<OutboxJournal::Taken> HeldJournal::tick() {
  if (!journal_) return {};
  const auto now = Clock::now();
  if (failing_ && next_retry_ && now < *next_retry_) return {};
  std::vector<OutboxJournal::Taken> taken;
  try {
    journal_->keep_alive();
    if (!unwritten_.empty()) {
      const std::vector<std::string> held(unwritten_.begin(), unwritten_.end());
      journal_->append(held);
      // Cleared only after append() returned, so a throw leaves the entries for the next try;
      // removals_ below follows the same rule.
      unwritten_.clear();
    }
    journal_->remove(removals_);
    removals_.clear();
    if (!next_takeover_ || now >= *next_takeover_) {
      // Moved on before the call, so a take_over() that throws waits the full interval too.
      next_takeover_ = now + kTakeOverEvery;
      taken = journal_->take_over();
    }
    answered();
  } catch (const std::exception& error) {
    failed(error);
  }
  return taken;
}

void HeldJournal::release() {
  if (!journal_ || failing_) return;
  try {
    journal_->release();
  } catch (const std::exception& error) {
    logger_->warn("{}: the held alerts' owner mark could not be removed: {}", output_name_,
                  error.what());
  }
}

void HeldJournal::replace(std::unique_ptr<OutboxJournal> journal,
                          const std::vector<std::string>& held) {
  if (!journal_ || !journal) return;
  try {
    journal_->discard();
  } catch (const std::exception& error) {
    logger_->warn("{}: the held alerts' copy in the former state store could not be removed: {}",
                  output_name_, error.what());
  }
  journal_ = std::move(journal);
  // Both pending lists were meant for the former store, and `held` is written afresh below. With
  // next_takeover_ reset, the next tick() that gets through takes over without waiting.
  unwritten_.clear();
  removals_.clear();
  failing_ = false;
  next_retry_.reset();
  next_takeover_.reset();
  std::vector<std::string> entries;
  for (const std::string& entry : held) {
    if (!entry.empty()) entries.push_back(entry);
  }
  write(entries);
  logger_->info("{}: the held alerts are kept in the new state store", output_name_);
}

void HeldJournal::failed(const std::exception& error) {
  // Each failure pushes the next try back, but only the first of a run is logged.
  next_retry_ = Clock::now() + kRetryEvery;
  if (failing_) return;
  failing_ = true;
  logger_->warn(
      "{}: the state store cannot keep the held alerts ({}); they are held in memory only until "
      "it answers",
      output_name_, error.what());
}

void HeldJournal::answered() {
  if (!failing_) return;
  failing_ = false;
  next_retry_.reset();
  logger_->info("{}: the state store keeps the held alerts again", output_name_);
}

}  // namespace kelpwarden
