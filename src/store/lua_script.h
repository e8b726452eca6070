#pragma once

#include <string>
#include <vector>

#include "store/redis_cluster_wrapper.h"

namespace kelpwarden {

// The hexadecimal SHA1 of `text`: the name by which Redis knows a loaded script.
std::string sha1_hex(const std::string& text);

// True when the reply says that the server does not know the script (it restarted, or its script
// cache was flushed).
bool is_noscript(const PipelinedReply& reply);

// A Lua script, run by its SHA1 and sent in full only when the server has forgotten
// it. Immutable after construction; safe for concurrent use (each caller passes its own client).
class LuaScript {
 public:
  explicit LuaScript(std::string text);

  // The script's reply on the node that holds `key`. Throws RedisReplyError with the server's text
  // on an error reply, RedisConnectionError when the node does not answer.
  RedisReply run(RedisClusterWrapper& conn, const std::string& key,
                 const std::vector<std::string>& args) const;

  // The script once per key set, all pipelined, each routed by its first key (so every key of a
  // set must live on one node). The keys go as arguments (ARGV, no declared KEYS), since a
  // cluster node refuses declared keys of several slots even to a script flagged
  // allow-cross-slot-keys. NOSCRIPT replies are retried with the full text. One reply per set,
  // errors included.
  std::vector<PipelinedReply> run_each(RedisClusterWrapper& conn,
                                       const std::vector<std::vector<std::string>>& key_sets) const;

 private:
  std::string text_;
  std::string sha_;
};

}  // namespace kelpwarden
