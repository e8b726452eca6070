#include "store/redis_cluster_wrapper.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <exception>
#include <future>
#include <optional>

#include "store/key_slot.h"
#include "store/store_errors.h"

namespace kelpwarden {
namespace {

std::vector<std::string> split_on_blank(const std::string& text) {
  std::vector<std::string> words;
  std::size_t start = 0;
  while (true) {
    const std::size_t blank = text.find(' ', start);
    words.push_back(text.substr(start, blank - start));
    if (blank == std::string::npos) return words;
    start = blank + 1;
  }
}

std::string decimal(long long value) {
  return fmt::format("{}", value);
}

// INCRBYFLOAT takes the amount as text; the shortest text that reads back as the same double.
std::string float_text(double value) {
  return fmt::format("{}", value);
}

// "host:port"; an address with a second ':' (IPv6) is not taken.
std::optional<std::pair<std::string, int>> parse_address(const std::string& address) {
  const std::size_t colon = address.find(':');
  if (colon == std::string::npos || address.find(':', colon + 1) != std::string::npos) {
    return std::nullopt;
  }
  const std::string port_text = address.substr(colon + 1);
  int port = 0;
  const auto [end, ec] =
      std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (port_text.empty() || ec != std::errc() || end != port_text.data() + port_text.size() ||
      port < 0 || port > 65535) {
    return std::nullopt;
  }
  return std::pair{address.substr(0, colon), port};
}

// "MOVED 3999 127.0.0.1:6381" or "ASK 3999 127.0.0.1:6381": the kind and the node.
std::optional<std::pair<std::string, std::pair<std::string, int>>> redirect_of(
    const std::string& error) {
  const std::vector<std::string> words = split_on_blank(error);
  if (words.size() != 3 || (words[0] != "MOVED" && words[0] != "ASK")) return std::nullopt;
  const auto address = parse_address(words[2]);
  if (!address) return std::nullopt;
  return std::pair{words[0], *address};
}

}  // namespace

RedisClusterWrapper::RedisClusterWrapper(RedisEndpoint endpoint, RedisConnectionFactory factory)
    : factory_(factory ? std::move(factory) : hiredis_connection_factory()),
      endpoint_(std::move(endpoint)),
      client_(factory_(endpoint_)) {}

RedisReply RedisClusterWrapper::execute(const std::vector<std::string>& args) {
  try {
    return client_->command(args);
  } catch (const RedisReplyError& error) {
    if (!redis_exception_handler(error)) throw;
  }
  return client_->command(args);
}

bool RedisClusterWrapper::redis_exception_handler(const RedisReplyError& error) {
  const auto redirect = redirect_of(error.what());
  if (!redirect || redirect->first != "MOVED") return false;
  // The node answering for the key wants the same login and TLS as the first one.
  RedisEndpoint target = endpoint_;
  target.host = redirect->second.first;
  target.port = redirect->second.second;
  client_ = factory_(target);
  endpoint_ = std::move(target);
  return true;
}

void RedisClusterWrapper::learn_topology() {
  if (topology_ != Topology::unknown) return;
  try {
    load_slot_map();
  } catch (const RedisReplyError&) {
    topology_ = Topology::single;  // "cluster support disabled"
  }
}

void RedisClusterWrapper::load_slot_map() {
  const RedisReply reply = client_->command({"CLUSTER", "SLOTS"});
  if (reply.type != RedisReply::Type::kArray || reply.elements.empty()) {
    topology_ = Topology::single;
    return;
  }
  std::vector<std::pair<std::string, int>> owners(kClusterSlots, {endpoint_.host, endpoint_.port});
  for (const RedisReply& range : reply.elements) {
    if (range.elements.size() < 3 || range.elements[2].elements.size() < 2) continue;
    const long long first = range.elements[0].integer;
    const long long last = range.elements[1].integer;
    const RedisReply& master = range.elements[2];
    // An empty host means the node that answered.
    std::string host = master.elements[0].str.empty() ? endpoint_.host : master.elements[0].str;
    const int port = static_cast<int>(master.elements[1].integer);
    for (long long slot = std::max(0LL, first); slot <= last && slot < kClusterSlots; ++slot) {
      owners[static_cast<std::size_t>(slot)] = {host, port};
    }
  }
  slot_owner_ = std::move(owners);
  topology_ = Topology::cluster;
}

RedisConnection& RedisClusterWrapper::node(const std::string& host, int port) {
  auto& connection = nodes_[{host, port}];
  if (!connection) {
    // Every node wants the same login and TLS as the first one.
    RedisEndpoint target = endpoint_;
    target.host = host;
    target.port = port;
    connection = factory_(std::move(target));
  }
  return *connection;
}

RedisConnection& RedisClusterWrapper::node_of(const std::string& key) {
  const auto& [host, port] = slot_owner_[static_cast<std::size_t>(key_slot(key))];
  return node(host, port);
}

void RedisClusterWrapper::send_grouped(const std::vector<PipelinedCommand>& commands,
                                       const std::vector<std::size_t>& indexes,
                                       std::vector<PipelinedReply>& replies) {
  std::map<RedisConnection*, std::vector<std::size_t>> groups;
  for (const std::size_t index : indexes) {
    RedisConnection* target =
        topology_ == Topology::cluster ? &node_of(commands[index].key) : client_.get();
    groups[target].push_back(index);
  }
  const auto send = [&commands, &replies](RedisConnection* target,
                                          const std::vector<std::size_t>& members) {
    std::vector<const std::vector<std::string>*> batch;
    batch.reserve(members.size());
    for (const std::size_t index : members) batch.push_back(&commands[index].args);
    std::vector<PipelinedReply> answers = target->pipeline_of(batch);
    for (std::size_t i = 0; i < members.size(); ++i) replies[members[i]] = std::move(answers[i]);
  };
  if (groups.size() == 1) {
    send(groups.begin()->first, groups.begin()->second);
    return;
  }
  // Every node works on its share at once: each node's client on a thread of its own (and only
  // there) while this one waits; each writes only its own commands' replies.
  std::vector<std::future<void>> pending;
  pending.reserve(groups.size());
  for (const auto& [target, members] : groups) {
    pending.push_back(std::async(std::launch::async, send, target, std::cref(members)));
  }
  std::exception_ptr failure;
  for (std::future<void>& done : pending) {
    try {
      done.get();
    } catch (...) {
      if (!failure) failure = std::current_exception();
    }
  }
  if (failure) std::rethrow_exception(failure);
}

std::vector<PipelinedReply> RedisClusterWrapper::pipeline(
    const std::vector<PipelinedCommand>& commands) {
  learn_topology();
  std::vector<PipelinedReply> replies(commands.size());
  std::vector<std::size_t> all(commands.size());
  for (std::size_t i = 0; i < all.size(); ++i) all[i] = i;
  send_grouped(commands, all, replies);

  // Slots that moved: learn the map again and send those commands once more.
  std::vector<std::size_t> moved;
  for (std::size_t i = 0; i < replies.size(); ++i) {
    const auto redirect = replies[i].failed() ? redirect_of(replies[i].error) : std::nullopt;
    if (redirect && redirect->first == "MOVED") moved.push_back(i);
  }
  if (!moved.empty()) {
    load_slot_map();
    send_grouped(commands, moved, replies);
  }
  // A slot being migrated: that command alone goes to the node named, after ASKING.
  for (std::size_t i = 0; i < replies.size(); ++i) {
    const auto redirect = replies[i].failed() ? redirect_of(replies[i].error) : std::nullopt;
    if (!redirect || redirect->first != "ASK") continue;
    std::vector<PipelinedReply> answers = node(redirect->second.first, redirect->second.second)
                                              .pipeline({{"ASKING"}, commands[i].args});
    replies[i] = std::move(answers[1]);
  }
  return replies;
}

std::vector<std::vector<std::size_t>> RedisClusterWrapper::group_by_node(
    const std::vector<std::string>& keys) {
  learn_topology();
  std::vector<std::vector<std::size_t>> groups;
  if (keys.empty()) return groups;
  if (topology_ != Topology::cluster) {
    groups.emplace_back(keys.size());
    for (std::size_t i = 0; i < keys.size(); ++i) groups.front()[i] = i;
    return groups;
  }
  std::map<std::pair<std::string, int>, std::size_t> group_of;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    const auto& owner = slot_owner_[static_cast<std::size_t>(key_slot(keys[i]))];
    const auto [entry, added] = group_of.try_emplace(owner, groups.size());
    if (added) groups.emplace_back();
    groups[entry->second].push_back(i);
  }
  return groups;
}

