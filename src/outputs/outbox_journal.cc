#include "outputs/outbox_journal.h"

#include <fmt/format.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <nlohmann/json.hpp>

#include "store/store_errors.h"

namespace kelpwarden {
namespace {

// Entries per RPUSH or per pipeline of LREMs: one call must not hold the server long.
constexpr std::size_t kChunk = 500;
// How long a taker holds a gone owner's list while it copies it.
constexpr std::chrono::milliseconds kClaimTime{60'000};

bool no_such_process(long long pid) {
  return pid > 0 && ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
}

// host, pid of an id "host:pid:start_ms"; nothing for another form.
std::optional<std::pair<std::string, long long>> host_and_pid(const std::string& instance) {
  const std::size_t last = instance.rfind(':');
  if (last == std::string::npos || last == 0) return std::nullopt;
  const std::size_t middle = instance.rfind(':', last - 1);
  if (middle == std::string::npos) return std::nullopt;
  try {
    std::size_t used = 0;
    const std::string pid_text = instance.substr(middle + 1, last - middle - 1);
    const long long pid = std::stoll(pid_text, &used);
    if (used != pid_text.size()) return std::nullopt;
    return std::make_pair(instance.substr(0, middle), pid);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace

namespace {

// The output's thread waits on these calls: a state store that hangs must not hold up delivery
// for the 30 s a state update may wait.
RedisStoreOptions with_short_waits(RedisStoreOptions store) {
  store.timeouts.connect = std::min(store.timeouts.connect, std::chrono::milliseconds(2'000));
  store.timeouts.io = std::min(store.timeouts.io, std::chrono::milliseconds(2'000));
  return store;
}

}  // namespace

OutboxJournal::OutboxJournal(RedisStoreOptions store, OutboxJournalOptions options,
                             std::function<bool(long long pid)> process_gone)
    : store_(with_short_waits(store)),
      options_(std::move(options)),
      process_gone_(process_gone ? std::move(process_gone) : no_such_process),
      // Beside the state prefix, not under it: walks of the states never meet these keys.
      index_key_(store.prefix + ".outbox:index") {}

std::string OutboxJournal::index_field(const std::string& instance) const {
  return nlohmann::json::array({instance, options_.output}).dump();
}

// The hash tag keeps an instance's list and its marks in one slot.
std::string OutboxJournal::list_key(const std::string& instance) const {
  return fmt::format("{}.outbox:{{{}|{}}}:list", store_.layout().prefix(), instance,
                     options_.output);
}
std::string OutboxJournal::owner_key(const std::string& instance) const {
  return fmt::format("{}.outbox:{{{}|{}}}:owner", store_.layout().prefix(), instance,
                     options_.output);
}
std::string OutboxJournal::claim_key(const std::string& instance) const {
  return fmt::format("{}.outbox:{{{}|{}}}:claim", store_.layout().prefix(), instance,
                     options_.output);
}

RedisReply OutboxJournal::command(const std::string& key, std::vector<std::string> args) {
  std::vector<PipelinedReply> replies = store_.conn().pipeline({{key, std::move(args)}});
  if (replies.at(0).failed()) throw RedisReplyError(replies[0].error);
  return std::move(replies[0].reply);
}

void OutboxJournal::register_list() {
  if (registered_) return;
  registered_ = true;
  try {
    keep_alive(true);
  } catch (...) {
    registered_ = false;
    throw;
  }
}

void OutboxJournal::keep_alive(bool now) {
  const auto at = Clock::now();
  if (!now && renewed_ && at - *renewed_ < options_.owner_ttl / 3) return;
  const std::string key = owner_key(options_.instance_id);
  command(key, {"SET", key, "1", "PX", std::to_string(options_.owner_ttl.count())});
  // Written again with every renewal: a state store that restarted empty must still lead the
  // others to this list.
  if (registered_) {
    command(index_key_, {"HSET", index_key_, index_field(options_.instance_id), "1"});
  }
  renewed_ = at;
}

void OutboxJournal::append(const std::vector<std::string>& entries) {
  if (entries.empty()) return;
  register_list();
  const std::string key = list_key(options_.instance_id);
  for (std::size_t from = 0; from < entries.size(); from += kChunk) {
    std::vector<std::string> args{"RPUSH", key};
    const std::size_t to = std::min(entries.size(), from + kChunk);
    args.insert(args.end(), entries.begin() + static_cast<long>(from),
                entries.begin() + static_cast<long>(to));
    command(key, std::move(args));
  }
}

void OutboxJournal::remove(const std::vector<std::string>& entries) {
  if (entries.empty() || !registered_) return;
  const std::string key = list_key(options_.instance_id);
  for (std::size_t from = 0; from < entries.size(); from += kChunk) {
    std::vector<PipelinedCommand> commands;
    const std::size_t to = std::min(entries.size(), from + kChunk);
    for (std::size_t i = from; i < to; ++i) {
      commands.push_back({key, {"LREM", key, "1", entries[i]}});
    }
    for (const PipelinedReply& reply : store_.conn().pipeline(commands)) {
      if (reply.failed()) throw RedisReplyError(reply.error);
    }
  }
}

bool OutboxJournal::owner_gone(const std::string& instance) {
  const std::string key = owner_key(instance);
  if (command(key, {"EXISTS", key}).integer == 0) return true;
  // A process of this machine that no longer runs needs no waiting for its mark to expire.
  const auto parts = host_and_pid(instance);
  return parts && parts->first == options_.host_name && parts->second != ::getpid() &&
         process_gone_(parts->second);
}

std::vector<OutboxJournal::Taken> OutboxJournal::take_over() {
  std::vector<Taken> taken;
  const RedisReply index = command(index_key_, {"HGETALL", index_key_});
  for (std::size_t i = 0; i + 1 < index.elements.size(); i += 2) {
    const std::string& field = index.elements[i].str;
    const nlohmann::json names = nlohmann::json::parse(field, nullptr, false);
    if (!names.is_array() || names.size() != 2 || !names[0].is_string() ||
        names[1] != options_.output) {
      continue;
    }
    const std::string instance = names[0].get<std::string>();
    if (instance == options_.instance_id || !owner_gone(instance)) continue;
    const std::string claim = claim_key(instance);
    const RedisReply claimed = command(claim, {"SET", claim, options_.instance_id, "NX", "PX",
                                               std::to_string(kClaimTime.count())});
    if (claimed.is_nil()) continue;  // another instance is taking it
    const std::string list = list_key(instance);
    Taken one{instance, {}};
    for (RedisReply& entry : command(list, {"LRANGE", list, "0", "-1"}).elements) {
      one.entries.push_back(std::move(entry.str));
    }
    // Ours first, then theirs removed: a crash in between leaves a duplicate, not a loss.
    append(one.entries);
    command(list, {"DEL", list, owner_key(instance), claim});
    command(index_key_, {"HDEL", index_key_, field});
    if (!one.entries.empty()) taken.push_back(std::move(one));
  }
  return taken;
}

void OutboxJournal::release() {
  if (!registered_) return;
  const std::string list = list_key(options_.instance_id);
  if (command(list, {"LLEN", list}).integer == 0) {
    command(list, {"DEL", list, owner_key(options_.instance_id)});
    command(index_key_, {"HDEL", index_key_, index_field(options_.instance_id)});
  } else {
    command(list, {"DEL", owner_key(options_.instance_id)});
  }
  registered_ = false;
}

void OutboxJournal::discard() {
  if (!registered_) return;
  registered_ = false;
  const std::string list = list_key(options_.instance_id);
  command(list, {"DEL", list, owner_key(options_.instance_id)});
  command(index_key_, {"HDEL", index_key_, index_field(options_.instance_id)});
}

}  // namespace kelpwarden
