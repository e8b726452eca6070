#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <fstream>
#include <limits>

#include "core/output_feed.h"
#include "daemon/daemon_config.h"
#include "daemon/output_config.h"
#include "outputs/alertmanager_alerts.h"
#include "outputs/webhook_body.h"
#include "rules/output_notices.h"
#include "support/process.h"

namespace kelpwarden {
namespace {

using json = nlohmann::json;

AlertResult result_of(int rc, double at = 1000) {
  AlertResult result;
  result.alert_hostname = "web01";
  result.alert_object = "cpu0";
  result.rc = rc;
  result.rc_text = rc == 0 ? "back" : "hot";
  result.evaluated_at = at;
  result.measure = rc == 0 ? 10.0 : 99.5;
  result.warning = 80;
  result.critical = 95;
  return result;
}

TEST(RowNoticeTest, WhatTheOutputsHearOfARow) {
  struct Case {
    const char* name;
    int rc;
    RowFacts facts;
    bool expected;  // a notice at all
    bool firing = false;
    bool packet = false;
    int previous_rc = -1;
    const char* reason = "";
  };
  const double inf = std::numeric_limits<double>::infinity();
  const Case cases[] = {
      {"a new problem told at once",
       2,
       {"", 0, 60, true, false, true, DecisionReason::first_sighting},
       true,
       true,
       true,
       -1,
       "first_sighting"},
      {"a problem still pending",
       2,
       {"critical", 30, 60, false, false, false, DecisionReason::none},
       false},
      {"a problem past its window, told",
       2,
       {"critical", 90, 60, true, false, true, DecisionReason::window},
       true,
       true,
       true,
       -1,
       "window"},
      {"a problem past twice its window: no packet, still firing",
       2,
       {"critical", 500, 60, true, false, false, DecisionReason::none},
       true,
       true},
      {"a problem past its window that no packet told (the window was missed)",
       1,
       {"warning", 500, 60, false, false, false, DecisionReason::none},
       true,
       true},
      {"a warning turned critical after it was told: fires at once, the warning ends",
       2,
       {"warning", 0, 60, true, false, false, DecisionReason::none},
       true,
       true,
       false,
       1},
      {"a silenced problem past its window",
       2,
       {"critical", 500, 60, true, true, false, DecisionReason::none},
       false},
      {"a silenced problem turning critical: the warning ends",
       2,
       {"warning", 0, 60, true, true, false, DecisionReason::none},
       true,
       false,
       false,
       1},
      {"a recovery with its packet",
       0,
       {"critical", 0, 60, true, false, true, DecisionReason::recovery},
       true,
       false,
       true,
       2,
       "recovery"},
      {"a recovery that no packet tells still ends the problem",
       0,
       {"critical", 0, 60, false, false, false, DecisionReason::none},
       true,
       false,
       false,
       2},
      {"normal and staying so",
       0,
       {"normal", 500, 60, false, false, false, DecisionReason::none},
       false},
      {"a new normal object with its first-sighting packet",
       0,
       {"", 0, 60, false, false, true, DecisionReason::first_sighting},
       true,
       false,
       true,
       -1,
       "first_sighting"},
      {"no data, told once and firing while it lasts",
       2,
       {"critical", 40, inf, true, false, false, DecisionReason::none},
       true,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<OutputNotice> notice =
        row_notice("metricquery:cpu", "CPU", result_of(c.rc), c.facts);
    ASSERT_EQ(notice.has_value(), c.expected);
    if (!notice) continue;
    EXPECT_EQ(notice->firing, c.firing);
    EXPECT_EQ(notice->packet, c.packet);
    EXPECT_EQ(notice->previous_rc, c.previous_rc);
    EXPECT_EQ(notice->reason, c.reason);
    EXPECT_EQ(notice->rule, "metricquery:cpu");
    EXPECT_EQ(notice->rule_name, "CPU");
    EXPECT_DOUBLE_EQ(notice->since, 1000 - c.facts.duration);
  }
}

TEST(RowNoticeTest, ARemovedProblemEndsUnderItsRule) {
  const std::string record =
      R"({"id":"x","track_start":1,"last_change":2,"last_touched":3,"state":"critical",)"
      R"("data":{"alert_hostname":"web:01","alert_object":"a:b","rc":2,"rc_text":"hot"}})";
  const auto notice =
      removed_state_notice(R"(metricquery:cpu:x:web\:01:a\:b)", record, 5000, "CPU");
  ASSERT_TRUE(notice);
  EXPECT_TRUE(notice->gone);
  EXPECT_FALSE(notice->firing);
  EXPECT_EQ(notice->rule, "metricquery:cpu:x");
  EXPECT_EQ(notice->rule_name, "CPU");
  EXPECT_EQ(notice->previous_rc, 2);
  EXPECT_EQ(notice->result.alert_hostname, "web:01");
  EXPECT_EQ(notice->result.alert_object, "a:b");
  EXPECT_EQ(removed_state_notice(R"(metricquery:cpu:x:web\:01:a\:b)", record, 5000, std::nullopt)
                ->rule_name,
            "metricquery:cpu:x");
  // A normal state, a record of another object, or one that cannot be read: nothing to end.
  std::string normal = record;
  normal.replace(normal.find("critical"), 8, "normal");
  EXPECT_FALSE(removed_state_notice(R"(metricquery:cpu:x:web\:01:a\:b)", normal, 5000, "CPU"));
  EXPECT_FALSE(removed_state_notice("metricquery:cpu:web02:a:b", record, 5000, "CPU"));
  // A state kept from before such names were escaped ends under its rule too.
  EXPECT_EQ(removed_state_notice("metricquery:cpu:x:web:01:a:b", record, 5000, "CPU")->rule,
            "metricquery:cpu:x");
  EXPECT_FALSE(removed_state_notice(R"(metricquery:cpu:x:web\:01:a\:b)", "{nope", 5000, "CPU"));
}

TEST(AlertmanagerAlertsTest, LabelsAnnotationsAndTimes) {
  OutputNotice notice;
  notice.rule = "metricquery:cpu";
  notice.rule_name = "CPU usage";
  notice.result = result_of(2, 1797479170.297);
  notice.since = 1797479100.5;
  notice.firing = true;
  notice.previous_rc = 1;
  const auto alerts = alertmanager_alerts(notice, {{"team", "db"}});
  ASSERT_EQ(alerts.size(), 2u);
  const json body = json::parse(alertmanager_body(alerts, 1797479410.297));
  EXPECT_EQ(body, json::parse(R"([
    {"labels": {"alertname": "metricquery:cpu", "rule": "CPU usage", "host": "web01",
                "object": "cpu0", "severity": "warning", "team": "db"},
     "annotations": {"summary": "hot", "value": "99.5"},
     "endsAt": "2026-12-17T03:46:10.297Z"},
    {"labels": {"alertname": "metricquery:cpu", "rule": "CPU usage", "host": "web01",
                "object": "cpu0", "severity": "critical", "team": "db"},
     "annotations": {"summary": "hot", "value": "99.5"},
     "startsAt": "2026-12-17T03:45:00.500Z", "endsAt": "2026-12-17T03:50:10.297Z"}])"));

  // A recovery ends the alert of the state it left; nothing fires.
  notice.firing = false;
  notice.previous_rc = 2;
  notice.result = result_of(0, 60.25);
  const json ended = json::parse(alertmanager_body(alertmanager_alerts(notice, {}), 0));
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0]["labels"]["severity"], "critical");
  EXPECT_EQ(ended[0]["endsAt"], "1970-01-01T00:01:00.250Z");
  EXPECT_FALSE(ended[0].contains("startsAt"));