void RedisClusterWrapper::reload_slot_map() {
  if (topology_ == Topology::cluster) load_slot_map();
}

bool RedisClusterWrapper::is_cluster() {
  learn_topology();
  return topology_ == Topology::cluster;
}

PipelinedReply RedisClusterWrapper::transaction(
    const std::string& routing_key, const std::vector<std::vector<std::string>>& commands) {
  learn_topology();
  RedisConnection& target = topology_ == Topology::cluster ? node_of(routing_key) : *client_;
  std::vector<std::vector<std::string>> batch;
  batch.reserve(commands.size() + 2);
  batch.push_back({"MULTI"});
  batch.insert(batch.end(), commands.begin(), commands.end());
  batch.push_back({"EXEC"});
  std::vector<PipelinedReply> replies = target.pipeline(batch);
  // A command refused while queued aborts EXEC; its own error says more than EXECABORT.
  if (replies.back().failed()) {
    for (std::size_t i = 1; i + 1 < replies.size(); ++i) {
      if (replies[i].failed()) return replies[i];
    }
  }
  return std::move(replies.back());
}

void RedisClusterWrapper::for_each_node(const std::function<void(RedisConnection&)>& work) {
  learn_topology();
  if (topology_ != Topology::cluster) {
    work(*client_);
    return;
  }
  std::vector<std::pair<std::string, int>> masters;
  for (const auto& owner : slot_owner_) {
    if (std::find(masters.begin(), masters.end(), owner) == masters.end()) masters.push_back(owner);
  }
  for (const auto& [host, port] : masters) work(node(host, port));
}

