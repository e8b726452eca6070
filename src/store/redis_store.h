#pragma once

#include <functional>

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/store_settings.h"
#include "store/key_layout.h"
#include "store/redis_cluster_wrapper.h"

namespace kelpwarden {

struct RedisStoreOptions {
  std::string host = "127.0.0.1";
  int port = 6379;
  std::optional<std::string> username;
  std::optional<std::string> password;
  std::optional<RedisTlsSettings> tls;
  std::string label;  // the store's name in errors
  std::string prefix = std::string(KeyLayout::kDefaultPrefix);
  RedisTimeouts timeouts;
  int database = 0;
};

// The options with which a thread opens its store from the shared settings.
RedisStoreOptions store_options(const StoreSettings& settings);

// A key-value store of JSON values under a key prefix on one Redis server, reached through a
// RedisClusterWrapper that it owns. Creating it makes no request. Values are stored as JSON text
// (doubles round-trip bit for bit). Errors: StoreError subclasses from the connection, the server
// or the value encoding; a missing key is not an error. Owned and used by one thread.
class RedisStore {
 public:
  explicit RedisStore(RedisStoreOptions options = {}, RedisConnectionFactory factory = {});

  // True when the server answers OK.
  bool set(std::string_view name, const nlohmann::json& value);
  // Nothing when the key does not exist or holds an empty value.
  std::optional<nlohmann::json> get(std::string_view name);
  // 1 when the key exists, else 0.
  long long exists(std::string_view name);
  // 1 when a key was removed, 0 when there was none.
  long long del(std::string_view name);
  // Listed names of every key that begins with prefix ":" name ":", each once, in the order the
  // server's SCAN gives them (node after node on a cluster). The name is taken literally (its glob
  // characters escaped); the prefix is a pattern to the server, as it always was.
  std::vector<std::string> keys(std::string_view name);
  // Listed names of every key under the prefix.
  std::vector<std::string> all_keys();
  // Walks the keys listed under `name` (every key under the prefix for an empty name) one SCAN
  // page at a time, on every node of a cluster: `page` gets the node and the page's full keys
  // (a key may come twice).
  void scan_pages(std::string_view name,
                  const std::function<void(RedisConnection& node,
                                           const std::vector<std::string>& full_keys)>& page);

  const KeyLayout& layout() const { return layout_; }
  RedisClusterWrapper& conn() { return conn_; }

 private:
  static RedisEndpoint connection_arguments(const RedisStoreOptions& options);
  std::vector<std::string> scan_keys(const std::string& pattern);
  void scan_pattern(const std::string& pattern,
                    const std::function<void(RedisConnection& node,
                                             const std::vector<std::string>& full_keys)>& page);
  static constexpr long long kScanCount = 1000;

  KeyLayout layout_;
  RedisClusterWrapper conn_;
};

}  // namespace kelpwarden
