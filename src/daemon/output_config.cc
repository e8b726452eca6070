/*
 * Turns the daemon's JSON settings for alert outputs into a flat list of OutputTarget values,
 * ready to use. Alertmanager URLs come first, then webhooks in list order; both kinds go through
 * the same helpers for text keys, origins, login and delivery limits. The first bad setting throws
 * StartupError and no list is returned. Targets that share a kind and origin are numbered last,
 * once the whole list is known.
 */
#include "daemon/output_config.h"

#include <fmt/format.h>

#include <algorithm>
#include <stdexcept>

#include "core/text_codec.h"
#include "core/url.h"
#include "daemon/daemon_config.h"

namespace kelpwarden {
namespace {

// Tells an absent key from a bad one: nothing when optional_key finds none, StartupError when the
// value is not a string or is empty. An empty string therefore never passes for "not set".
std::optional<std::string> text_value(const nlohmann::json& section, const char* key,
                                      const std::string& where) {
  const nlohmann::json* value = optional_key(section, key);
  if (value == nullptr) return std::nullopt;
  if (!value->is_string() || value->get<std::string>().empty()) {
    throw StartupError(fmt::format("The key {} of the section {} must be text", key, where));
  }
  return value->get<std::string>();
}

// scheme://host:port of a URL the target may use; throws naming the key.
std::string checked_origin(const std::string& text, const char* key, const std::string& where) {
  // The path is left out of the result, so two URLs that differ only in their path share an
  // origin; number_alike tells such targets apart.
  try {
    const Url url = parse_url(text);
    return url.scheme + "://" + url.host_port();
  } catch (const std::invalid_argument& error) {
    throw StartupError(fmt::format("The key {} of the section {} is not a usable URL: {}", key,
                                   where, error.what()));
  }
}

// What the section says of delivery: outbox, drain and time-out.
void read_delivery(const nlohmann::json& section, const std::string& where, OutputTarget& target) {
  // Each key that is absent leaves the target's own default in place. The lower bound of 1 refuses
  // an outbox that could hold nothing.
  if (const nlohmann::json* limit = optional_key(section, "outbox_limit")) {
    target.outbox_limit = static_cast<std::size_t>(
        integer_in_range(*limit, where.c_str(), "outbox_limit", 1, 100'000'000));
  }
  // Seconds may be fractional and become whole milliseconds, the remainder cut off: 2.5 gives
  // 2500. Zero is allowed here, unlike for the time-out, which starts at 0.1 (100 ms).
  if (const nlohmann::json* drain = optional_key(section, "drain_secs")) {
    target.drain_time = std::chrono::milliseconds(static_cast<long long>(
        number_in_range(*drain, where.c_str(), "drain_secs", 0, 3600) * 1000));
  }
  if (const nlohmann::json* timeout = optional_key(section, "timeout_secs")) {
    target.timeout = std::chrono::milliseconds(static_cast<long long>(
        number_in_range(*timeout, where.c_str(), "timeout_secs", 0.1, 300) * 1000));
  }
  if (const auto ca = text_value(section, "ca_file", where)) target.ca_file = *ca;
}

bool valid_label_name(const std::string& name) {
  // Without the check for empty, all_of would accept an empty name, as it holds for no characters
  // at all. "team_a" passes, "9a" does not.
  if (name.empty() || std::isdigit(static_cast<unsigned char>(name[0]))) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    // The cast matters: isalnum is undefined for negative values, which a plain char can hold for
    // bytes above 127.
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
  });
}

// The Authorization header of a section: a bearer token, or basic credentials.
std::optional<std::string> authorization(const nlohmann::json& section, const std::string& where,
                                         bool basic_allowed) {
  const auto token_file = text_value(section, "bearer_token_file", where);
  // Where basic login is not allowed, the two keys are not even looked up, so the checks below see
  // neither.
  const auto username = basic_allowed ? text_value(section, "username", where) : std::nullopt;
  const auto password_file =
      basic_allowed ? text_value(section, "password_file", where) : std::nullopt;
  // Both conflicts are settled before a secret file is read, so a contradictory section is
  // reported as such and not as a file problem.
  if (username.has_value() != password_file.has_value()) {
    throw StartupError(
        fmt::format("The section {} needs both username and password_file, or neither", where));
  }
  if (token_file && username) {
    throw StartupError(fmt::format(
        "The section {} has both bearer_token_file and username: one way to log in", where));
  }
  if (token_file) return "Bearer " + read_secret_file(*token_file, where, "bearer_token_file");
  if (username) {
    return "Basic " + base64(*username + ":" + read_secret_file(*password_file, where));
  }
  return std::nullopt;
}

