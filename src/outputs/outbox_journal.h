#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "store/redis_store.h"

namespace kelpwarden {

struct OutboxJournalOptions {
  std::string instance_id;  // host:pid:start_ms, as the daemon names itself
  std::string output;       // the output's name, the same on every instance: "packets", ...
  std::string host_name;    // this machine's, to tell a dead process of this host at once
  // How long the owner mark lasts after its last renewal: longer than the longest call that can
  // keep the owning thread from renewing it (a send with its time-outs), or a live owner's
  // alerts would be taken over (sent twice, never lost).
  std::chrono::milliseconds owner_ttl{60'000};
};

// One output's held alerts kept beyond the process, in the state store: a Redis list per
// instance and output whose entries are texts of the caller's (each one unique), beside an owner
// mark that the owner renews, and an index of every such list. Entries are written before the
// alert counts as queued and removed once it is delivered or given up, so a killed process
// leaves exactly what it still held. Any instance with the same output takes a list over once
// its owner is gone: its mark expired, or (at once) a process of this machine that no longer
// runs. The list and its marks share one hash tag, so in a Redis Cluster they live on one node.
// Taking over copies the entries into the taker's list before the old list is removed: a crash
// in between makes duplicates, never a loss. Calls wait at most 2 s for the server. Throws
// StoreError subclasses; the caller keeps its alerts in memory meanwhile. Owned and used by one
// thread.
class OutboxJournal {
 public:
  OutboxJournal(RedisStoreOptions store, OutboxJournalOptions options,
                std::function<bool(long long pid)> process_gone = {});

  // Writes entries at the list's tail, in order.
  void append(const std::vector<std::string>& entries);
  // Removes each entry once, searched from the head.
  void remove(const std::vector<std::string>& entries);
  // Renews the owner mark when a third of its time has passed (or `now` is set).
  void keep_alive(bool now = false);
  struct Taken {
    std::string instance;  // the gone owner
    std::vector<std::string> entries;
  };
  // The lists of this output whose owners are gone, each moved into this instance's list.
  std::vector<Taken> take_over();
  // At an orderly end: the owner mark goes, so that the next instance takes what is left at once;
  // an empty list goes with it.
  void release();
  // Removes this instance's list and marks: its alerts are kept elsewhere now.
  void discard();

  // The Redis key of an instance's list of this output (for tests and tools).
  std::string list_key(const std::string& instance) const;

 private:
  using Clock = std::chrono::steady_clock;
  RedisReply command(const std::string& key, std::vector<std::string> args);
  std::string owner_key(const std::string& instance) const;
  std::string claim_key(const std::string& instance) const;
  std::string index_field(const std::string& instance) const;
  bool owner_gone(const std::string& instance);
  void register_list();

  RedisStore store_;
  const OutboxJournalOptions options_;
  std::function<bool(long long pid)> process_gone_;
  const std::string index_key_;
  bool registered_ = false;
  std::optional<Clock::time_point> renewed_;
};

}  // namespace kelpwarden
