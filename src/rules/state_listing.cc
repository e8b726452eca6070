#include "rules/state_listing.h"

#include <algorithm>
#include <map>
#include <tuple>

#include "rules/row_evaluation.h"
#include "store/redis_store.h"
#include "store/store_errors.h"

namespace kelpwarden {
namespace {

bool has_family_prefix(std::string_view name, std::string_view family) {
  return name.size() > family.size() && name.substr(0, family.size()) == family &&
         name[family.size()] == ':';
}

// The alert window of each rule, read once from the check store; nothing when the rule or the
// store cannot be read.
class AlertWindows {
 public:
  explicit AlertWindows(RedisStore* check_store) : check_store_(check_store) {}

  std::optional<double> of(const std::string& rule) {
    const auto known = windows_.find(rule);
    if (known != windows_.end()) return known->second;
    std::optional<double> window;
    if (check_store_ && has_family_prefix(rule, kRuleFamily)) {
      try {
        const auto record = check_store_->get(rule);
        if (record && record->is_object() && record->contains("alert_duration_secs") &&
            (*record)["alert_duration_secs"].is_number()) {
          window = (*record)["alert_duration_secs"].get<double>();
        }
      } catch (const std::exception&) {
        check_store_ = nullptr;  // unreachable: the other rules would fail alike
      }
    }
    windows_[rule] = window;
    return window;
  }

 private:
  RedisStore* check_store_;
  std::map<std::string, std::optional<double>> windows_;
};

}  // namespace

std::vector<StateRow> list_states(RedisStore& state_store, RedisStore* check_store,
                                  const SilenceSet& silences, const StateListing& wanted,
                                  double now) {
  std::vector<std::string> ids;
  if (wanted.rule_key) {
    ids = state_store.keys(*wanted.rule_key);
  } else {
    for (const char* family : {kRuleFamily, kOwnFamily}) {
      for (std::string& id : state_store.keys(family)) ids.push_back(std::move(id));
    }
  }
  AlertWindows windows(check_store);
  std::vector<StateRow> rows;
  for (const std::string& id : ids) {
    std::optional<nlohmann::json> record;
    try {
      record = state_store.get(id);
    } catch (const ValueCodingError& error) {
      StateRow unreadable;
      unreadable.id = unreadable.rule = id;
      unreadable.problem = error.what();
      rows.push_back(std::move(unreadable));
      continue;
    }
    if (!record) continue;  // expired while we listed
    StateRow row = read_state_row(id, *record, now);
    if (row.problem.empty()) {
      if (wanted.state && row.state != *wanted.state) continue;
      if (wanted.problems_only && row.state == "normal") continue;
      const std::optional<double> window = windows.of(row.rule);
      row.phase = row.state == "normal" ? "-"
                  : window              ? std::string(alert_phase(row.state, row.held, *window))
                                        : "?";
      if (row.normal_since) row.phase = "recovering";
      // A normal object has no packet to hold back: a silence over it changes nothing yet.
      if (const Silence* silence =
              row.state == "normal" ? nullptr : silences.match(row.rule, row.host, row.object)) {
        row.phase = "silenced";
        row.silence = silence->id;
      }
    }
    rows.push_back(std::move(row));
  }
  std::sort(rows.begin(), rows.end(), [](const StateRow& a, const StateRow& b) {
    return std::tie(a.rule, a.host, a.object, a.id) < std::tie(b.rule, b.host, b.object, b.id);
  });
  if (wanted.limit > 0 && rows.size() > wanted.limit) rows.resize(wanted.limit);
  return rows;
}

}  // namespace kelpwarden
