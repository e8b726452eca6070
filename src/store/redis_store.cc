/*
 * Keeps JSON values in Redis under prefixed keys and lists those keys. Names are turned into full
 * keys by layout_, and commands go out through conn_, whose replies are checked for the expected
 * type before use. The listing methods all build a glob pattern and end in scan_pattern, which
 * walks the nodes page by page; scan_keys collects its pages into one list without duplicates,
 * while scan_pages hands them straight to the caller.
 */
#include "store/redis_store.h"

#include <fmt/format.h>

#include <unordered_set>

#include "core/json_text.h"
#include "store/store_errors.h"

namespace kelpwarden {
namespace {

// command serves only to name the culprit in the error text.
long long integer_reply(const RedisReply& reply, std::string_view command) {
  if (reply.type != RedisReply::Type::kInteger) {
    throw StoreError(fmt::format("unexpected reply to {}", command));
  }
  return reply.integer;
}

}  // namespace

// The section name becomes the label used in connection errors. Time-outs are not taken from the
// settings and keep the defaults of RedisStoreOptions.
RedisStoreOptions store_options(const StoreSettings& settings) {
  RedisStoreOptions options;
  options.host = settings.host;
  options.prefix = settings.prefix;
  options.port = settings.port;
  options.username = settings.username;
  options.password = settings.password;
  options.tls = settings.tls;
  options.label = settings.section;
  options.database = settings.database;
  return options;
}

// An empty user name or password counts as not set. Otherwise an empty password would make the
// connection send AUTH, which it does whenever the field has a value.
RedisEndpoint RedisStore::connection_arguments(const RedisStoreOptions& options) {
  RedisEndpoint endpoint;
  endpoint.host = options.host;
  endpoint.port = options.port;
  if (options.username && !options.username->empty()) endpoint.username = options.username;
  if (options.password && !options.password->empty()) endpoint.password = options.password;
  endpoint.tls = options.tls;
  endpoint.label = options.label;
  endpoint.database = options.database;
  return endpoint;
}

// An empty factory selects the hiredis client with the time-outs from options; a factory passed in
// has to bring its own.
RedisStore::RedisStore(RedisStoreOptions options, RedisConnectionFactory factory)
    : layout_(options.prefix),
      conn_(connection_arguments(options),
            factory ? std::move(factory) : hiredis_connection_factory(options.timeouts)) {}

// Encoding comes first, so a value that cannot be dumped, such as a string with invalid UTF-8,
// throws before anything is sent. True only for the status OK.
bool RedisStore::set(std::string_view name, const nlohmann::json& value) {
  std::string encoded;
  try {
    encoded = value.dump();
  } catch (const nlohmann::json::exception& error) {
    throw ValueCodingError(fmt::format("cannot encode the value for {}: {}", name, error.what()));
  }
  const RedisReply reply = conn_.set(layout_.full_key(name), encoded);
  return reply.type == RedisReply::Type::kStatus && reply.str == "OK";
}

std::optional<nlohmann::json> RedisStore::get(std::string_view name) {
  const std::string key = layout_.full_key(name);
  const RedisReply reply = conn_.get(key);
  if (reply.is_nil()) return std::nullopt;
  if (reply.type != RedisReply::Type::kString) throw StoreError("unexpected reply to GET");
  // An empty string is treated like a missing key rather than as broken JSON.
  if (reply.str.empty()) return std::nullopt;
  try {
    return parse_record(reply.str);
  } catch (const nlohmann::json::exception& error) {
    throw ValueCodingError(
        fmt::format("the value stored under {} is not JSON: {}", key, error.what()));
  } catch (const std::length_error& error) {
    throw ValueCodingError(fmt::format("the value stored under {}: {}", key, error.what()));
  }
}

// With a single key the count is 1 or 0.
long long RedisStore::exists(std::string_view name) {
  return integer_reply(conn_.exists(layout_.full_key(name)), "EXISTS");
}

long long RedisStore::del(std::string_view name) {
  return integer_reply(conn_.del(layout_.full_key(name)), "DEL");
}

// The separator after the name keeps a search for ab from also listing what lies under abc.
std::vector<std::string> RedisStore::keys(std::string_view name) {
  return scan_keys(layout_.prefix() + KeyLayout::kSeparator + glob_escape(name) +
                   KeyLayout::kSeparator + "*");
}

std::vector<std::string> RedisStore::all_keys() {
  return scan_keys(layout_.prefix() + KeyLayout::kSeparator + "*");
}

// An empty name selects everything under the prefix. Pages hold full stored keys and may repeat a
// key, so the callback must cope with seeing one twice.
void RedisStore::scan_pages(
    std::string_view name,
    const std::function<void(RedisConnection&, const std::vector<std::string>&)>& page) {
  scan_pattern(name.empty() ? layout_.prefix() + KeyLayout::kSeparator + "*"
                            : layout_.prefix() + KeyLayout::kSeparator + glob_escape(name) +
                                  KeyLayout::kSeparator + "*",
               page);
}

void RedisStore::scan_pattern(
    const std::string& pattern,
    const std::function<void(RedisConnection&, const std::vector<std::string>&)>& page) {
  conn_.for_each_node([&](RedisConnection& node) {
    // A cursor means something only to the node that issued it, so each node starts its own walk.
    std::string cursor = "0";
    // 0 both starts and ends a walk, hence the test at the end: cursors 0, 17, 0 make two calls.
    do {
      const RedisReply reply =
          node.command({"SCAN", cursor, "MATCH", pattern, "COUNT", std::to_string(kScanCount)});
      if (reply.type != RedisReply::Type::kArray || reply.elements.size() != 2 ||
          reply.elements[1].type != RedisReply::Type::kArray) {
        throw StoreError("unexpected reply to SCAN");
      }
      cursor = reply.elements[0].str;
      std::vector<std::string> keys;
      keys.reserve(reply.elements[1].elements.size());
      for (const RedisReply& key : reply.elements[1].elements) keys.push_back(key.str);
      // An empty page is not the end, since MATCH filters after the keys are picked; only the
      // cursor tells. The node is passed along so that the callback can send commands where these
      // keys live.
      if (!keys.empty()) page(node, keys);
    } while (cursor != "0");
  });
}

std::vector<std::string> RedisStore::scan_keys(const std::string& pattern) {
  // SCAN walks the key space in small steps without blocking the server, on every node of a
  // cluster (each holds only its own slots' keys); a key may come twice.
  std::vector<std::string> names;
  // Compares full keys, while the result holds their listed names in the order first seen.
  std::unordered_set<std::string> seen;
  scan_pattern(pattern, [&](RedisConnection&, const std::vector<std::string>& keys) {
    for (const std::string& key : keys) {
      if (seen.insert(key).second) names.push_back(layout_.listed_name(key));
    }
  });
  return names;
}

}  // namespace kelpwarden
