/*
 * Builds the operator's list of tracked states in three stages. Keys are scanned family by family
 * and their values fetched a page at a time, each ending up as parsed JSON or as the reason it
 * cannot be read. Each result then becomes a row, is filtered, and gets its phase from the rule's
 * alert window and the silences. Last, the rows are sorted and cut to the wanted length. The read
 * limit acts in the first stage, before the filters, so a filtered listing may come out shorter
 * than that limit even when more states would match.
 */
#include "rules/state_listing.h"

#include <fmt/format.h>

#include <variant>

#include <algorithm>
#include <map>
#include <tuple>

#include "core/json_text.h"
#include "rules/row_evaluation.h"
#include "state/decision_history.h"
#include "store/redis_store.h"
#include "store/store_errors.h"

namespace kelpwarden {
namespace {

// The ':' must follow the family directly: with "metricquery", the name "metricquery:cpu" passes,
// but "metricquery" and "metricquery2:cpu" do not. The size test comes first because it keeps the
// index of that ':' inside the name.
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
    // A rule outside the metricquery family, such as one of the daemon's own, gets no window and
    // costs no read.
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
    // The absence of a window is remembered too, so a rule with many tracked objects is asked for
    // once, whatever the outcome.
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
                                  double now, bool* more) {
  // (id, record or the reason it cannot be read), as listed.
  std::vector<std::pair<std::string, std::variant<nlohmann::json, std::string>>> read;
  bool cut = false;
  const KeyLayout& layout = state_store.layout();
  const auto read_family = [&](const std::string& family) {
    state_store.scan_pages(
        family, [&](RedisConnection& node, const std::vector<std::string>& keys) {
          std::vector<std::string> ids;
          std::vector<std::vector<std::string>> gets;
          for (const std::string& key : keys) {
            std::string id = layout.listed_name(key);
            if (DecisionHistory::is_history_name(id)) continue;
            // Keys of this page that wait in `gets` are not in `read` yet, so both are counted:
            // with a limit of 100, 90 read and 10 waiting, the next key sets `cut`. History names
            // are skipped before this test and use up none of the limit.
            if (wanted.read_limit > 0 && read.size() + gets.size() >= wanted.read_limit) {
              cut = true;
              break;
            }
            ids.push_back(std::move(id));
            gets.push_back({"GET", key});
          }
          // A page that held nothing but history names, or came after the limit was reached, needs
          // no round trip.
          if (gets.empty()) return;
          const std::vector<PipelinedReply> replies = node.pipeline(gets);
          for (std::size_t i = 0; i < replies.size(); ++i) {
            const RedisReply& reply = replies[i].reply;
            // `ids` and `gets` grow together, so reply i belongs to ids[i]. One failed GET becomes
            // a problem row and leaves the rest of the page usable.
            if (replies[i].failed()) {
              read.emplace_back(ids[i], replies[i].error);
              continue;
            }
            if (reply.type != RedisReply::Type::kString || reply.str.empty()) continue;  // gone
            try {
              read.emplace_back(ids[i], parse_record(reply.str));
            } catch (const std::exception& error) {
              read.emplace_back(ids[i], fmt::format("the value stored under {} is not JSON: {}",
                                                    layout.full_key(ids[i]), error.what()));
            }
          }
        });
  };
  if (wanted.rule_key) {
    read_family(*wanted.rule_key);
  } else {
    // Under a read limit the rules' states are read first, and the daemon's own get what is left.
    for (const char* family : {kRuleFamily, kOwnFamily}) read_family(family);
  }
  if (more) *more = cut;
  AlertWindows windows(check_store);
  std::vector<StateRow> rows;
  for (const auto& [id, found] : read) {
    if (const std::string* why = std::get_if<std::string>(&found)) {
      StateRow unreadable;
      // An unreadable record has no known state, so it skips the filters and is listed whatever
      // was asked for. Its id doubles as the rule to give it a place in the sort order.
      unreadable.id = unreadable.rule = id;
      unreadable.problem = *why;
      rows.push_back(std::move(unreadable));
      continue;
    }
    StateRow row = read_state_row(id, std::get<nlohmann::json>(found), now);
    if (row.problem.empty()) {
      if (wanted.state && row.state != *wanted.state) continue;
      if (wanted.problems_only && row.state == "normal") continue;
      // The window is looked up after the filters, so rows that are dropped cause no read of the
      // check store.
      const std::optional<double> window = windows.of(row.rule);
      row.phase = row.state == "normal" ? "-"
                  : window              ? std::string(alert_phase(row.state, row.held, *window))
                                        : "?";
      // The order of these assignments is the order of precedence: "recovering" replaces the phase
      // from the window, and "silenced" below replaces both.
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
  // The id comes last as a tie-breaker, which keeps the order definite for rows that share rule,
  // host and object, such as unreadable ones without a host.
  std::sort(rows.begin(), rows.end(), [](const StateRow& a, const StateRow& b) {
    return std::tie(a.rule, a.host, a.object, a.id) < std::tie(b.rule, b.host, b.object, b.id);
  });
  // The cut has to follow the sort, so that the rows kept are the first in sorted order. It does
  // not touch `more`, which tells of the read limit alone.
  if (wanted.limit > 0 && rows.size() > wanted.limit) rows.resize(wanted.limit);
  return rows;
}

}  // namespace kelpwarden