  // Texts that are not UTF-8 are mended rather than refused.
  notice.result.alert_hostname = "web\xff";
  const json mended = json::parse(alertmanager_body(alertmanager_alerts(notice, {}), 0));
  EXPECT_EQ(mended[0]["labels"]["host"], "web\xef\xbf\xbd");
}

TEST(WebhookBodyTest, TheDocumentAndItsSignature) {
  OutputNotice notice;
  notice.rule = "metricquery:cpu";
  notice.rule_name = "CPU usage";
  notice.result = result_of(2, 1797479170.297);
  notice.since = 1797479100;
  notice.packet = true;
  notice.reason = "window";
  EXPECT_EQ(json::parse(webhook_body(notice, "vm:1:2")), json::parse(R"({
    "rule": "metricquery:cpu", "rule_name": "CPU usage", "host": "web01", "object": "cpu0",
    "rc": 2, "state": "critical", "text": "hot", "value": 99.5, "warning": 80, "critical": 95,
    "since": "2026-12-17T03:45:00.000Z", "time": "2026-12-17T03:46:10.297Z",
    "reason": "window", "instance": "vm:1:2"})"));
  // RFC 4231, test case 2.
  EXPECT_EQ(webhook_signature("Jefe", "what do ya want for nothing?"),
            "sha256=5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

TEST(OutputChannelTest, EachOutputKeepsWhatItWantsAndDropsItsOldest) {
  OutputFeed feed;
  EXPECT_FALSE(feed.active());
  OutputChannel& hook = feed.add("webhook a", OutputChannel::Interest::packets, 2);
  EXPECT_FALSE(feed.follows_states());
  OutputChannel& am = feed.add("alertmanager b", OutputChannel::Interest::states, 10);
  EXPECT_TRUE(feed.follows_states());
  std::vector<OutputNotice> notices(4);
  notices[0].packet = true;  // a first sighting of a normal object: a packet, no problem
  notices[1].firing = true;
  notices[2].packet = true;
  notices[2].firing = true;
  notices[2].result.alert_object = "third";
  notices[3].packet = true;
  notices[3].previous_rc = 2;
  notices[3].result.alert_object = "fourth";
  feed.publish(notices);
  const auto for_hook = hook.take_all(std::chrono::milliseconds(0));
  ASSERT_EQ(for_hook.size(), 2u);  // three packets, the oldest dropped
  EXPECT_EQ(for_hook[0].result.alert_object, "third");
  EXPECT_EQ(for_hook[1].result.alert_object, "fourth");
  EXPECT_EQ(hook.counters.dropped.load(), 1);
  EXPECT_EQ(am.take_all(std::chrono::milliseconds(0)).size(), 3u);
  EXPECT_EQ(am.counters.dropped.load(), 0);
}

// Firing notices are resends of what an object shows now: never squeezed out by the limit, and
// past it one per object waits; the other notices make room for each other.
TEST(OutputChannelTest, FiringNoticesAreNotSqueezedOutAndOnePerObjectWaits) {
  OutputFeed feed;
  OutputChannel& am = feed.add("alertmanager b", OutputChannel::Interest::states, 5);
  const auto firing = [](const std::string& object, const std::string& text) {
    OutputNotice notice;
    notice.firing = true;
    notice.result.alert_object = object;
    notice.result.rc_text = text;
    return notice;
  };
  std::vector<OutputNotice> cycle;
  for (int i = 0; i < 20; ++i) cycle.push_back(firing(std::to_string(i), "first"));
  feed.publish(cycle);
  for (OutputNotice& notice : cycle) notice.result.rc_text = "second";
  feed.publish(cycle);
  OutputNotice ended;
  ended.previous_rc = 2;
  ended.result.alert_object = "0";
  std::vector<OutputNotice> ends(7, ended);
  feed.publish(ends);
  EXPECT_EQ(am.size(), 21u);
  const std::vector<OutputNotice> taken = am.take_all(std::chrono::milliseconds(0));
  ASSERT_EQ(taken.size(), 21u);
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(taken[i].result.alert_object, std::to_string(i));
    EXPECT_EQ(taken[i].result.rc_text, "second");
  }
  EXPECT_FALSE(taken[20].firing);  // the newest end, after the firing ones
  EXPECT_EQ(am.counters.dropped.load(), 6);
  // Taken: the next notices start afresh.
  feed.publish({firing("0", "third")});
  ASSERT_EQ(am.take_all(std::chrono::milliseconds(0)).size(), 1u);
}

TEST(OutputConfigTest, SectionsAreReadOrRefusedByName) {
  testing::TempDir dir;
  const std::string token = dir.path() + "/token";
  std::ofstream(token) << "s3cret-token\n";
  const std::string empty = dir.path() + "/empty";
  std::ofstream(empty) << "";
  const json config{
      {"alertmanager",
       {{"urls", {"http://am1:9093", "https://am2:9093/prefix/"}},
        {"labels", {{"team", "db"}}},
        {"username", "kw"},
        {"password_file", token},
        {"timeout_secs", 2}}},
      {"webhooks", json::array({{{"url", "https://hooks.example/services/T1/B2/XYZ?token=abc"},
                                 {"secret_file", token},
                                 {"bearer_token_file", token}},
                                {{"url", "https://hooks.example/other"}}})}};
  const std::vector<OutputTarget> targets = output_targets(config);
  ASSERT_EQ(targets.size(), 4u);
  EXPECT_EQ(targets[0].name(), "alertmanager http://am1:9093");
  EXPECT_EQ(targets[1].name(), "alertmanager https://am2:9093");
  EXPECT_EQ(targets[1].url, "https://am2:9093/prefix/");
  EXPECT_EQ(targets[0].authorization, "Basic a3c6czNjcmV0LXRva2Vu");
  EXPECT_EQ(targets[0].labels.at("team"), "db");
  EXPECT_EQ(targets[0].timeout, std::chrono::milliseconds(2000));
  // Names never show the path or query of a webhook's URL, which may hold its token.
  EXPECT_EQ(targets[2].name(), "webhook https://hooks.example:443 #1");
  EXPECT_EQ(targets[3].name(), "webhook https://hooks.example:443 #2");
  EXPECT_EQ(targets[2].secret, "s3cret-token");
  EXPECT_EQ(targets[2].authorization, "Bearer s3cret-token");
  EXPECT_FALSE(targets[3].secret);

  struct Case {
    json config;
    std::string error;
  };
  const Case cases[] = {
      {{{"alertmanager", {{"urls", json::array()}}}},
       "The key urls of the section alertmanager must be a list of URLs"},
      {{{"alertmanager", {{"urls", {"ftp://am:21"}}}}},
       "The key urls of the section alertmanager is not a usable URL"},
      {{{"alertmanager", {{"urls", {"http://am"}}, {"labels", {{"severity", "x"}}}}}},
       "The label severity of the section alertmanager is set by the daemon for each alert"},
      {{{"alertmanager", {{"urls", {"http://am"}}, {"labels", {{"1team", "x"}}}}}},
       "The label 1team of the section alertmanager is not a label name"},
      {{{"alertmanager", {{"urls", {"http://am"}}, {"username", "kw"}}}},
       "The section alertmanager needs both username and password_file, or neither"},
      {{{"alertmanager",
         {{"urls", {"http://am"}},
          {"username", "kw"},
          {"password_file", token},
          {"bearer_token_file", token}}}},
       "The section alertmanager has both bearer_token_file and username"},
      {{{"webhooks", {{"url", "http://x"}}}}, "The section webhooks is not a JSON list"},
      {{{"webhooks", json::array({json::object()})}}, "The section webhooks[0] has no key url"},
      {{{"webhooks", json::array({{{"url", "http://u:p@x/"}}})}},
       "The key url of the section webhooks[0] is not a usable URL"},
      {{{"webhooks", json::array({{{"url", "http://x"}, {"secret_file", empty}}})}},
       "The secret_file " + empty + " of the section webhooks[0] is empty"},
      {{{"webhooks", json::array({{{"url", "http://x"}, {"timeout_secs", 0}}})}},
       "The key timeout_secs of the section webhooks[0] must be a number from 0.1 to 300"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.config.dump());
    try {
      output_targets(c.config);
      ADD_FAILURE() << "accepted";
    } catch (const StartupError& error) {
      EXPECT_NE(std::string(error.what()).find(c.error), std::string::npos) << error.what();
      EXPECT_EQ(std::string(error.what()).find("s3cret"), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace kelpwarden
