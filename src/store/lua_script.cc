/*
 * Runs a Lua script by its SHA1 and falls back to the full text when a server answers that it does
 * not know the hash. The hash is taken once, in the constructor, and both run and run_each go
 * through the wrapper's pipeline, so routing and failover are handled there. The fallback is tried
 * once per command.
 */
#include "store/lua_script.h"

#include <openssl/sha.h>

#include "core/text_codec.h"
#include "store/store_errors.h"

namespace kelpwarden {

std::string sha1_hex(const std::string& text) {
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  return hex_lower(digest, sizeof digest);
}

bool is_noscript(const PipelinedReply& reply) {
  return reply.failed() && reply.error.rfind("NOSCRIPT", 0) == 0;
}

LuaScript::LuaScript(std::string text) : text_(std::move(text)), sha_(sha1_hex(text_)) {}

RedisReply LuaScript::run(RedisClusterWrapper& conn, const std::string& key,
                          const std::vector<std::string>& args) const {
  // EVAL and EVALSHA take the same arguments after the script, so the retry replaces just the
  // first two words.
  std::vector<std::string> command{"EVALSHA", sha_, "1", key};
  command.insert(command.end(), args.begin(), args.end());
  std::vector<PipelinedReply> replies = conn.pipeline({PipelinedCommand{key, command}});
  if (is_noscript(replies.front())) {
    command[0] = "EVAL";
    command[1] = text_;
    replies = conn.pipeline({PipelinedCommand{key, std::move(command)}});
  }
  if (replies.front().failed()) throw RedisReplyError(replies.front().error);
  return std::move(replies.front().reply);
}

std::vector<PipelinedReply> LuaScript::run_each(
    RedisClusterWrapper& conn, const std::vector<std::vector<std::string>>& key_sets) const {
  std::vector<PipelinedCommand> commands;
  commands.reserve(key_sets.size());
  for (const std::vector<std::string>& keys : key_sets) {
    // An empty key set still gets a command, routed by the empty string, which keeps replies
    // aligned with key_sets.
    PipelinedCommand command{keys.empty() ? std::string() : keys.front(), {"EVALSHA", sha_, "0"}};
    command.args.insert(command.args.end(), keys.begin(), keys.end());
    commands.push_back(std::move(command));
  }
  std::vector<PipelinedReply> replies = conn.pipeline(commands);
  std::vector<PipelinedCommand> again;
  // Remembers where each retried command belongs: if replies 1 and 3 are NOSCRIPT, at is {1, 3}
  // and answers[1] goes to replies[3].
  std::vector<std::size_t> at;
  for (std::size_t i = 0; i < replies.size(); ++i) {
    if (!is_noscript(replies[i])) continue;
    commands[i].args[0] = "EVAL";
    commands[i].args[1] = text_;
    again.push_back(std::move(commands[i]));
    at.push_back(i);
  }
  if (!again.empty()) {
    std::vector<PipelinedReply> answers = conn.pipeline(again);
    for (std::size_t i = 0; i < at.size(); ++i) replies[at[i]] = std::move(answers[i]);
  }
  return replies;
}

}  // namespace kelpwarden
