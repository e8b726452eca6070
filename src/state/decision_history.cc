#include "state/decision_history.h"

#include <fmt/format.h>

#include <charconv>

#include "store/redis_store.h"
#include "store/store_errors.h"

namespace kelpwarden {
namespace {

constexpr std::string_view kHistoryFamily = "kelpwarden-history:";

std::string number_text(double value) {
  return nlohmann::json(value).dump();
}

std::optional<double> number_of(const std::string& text) {
  double value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

nlohmann::json threshold_of(const std::string& text) {
  if (text.empty()) return nullptr;
  try {
    return nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception&) {
    return text;
  }
}

}  // namespace

DecisionHistory::DecisionHistory(RedisStore& store) : store_(store) {}

std::string DecisionHistory::name_of(std::string_view objid) {
  std::string name(kHistoryFamily);
  name.append(objid);
  return name;
}

bool DecisionHistory::is_history_name(std::string_view name) {
  return name.substr(0, kHistoryFamily.size()) == kHistoryFamily;
}

std::optional<std::string> DecisionHistory::append(const std::vector<HistoryEntry>& entries) {
  if (entries.empty()) return std::nullopt;
  std::vector<PipelinedCommand> commands;
  commands.reserve(entries.size());
  const std::string length = std::to_string(kDecisionHistoryLength);
  for (const HistoryEntry& entry : entries) {
    const std::string key = store_.layout().full_key(name_of(entry.objid));
    std::vector<std::string> args{"XADD",
                                  key,
                                  "MAXLEN",
                                  length,
                                  "*",
                                  "time",
                                  number_text(entry.time),
                                  "from",
                                  entry.from,
                                  "to",
                                  entry.to,
                                  "decision",
                                  entry.decision,
                                  "reason",
                                  entry.reason};
    if (entry.value) args.insert(args.end(), {"value", number_text(*entry.value)});
    if (!entry.warning.is_null()) args.insert(args.end(), {"warning", entry.warning.dump()});
    if (!entry.critical.is_null()) args.insert(args.end(), {"critical", entry.critical.dump()});
    if (!entry.thresholds_from.empty()) {
      args.insert(args.end(), {"thresholds_from", entry.thresholds_from});
    }
    if (!entry.silence.empty()) args.insert(args.end(), {"silence", entry.silence});
    commands.push_back(PipelinedCommand{key, std::move(args)});
  }
  std::string error;
  try {
    for (const PipelinedReply& reply : store_.conn().pipeline(commands)) {
      if (reply.failed() && error.empty()) error = reply.error;
    }
  } catch (const std::exception& failure) {
    error = failure.what();
  }
  if (error.empty()) {
    failing_ = false;
    return std::nullopt;
  }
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
  for (const PipelinedReply& reply : store_.conn().pipeline(commands)) {
    if (reply.failed()) throw StoreError("cannot remove a decision history: " + reply.error);
  }
}

std::vector<HistoryEntry> DecisionHistory::latest(std::string_view objid, std::size_t count) {
  const std::string key = store_.layout().full_key(name_of(objid));
  const std::vector<PipelinedReply> replies = store_.conn().pipeline(
      {PipelinedCommand{key, {"XREVRANGE", key, "+", "-", "COUNT", std::to_string(count)}}});
  const PipelinedReply& reply = replies.front();
  if (reply.failed()) throw StoreError("cannot read the decision history: " + reply.error);
  std::vector<HistoryEntry> entries;
  for (const RedisReply& item : reply.reply.elements) {
    if (item.elements.size() != 2) continue;
    HistoryEntry entry;
    entry.objid = std::string(objid);
    const std::vector<RedisReply>& fields = item.elements[1].elements;
    for (std::size_t i = 0; i + 1 < fields.size(); i += 2) {
      const std::string& field = fields[i].str;
      const std::string& text = fields[i + 1].str;
      if (field == "time") {
        entry.time = number_of(text).value_or(0);
      } else if (field == "value") {
        entry.value = number_of(text);
      } else if (field == "warning") {
        entry.warning = threshold_of(text);
      } else if (field == "critical") {
        entry.critical = threshold_of(text);
      } else if (field == "thresholds_from") {
        entry.thresholds_from = text;
      } else if (field == "from") {
        entry.from = text;
      } else if (field == "to") {
        entry.to = text;
      } else if (field == "decision") {
        entry.decision = text;
      } else if (field == "reason") {
        entry.reason = text;
      } else if (field == "silence") {
        entry.silence = text;
      }
    }
    entries.push_back(std::move(entry));
  }
  return entries;
}

}  // namespace kelpwarden