// Numbers the targets that share a kind and origin, so that each has a name of its own.
void number_alike(std::vector<OutputTarget>& targets) {
  for (std::size_t i = 0; i < targets.size(); ++i) {
    // The count includes the target itself, so 1 means it is alone and its ordinal stays
    // untouched.
    int alike = 0;
    for (const OutputTarget& other : targets) {
      alike += other.kind == targets[i].kind && other.origin == targets[i].origin ? 1 : 0;
    }
    if (alike < 2) continue;
    int ordinal = 0;
    // Counting up to and including i gives ordinals from 1 in list order. With origins A, B, A the
    // first gets 1, the second none and the third 2.
    for (std::size_t j = 0; j <= i; ++j) {
      ordinal += targets[j].kind == targets[i].kind && targets[j].origin == targets[i].origin;
    }
    targets[i].ordinal = ordinal;
  }
}

}  // namespace

std::vector<OutputTarget> alertmanager_targets(const nlohmann::json& daemon_config) {
  const auto section = daemon_config.find("alertmanager");
  // No section means no Alertmanager outputs, which is not an error; a section without urls is
  // one.
  if (section == daemon_config.end()) return {};
  const std::string where = "alertmanager";
  if (!section->is_object()) throw StartupError("The section alertmanager is not a JSON object");
  const nlohmann::json* urls = optional_key(*section, "urls");
  if (urls == nullptr) throw StartupError("The section alertmanager has no key urls");
  // With every element known to be a string, the get in the loop below cannot throw a JSON type
  // error.
  if (!urls->is_array() || urls->empty() ||
      !std::all_of(urls->begin(), urls->end(),
                   [](const nlohmann::json& url) { return url.is_string(); })) {
    throw StartupError("The key urls of the section alertmanager must be a list of URLs");
  }
  // Holds what all URLs of the section share. It is filled once and copied per URL, so a secret
  // file is read once however many URLs there are.
  OutputTarget common;
  common.kind = OutputTarget::Kind::alertmanager;
  if (const nlohmann::json* labels = optional_key(*section, "labels")) {
    if (!labels->is_object()) {
      throw StartupError("The key labels of the section alertmanager must be a JSON object");
    }
    for (const auto& [name, value] : labels->items()) {
      if (!valid_label_name(name)) {
        throw StartupError(fmt::format(
            "The label {} of the section alertmanager is not a label name ([a-zA-Z_][a-zA-Z0-9_]*)",
            name));
      }
      // The daemon fills these names itself, so a configured label of the same name would clash
      // with the alert's own value.
      if (std::find(std::begin(kAlertmanagerLabelNames), std::end(kAlertmanagerLabelNames), name) !=
          std::end(kAlertmanagerLabelNames)) {
        throw StartupError(fmt::format(
            "The label {} of the section alertmanager is set by the daemon for each alert", name));
      }
      if (!value.is_string()) {
        throw StartupError(
            fmt::format("The label {} of the section alertmanager must be text", name));
      }
      common.labels[name] = value.get<std::string>();
    }
  }
  common.authorization = authorization(*section, where, true);
  read_delivery(*section, where, common);
  std::vector<OutputTarget> targets;
  for (const nlohmann::json& url : *urls) {
    OutputTarget target = common;
    target.url = url.get<std::string>();
    target.origin = checked_origin(target.url, "urls", where);
    targets.push_back(std::move(target));
  }
  return targets;
}

OutputTarget webhook_target(const nlohmann::json& entry, std::size_t index) {
  // The index serves only to name the entry in error messages: the third entry is reported as
  // webhooks[2].
  const std::string where = fmt::format("webhooks[{}]", index);
  if (!entry.is_object())
    throw StartupError(fmt::format("The section {} is not a JSON object", where));
  OutputTarget target;
  target.kind = OutputTarget::Kind::webhook;
  const auto url = text_value(entry, "url", where);
  if (!url) throw StartupError(fmt::format("The section {} has no key url", where));
  target.url = *url;
  target.origin = checked_origin(target.url, "url", where);
  // The secret is kept apart from the Authorization header, so an entry may have both, either or
  // neither.
  if (const auto secret_file = text_value(entry, "secret_file", where)) {
    target.secret = read_secret_file(*secret_file, where, "secret_file");
  }
  // A webhook logs in with a bearer token or not at all, hence false for basic credentials.
  target.authorization = authorization(entry, where, false);
  read_delivery(entry, where, target);
  return target;
}

std::vector<OutputTarget> output_targets(const nlohmann::json& daemon_config) {
  std::vector<OutputTarget> targets = alertmanager_targets(daemon_config);
  if (const auto hooks = daemon_config.find("webhooks"); hooks != daemon_config.end()) {
    if (!hooks->is_array()) throw StartupError("The section webhooks is not a JSON list");
    for (std::size_t i = 0; i < hooks->size(); ++i) {
      targets.push_back(webhook_target((*hooks)[i], i));
    }
  }
  // Must follow both lists: an ordinal depends on every target, and the per-section functions
  // leave it unset.
  number_alike(targets);
  return targets;
}

}  // namespace kelpwarden
