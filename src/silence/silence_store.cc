/*
 * Keeps silences in Redis, one JSON record per key, each with an expiry so that ended ones vanish
 * without a sweep. Adding, ending and extending go through write, which sets the whole record and
 * its expiry anew; expire and extend first read the stored record and change its times. The
 * listing passes over records it cannot read and can report them to the caller.
 */
#include "silence/silence_store.h"

#include <fmt/format.h>

#include <cmath>
#include <random>
#include <stdexcept>

#include "core/json_text.h"
#include "store/redis_store.h"
#include "store/store_errors.h"

namespace kelpwarden {
namespace {

constexpr const char* kFamily = "silence";

std::string key_name(const std::string& id) {
  return std::string(kFamily) + ":" + id;
}

}  // namespace

// Twelve digits of 4 random bits each, 48 bits in all, drawn from random_device itself and not
// from a seeded generator.
std::string SilenceStore::new_id() {
  std::random_device device;
  std::uniform_int_distribution<unsigned> digit(0, 15);
  std::string id;
  for (int i = 0; i < 12; ++i) id += "0123456789abcdef"[digit(device)];
  return id;
}

void SilenceStore::write(const Silence& silence) {
  // EXAT takes whole Unix seconds, and rounding up means that a fractional end does not shorten
  // the time a record is kept.
  const long long keep_until = static_cast<long long>(std::ceil(silence.ends_at + kKeptAfterEnd));
  const std::string key = store_.layout().full_key(key_name(silence.id));
  const std::vector<PipelinedReply> replies = store_.conn().pipeline({PipelinedCommand{
      key, {"SET", key, silence.to_json().dump(), "EXAT", std::to_string(keep_until)}}});
  if (replies.at(0).failed()) throw RedisReplyError(replies[0].error);
}

void SilenceStore::add(const Silence& silence) {
  write(silence);
}

std::vector<Silence> SilenceStore::all(std::vector<std::string>* unreadable) {
  // Without a list to fill, unreadable records are passed over silently.
  const auto skip = [unreadable](const std::string& name, const std::string& why) {
    if (unreadable) unreadable->push_back(fmt::format("{}: {}", name, why));
  };
  // Every record in one pipeline (one round trip per node), not one GET each.
  const std::vector<std::string> names = store_.keys(kFamily);
  std::vector<PipelinedCommand> reads;
  reads.reserve(names.size());
  for (const std::string& name : names) {
    std::string key = store_.layout().full_key(name);
    reads.push_back(PipelinedCommand{key, {"GET", key}});
  }
  const std::vector<PipelinedReply> replies =
      reads.empty() ? std::vector<PipelinedReply>() : store_.conn().pipeline(reads);
  std::vector<Silence> silences;
  silences.reserve(names.size());
  for (std::size_t i = 0; i < names.size(); ++i) {
    // names, reads and replies share positions, so a failure is reported under the name it belongs
    // to.
    const PipelinedReply& reply = replies[i];
    if (reply.failed()) {
      skip(names[i], reply.error);
      continue;
    }
    if (reply.reply.is_nil() ||
        (reply.reply.type == RedisReply::Type::kString && reply.reply.str.empty())) {
      continue;  // ended and gone since the listing
    }
    if (reply.reply.type != RedisReply::Type::kString) {
      skip(names[i], "unexpected reply to GET");
      continue;
    }
    try {
      silences.push_back(Silence::from_json(parse_record(reply.reply.str)));
    } catch (const SilenceError& error) {
      skip(names[i], error.what());
    } catch (const nlohmann::json::exception& error) {
      skip(names[i],
           fmt::format("the value stored under {} is not JSON: {}", reads[i].key, error.what()));
    } catch (const std::length_error& error) {
      skip(names[i], fmt::format("the value stored under {}: {}", reads[i].key, error.what()));
    }
  }
  return silences;
}

bool SilenceStore::expire(const std::string& id, double now) {
  const std::optional<nlohmann::json> record = store_.get(key_name(id));
  if (!record) return false;
  Silence silence = Silence::from_json(*record);
  if (silence.ends_at <= now) return false;
  // The silence is ended, not deleted: active_at needs now < ends_at, so it is inactive from this
  // moment, while the record stays for kKeptAfterEnd more.
  silence.ends_at = now;
  // A silence that has not begun would otherwise start after its end.
  if (silence.starts_at > now) silence.starts_at = now;
  write(silence);
  return true;
}

std::optional<Silence> SilenceStore::extend(const std::string& id, double ends_at, double now) {
  const std::optional<nlohmann::json> record = store_.get(key_name(id));
  if (!record) return std::nullopt;
  Silence silence = Silence::from_json(*record);
  // An ended silence is not revived; the caller gets the same answer as for an unknown id.
  if (silence.ends_at <= now) return std::nullopt;
  silence.ends_at = ends_at;
  write(silence);
  return silence;
}

}  // namespace kelpwarden
