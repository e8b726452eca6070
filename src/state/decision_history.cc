/*
 * Keeps one Redis list of JSON texts for each object, under a key that append(), remove() and
 * latest() derive the same way, through name_of() and the store's layout. append() encodes
 * entries, pushes them at the head and trims lists that grew too long; latest() reads from the
 * head and parses the texts back into entries. The formats of encode() and latest() must therefore
 * change together. Failures reach the caller differently: append() returns an error text, while
 * the other two throw StoreError on a failed reply.
 */
#include "state/decision_history.h"

#include <fmt/format.h>

#include "core/json_text.h"
#include "store/redis_store.h"
#include "store/store_errors.h"

namespace kelpwarden {
namespace {

// Shared by name_of() and is_history_name(); lists already stored under this prefix are no longer
// found if it changes.
constexpr std::string_view kHistoryFamily = "kelpwarden-history:";

}  // namespace

DecisionHistory::DecisionHistory(RedisStore& store) : store_(store) {}

std::string DecisionHistory::name_of(std::string_view objid) {
  std::string name(kHistoryFamily);
  name.append(objid);
  return name;
}

bool DecisionHistory::is_history_name(std::string_view name) {
  // substr() clamps to the name's length, so a name shorter than the prefix compares unequal
  // instead of throwing.
  return name.substr(0, kHistoryFamily.size()) == kHistoryFamily;
}

// The objid is not written into the text: latest() fills it in from its own argument.
std::string DecisionHistory::encode(const HistoryEntry& entry) {
  // The keys in the sorted order in which a document's dump() writes them; the optional ones left
  // out when empty.
  std::string text;
  text.reserve(160 + entry.objid.size());
  // An empty text means the first key, which opens the object, so the fields need not know which
  // comes first: without a critical threshold the text starts with {"decision":. Names go in
  // unescaped and must be plain literals.
  const auto key = [&text](std::string_view name) {
    text += text.empty() ? '{' : ',';
    text += '"';
    text += name;
    text += "\":";
  };
  const auto text_field = [&](std::string_view name, const std::string& value) {
    key(name);
    append_json_string(text, value);
  };
  if (!entry.critical.is_null()) {
    key("critical");
    text += entry.critical.dump();
  }
  text_field("decision", entry.decision);
  text_field("from", entry.from);
  text_field("reason", entry.reason);
  if (!entry.silence.empty()) text_field("silence", entry.silence);
  if (!entry.thresholds_from.empty()) text_field("thresholds_from", entry.thresholds_from);
  key("time");
  text += nlohmann::json(entry.time).dump();
  text_field("to", entry.to);
  if (entry.value) {
    key("value");
    text += nlohmann::json(*entry.value).dump();
  }
  if (!entry.warning.is_null()) {
    key("warning");
    text += entry.warning.dump();
  }
  text += '}';
  return text;
}

std::optional<std::string> DecisionHistory::append(const std::vector<HistoryEntry>& entries) {
  if (entries.empty()) return std::nullopt;
  std::vector<PipelinedCommand> commands;
  commands.reserve(entries.size());
  // Pushed in the order given, so of two entries for one object the later one ends up nearer the
  // head.
  for (const HistoryEntry& entry : entries) {
    const std::string key = store_.layout().full_key(name_of(entry.objid));
    std::string encoded;
    try {
      encoded = encode(entry);
    } catch (const nlohmann::json::exception&) {
      continue;  // an override name that is not UTF-8: the entry cannot be written as JSON
    }
    commands.push_back(PipelinedCommand{key, {"LPUSH", key, std::move(encoded)}});
  }
  std::string error;
  // Keeps the first error of both round trips. When the pipeline throws, the replies stay empty
  // and the loop over them below does nothing.
  const auto run = [&error, this](const std::vector<PipelinedCommand>& pipeline) {
    std::vector<PipelinedReply> replies;
    try {
      replies = store_.conn().pipeline(pipeline);
    } catch (const std::exception& failure) {
      if (error.empty()) error = failure.what();
    }
    for (const PipelinedReply& reply : replies) {
      if (reply.failed() && error.empty()) error = reply.error;
    }
    return replies;
  };
  // LPUSH answers the list's length: only the few lists that outgrew the cap are cut, in a second
  // round trip (most lists never reach it, and a cut per entry cost the server a command each).
  const std::vector<PipelinedReply> pushed = run(commands);
  std::vector<PipelinedCommand> cuts;
  // LTRIM's end index is inclusive: a cap of 100 gives "99", which keeps items 0 to 99.
  const std::string last = std::to_string(kDecisionHistoryLength - 1);
  for (std::size_t i = 0; i < pushed.size(); ++i) {
    // Replies pair with commands by index. A length of 100 is left alone, 101 is cut; if a cut
    // fails, the next push reports a length above the cap again and so retries it.
    const RedisReply& length = pushed[i].reply;
    if (pushed[i].failed() || length.type != RedisReply::Type::kInteger ||
        length.integer <= static_cast<long long>(kDecisionHistoryLength)) {
      continue;
    }
    const std::string& key = commands[i].key;
    cuts.push_back(PipelinedCommand{key, {"LTRIM", key, "0", last}});
  }
  if (!cuts.empty()) run(cuts);
  if (error.empty()) {
    failing_ = false;
    return std::nullopt;
  }
  // Only the first failure of a run is returned: calls that fail, fail, succeed and fail give an
  // error, nothing, nothing and an error. An empty result is thus no proof that the entries were
  // written.
  if (failing_) return std::nullopt;
  failing_ = true;
  return error;
}

void DecisionHistory::remove(const std::vector<std::string>& objids) {
  if (objids.empty()) return;
  std::vector<PipelinedCommand> commands;
  commands.reserve(objids.size());
  for (const std::string& objid : objids) {
    const std::string key = store_.layout().full_key(name_of(objid));
    commands.push_back(PipelinedCommand{key, {"DEL", key}});
  }
  // DEL of a missing key answers 0, not an error, so objects without a history pass. The throw
  // comes after the whole pipeline was sent, so other histories may already be gone; repeating the
  // call is harmless.
  for (const PipelinedReply& reply : store_.conn().pipeline(commands)) {
    if (reply.failed()) throw StoreError("cannot remove a decision history: " + reply.error);
  }
}

std::vector<HistoryEntry> DecisionHistory::latest(std::string_view objid, std::size_t count) {
  // Without this, count - 1 below would wrap around to the largest size_t. LRANGE's end is
  // inclusive too, so a count of 1 asks for 0 to 0.
  if (count == 0) return {};
  const std::string key = store_.layout().full_key(name_of(objid));
  const std::vector<PipelinedReply> replies = store_.conn().pipeline(
      {PipelinedCommand{key, {"LRANGE", key, "0", std::to_string(count - 1)}}});
  const PipelinedReply& reply = replies.front();
  if (reply.failed()) throw StoreError("cannot read the decision history: " + reply.error);
  std::vector<HistoryEntry> entries;
  // A missing list reads as an empty array and gives no entries. Items that do not parse or are no
  // object are skipped, so the result can be shorter than count.
  for (const RedisReply& item : reply.reply.elements) {
    nlohmann::json text;
    try {
      text = parse_record(item.str);
    } catch (const std::exception&) {
      continue;
    }
    if (!text.is_object()) continue;
    HistoryEntry entry;
    entry.objid = std::string(objid);
    entry.time = text.value("time", 0.0);
    if (const auto value = text.find("value"); value != text.end() && value->is_number()) {
      entry.value = value->get<double>();
    }
    // Keys that encode() left out come back as null or empty, the values for which it omits them.
    entry.warning = text.value("warning", nlohmann::json());
    entry.critical = text.value("critical", nlohmann::json());
    entry.thresholds_from = text.value("thresholds_from", std::string());
    entry.from = text.value("from", std::string());
    entry.to = text.value("to", std::string());
    entry.decision = text.value("decision", std::string());
    entry.reason = text.value("reason", std::string());
    entry.silence = text.value("silence", std::string());
    entries.push_back(std::move(entry));
  }
  return entries;
}

}  // namespace kelpwarden
