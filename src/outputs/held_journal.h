#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "core/logging.h"
#include "outputs/outbox_journal.h"

namespace kelpwarden {

// Keeps one output's journal in step with its outbox in memory while the state store comes and
// goes: entries that cannot be written are held in memory only (the outbox's own bound applies),
// said once in the log, and written as soon as the store answers again; removals that fail are
// tried again. Without a journal (no state store) every call does nothing. Owned and used by the
// output's thread.
class HeldJournal {
 public:
  HeldJournal(Logger logger, std::string output_name, std::unique_ptr<OutboxJournal> journal);

  bool active() const { return journal_ != nullptr; }
  // Whether the store holds every entry written so far (none held in memory only).
  bool keeps_all() const { return journal_ && !failing_ && unwritten_.empty(); }
  // Before the alerts count as queued. Returns false when the store could not take them.
  bool write(const std::vector<std::string>& entries);
  // Delivered or given up: removed at the next tick.
  void forget(const std::string& entry);
  // Once per turn of the output's loop: removals, the owner mark, writes held back, and now and
  // then the lists of gone instances, which it returns (already in this instance's list).
  std::vector<OutboxJournal::Taken> tick();
  // At an orderly end, after the last tick: what is left stays for the next instance.
  void release();
  // The state store moved: `held` (every entry held now) goes to the new one, and the old
  // store's copy is removed, so that nobody there sends it again.
  void replace(std::unique_ptr<OutboxJournal> journal, const std::vector<std::string>& held);

 private:
  using Clock = std::chrono::steady_clock;
  void failed(const std::exception& error);
  void answered();

  Logger logger_;
  std::string output_name_;
  std::unique_ptr<OutboxJournal> journal_;
  std::unordered_set<std::string> unwritten_;  // held in memory only
  std::vector<std::string> removals_;          // delivered or given up, not yet removed
  bool failing_ = false;
  std::optional<Clock::time_point> next_retry_;
  std::optional<Clock::time_point> next_takeover_;
};

}  // namespace kelpwarden