RedisReply RedisClusterWrapper::get(const std::string& key) {
  return execute({"GET", key});
}
RedisReply RedisClusterWrapper::set(const std::string& key, const std::string& value) {
  return execute({"SET", key, value});
}
RedisReply RedisClusterWrapper::del(const std::string& key) {
  return execute({"DEL", key});
}
RedisReply RedisClusterWrapper::hget(const std::string& key, const std::string& field) {
  return execute({"HGET", key, field});
}
RedisReply RedisClusterWrapper::hgetall(const std::string& key) {
  return execute({"HGETALL", key});
}
RedisReply RedisClusterWrapper::hset(const std::string& key, const std::string& field,
                                     const std::string& value) {
  return execute({"HSET", key, field, value});
}
RedisReply RedisClusterWrapper::keys(const std::string& pattern) {
  return execute({"KEYS", pattern});
}
RedisReply RedisClusterWrapper::scan(const std::string& cursor, const std::string& pattern,
                                     long long count) {
  return execute({"SCAN", cursor, "MATCH", pattern, "COUNT", decimal(count)});
}
RedisReply RedisClusterWrapper::incr(const std::string& key, long long amount) {
  return incrby(key, amount);
}
RedisReply RedisClusterWrapper::incrby(const std::string& key, long long amount) {
  return execute({"INCRBY", key, decimal(amount)});
}
RedisReply RedisClusterWrapper::incrfloat(const std::string& key, double amount) {
  return execute({"INCRBYFLOAT", key, float_text(amount)});
}
RedisReply RedisClusterWrapper::decr(const std::string& key, long long amount) {
  return decrby(key, amount);
}
RedisReply RedisClusterWrapper::decrby(const std::string& key, long long amount) {
  return execute({"DECRBY", key, decimal(amount)});
}
RedisReply RedisClusterWrapper::decrfloat(const std::string& key, double amount) {
  return execute({"INCRBYFLOAT", key, float_text(-amount)});
}
RedisReply RedisClusterWrapper::exists(const std::string& key) {
  return execute({"EXISTS", key});
}
RedisReply RedisClusterWrapper::expire(const std::string& key, long long seconds) {
  return execute({"EXPIRE", key, decimal(seconds)});
}

}  // namespace kelpwarden
