#include "store/lua_script.h"

#include <openssl/sha.h>

#include "store/store_errors.h"

namespace kelpwarden {

std::string sha1_hex(const std::string& text) {
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (const unsigned char byte : digest) {
    hex += kHex[byte >> 4];
    hex += kHex[byte & 15];
  }
  return hex;
}

bool is_noscript(const PipelinedReply& reply) {
  return reply.failed() && reply.error.rfind("NOSCRIPT", 0) == 0;
}

LuaScript::LuaScript(std::string text) : text_(std::move(text)), sha_(sha1_hex(text_)) {}

RedisReply LuaScript::run(RedisClusterWrapper& conn, const std::string& key,
                          const std::vector<std::string>& args) const {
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

}  // namespace kelpwarden
