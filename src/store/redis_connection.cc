/*
 * Speaks the Redis protocol to one server over a non-blocking socket, plain or under TLS. A
 * command goes through send, a batch through send_pipeline; both connect first if no socket is
 * open, write the request with write_all, collect answers with read_reply and turn them into
 * RedisReply values with convert. connect itself logs in through send, once the socket, TLS and
 * reply reader are in place. Failures on the wire end in io_failed, which closes the connection
 * and records in connection_lost_ whether the server dropped it; command and pipeline_of read that
 * flag to decide on one resend.
 */
#include "store/redis_connection.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <hiredis/hiredis.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iterator>

#include "core/system_trust.h"
#include "store/store_errors.h"

namespace kelpwarden {
namespace {

// Frees a reply together with its nested elements, also when convert throws halfway through it.
struct ReplyDeleter {
  void operator()(redisReply* reply) const { freeReplyObject(reply); }
};
using ReplyPtr = std::unique_ptr<redisReply, ReplyDeleter>;

// Copies a hiredis reply tree into our own type, recursing into arrays. Strings are copied by
// length, so zero bytes inside a value survive.
RedisReply convert(const redisReply& reply) {
  RedisReply out;
  switch (reply.type) {
    case REDIS_REPLY_STATUS:
      out.type = RedisReply::Type::kStatus;
      out.str.assign(reply.str, reply.len);
      break;
    case REDIS_REPLY_STRING:
      out.type = RedisReply::Type::kString;
      out.str.assign(reply.str, reply.len);
      break;
    case REDIS_REPLY_INTEGER:
      out.type = RedisReply::Type::kInteger;
      out.integer = reply.integer;
      break;
    case REDIS_REPLY_ARRAY:
      out.type = RedisReply::Type::kArray;
      out.elements.reserve(reply.elements);
      for (std::size_t i = 0; i < reply.elements; ++i) {
        const redisReply* element = reply.element[i];
        // One error inside an array fails the whole reply: the elements already converted are
        // dropped with the exception.
        if (element->type == REDIS_REPLY_ERROR) {
          throw RedisReplyError(std::string(element->str, element->len));
        }
        out.elements.push_back(convert(*element));
      }
      break;
    case REDIS_REPLY_ERROR:
      throw RedisReplyError(std::string(reply.str, reply.len));
    // Covers the nil reply and any type without a case above.
    default:
      out.type = RedisReply::Type::kNil;
      break;
  }
  return out;
}

using Clock = std::chrono::steady_clock;

bool is_ipv4_literal(const std::string& host) {
  in_addr address{};
  return ::inet_pton(AF_INET, host.c_str(), &address) == 1;
}

// The reason of the newest queued OpenSSL error, emptying the queue.
std::string tls_reason() {
  // Stays as the answer when the queue is empty or no entry has a text. The queue yields its
  // oldest entry first, so the last text assigned is the newest.
  std::string reason = "TLS error";
  while (const unsigned long code = ERR_get_error()) {
    if (const char* text = ERR_reason_error_string(code)) reason = text;
  }
  return reason;
}

}  // namespace

void HiredisConnection::ReaderDeleter::operator()(redisReader* reader) const {
  redisReaderFree(reader);
}
void HiredisConnection::SslDeleter::operator()(SSL* ssl) const {
  SSL_free(ssl);
}
void HiredisConnection::ContextDeleter::operator()(SSL_CTX* ctx) const {
  SSL_CTX_free(ctx);
}

HiredisConnection::HiredisConnection(RedisEndpoint endpoint, RedisTimeouts timeouts)
    : endpoint_(std::move(endpoint)), timeouts_(timeouts) {}

HiredisConnection::~HiredisConnection() {
  disconnect();
}

std::string HiredisConnection::where() const {
  return fmt::format("{}:{}", endpoint_.host, endpoint_.port);
}

// Can be called in any state, connected or not. The TLS object goes before the descriptor it uses,
// and ctx_ is kept for the next connection. Setting socket_ to -1 is what makes the next send or
// send_pipeline connect again.
void HiredisConnection::disconnect() {
  ssl_.reset();
  reader_.reset();
  if (socket_ >= 0) ::close(socket_);
  socket_ = -1;
}

// Returns true once poll reports anything, including an error or hang-up, so the caller must
// repeat its own call to learn the outcome. Returns false at the deadline or when poll itself
// fails.
bool HiredisConnection::wait(short events, Clock::time_point deadline) {
  while (true) {
    // Rounded up: with 0.4 ms left, poll gets 1 ms; rounding down would give 0 and report a
    // time-out too early. Computing it afresh on each round keeps interruptions by signals from
    // extending the wait.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    pollfd fd{socket_, events, 0};
    const int ready = ::poll(&fd, 1, static_cast<int>(left.count()));
    if (ready > 0) return true;
    if (ready < 0 && errno != EINTR) return false;
  }
}

// Leaves either a connection that is logged in and on the right database, or no socket at all and
// an exception. Login and SELECT failures are rethrown as RedisConnectionError, so they cannot
// pass for the reply to the caller's own command.
void HiredisConnection::connect() {
  disconnect();
  // One deadline for all addresses and the TLS handshake: if the first address uses 2000 of 5000
  // ms, the rest have 3000.
  const auto deadline = Clock::now() + timeouts_.connect;
  auto fail = [&](const std::string& reason) -> void {
    disconnect();
    throw RedisConnectionError(fmt::format("Error connecting to {}: {}", where(), reason));
  };
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const std::string port = std::to_string(endpoint_.port);
  if (const int status = ::getaddrinfo(endpoint_.host.c_str(), port.c_str(), &hints, &found);
      status != 0 || found == nullptr) {
    fail(status != 0 ? ::gai_strerror(status) : "no address");
  }
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> addresses(found, ::freeaddrinfo);
  std::string reason = "no address";
  // Tries the addresses in the resolver's order. A break leaves the loop with socket_ open; a
  // failed address closes it and sets -1, so reason ends up describing the last failure.
  for (const addrinfo* address = addresses.get(); address; address = address->ai_next) {
    socket_ = ::socket(address->ai_family, address->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC,
                       address->ai_protocol);
    if (socket_ < 0) {
      reason = std::strerror(errno);
      continue;
    }
    if (::connect(socket_, address->ai_addr, address->ai_addrlen) == 0) break;
    if (errno == EINPROGRESS) {
      if (!wait(POLLOUT, deadline)) {
        reason = "Connection timed out";
      } else {
        // A socket also becomes writable when its connect fails, so the real result has to be
        // fetched from SO_ERROR.
        int error = 0;
        socklen_t size = sizeof error;
        ::getsockopt(socket_, SOL_SOCKET, SO_ERROR, &error, &size);
        if (error == 0) break;
        reason = std::strerror(error);
      }
    } else {
      reason = std::strerror(errno);
    }
    ::close(socket_);
    socket_ = -1;
  }
  if (socket_ < 0) fail(reason);
  // Keep-alive lets the kernel notice a vanished peer on an idle connection; no-delay sends small
  // commands at once instead of holding them back to be merged.
  const int on = 1;
  ::setsockopt(socket_, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  ::setsockopt(socket_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);

  if (endpoint_.tls) start_tls(deadline, fail);
  // A new reader for each connection, so half a reply from an earlier one cannot mix with this
  // stream. It must exist before AUTH, whose answer is read through it.
  reader_.reset(redisReaderCreate());
  if (!reader_) fail("out of memory");

  if (endpoint_.password) {
    // Becomes AUTH password, or AUTH username password when a user name is set.
    std::vector<std::string> auth{"AUTH"};
    if (endpoint_.username) auth.push_back(*endpoint_.username);
    auth.push_back(*endpoint_.password);
    try {
      // socket_ is already open here, so send does not call connect again.
      send(auth);
    } catch (const RedisReplyError& error) {
      disconnect();
      // The server's words never repeat the password.
      throw RedisConnectionError(
          fmt::format("{} at {} refused the login of user {}: {}",
                      endpoint_.label.empty() ? std::string("Redis") : "The " + endpoint_.label,
                      where(), endpoint_.username.value_or("default"), error.what()));
    } catch (...) {
      // Without this the socket would stay open without a login, and the next command would use
      // it, since send checks only socket_.
      disconnect();
      throw;
    }
  }
  // A new connection starts on database 0, so the choice is repeated at every connect, after the
  // login because a protected server refuses SELECT before it.
  if (endpoint_.database != 0) {
    try {
      send({"SELECT", std::to_string(endpoint_.database)});
    } catch (const RedisReplyError& error) {
      disconnect();
      // A Redis Cluster has database 0 only and says so here.
      throw RedisConnectionError(
          fmt::format("{} at {} cannot use database {}: {}",
                      endpoint_.label.empty() ? std::string("Redis") : "The " + endpoint_.label,
                      where(), endpoint_.database, error.what()));
    } catch (...) {
      disconnect();
      throw;
    }
  }
}

// Runs the handshake on the connected socket, within what is left of the connect deadline. The
// fail callback must throw: the code after each call relies on not being reached.
void HiredisConnection::start_tls(Clock::time_point deadline,
                                  const std::function<void(const std::string&)>& fail) {
  const RedisTlsSettings& tls = *endpoint_.tls;
  // The certificate and key files are read only while ctx_ is empty, so later changes to them on
  // disk do not affect this object's reconnects.
  if (!ctx_) {
    std::unique_ptr<SSL_CTX, ContextDeleter> ctx(SSL_CTX_new(TLS_client_method()));
    if (!ctx) fail("cannot make a TLS context: " + tls_reason());
    SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
    const bool trusted =
        tls.ca_file ? SSL_CTX_load_verify_locations(ctx.get(), tls.ca_file->c_str(), nullptr) == 1
                    : use_system_trust_store(ctx.get());
    if (!trusted) {
      fail("cannot load the CA certificates from " + tls.ca_file.value_or("the system store") +
           ": " + tls_reason());
    }
    if (tls.cert && tls.key) {
      if (SSL_CTX_use_certificate_chain_file(ctx.get(), tls.cert->c_str()) != 1 ||
          SSL_CTX_use_PrivateKey_file(ctx.get(), tls.key->c_str(), SSL_FILETYPE_PEM) != 1 ||
          SSL_CTX_check_private_key(ctx.get()) != 1) {
        fail("cannot use the client certificate " + *tls.cert + " with the key " + *tls.key + ": " +
             tls_reason());
      }
    }
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
    // Stored only when fully configured; after a failure above, ctx_ stays empty and the next
    // connect starts over.
    ctx_ = std::move(ctx);
  }
  ssl_.reset(SSL_new(ctx_.get()));
  if (!ssl_) fail("cannot prepare TLS: " + tls_reason());
  const std::string& name = tls.server_name.value_or(endpoint_.host);
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl_.get());
  // An IPv4 literal is matched against the certificate's IP addresses and sent without SNI, which
  // does not allow literal addresses. Any other name is both sent as SNI and checked against the
  // certificate.
  const bool named = is_ipv4_literal(name)
                         ? X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str()) == 1
                         : SSL_set_tlsext_host_name(ssl_.get(), name.c_str()) == 1 &&
                               SSL_set1_host(ssl_.get(), name.c_str()) == 1;
  if (!named || SSL_set_fd(ssl_.get(), socket_) != 1) fail("cannot prepare TLS: " + tls_reason());
  while (true) {
    const int result = SSL_connect(ssl_.get());
    if (result == 1) return;
    const int error = SSL_get_error(ssl_.get(), result);
    if ((error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) &&
        wait(error == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline)) {
      continue;
    }
    if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
      fail("the TLS handshake timed out");
    }
    // Asked first because it gives the precise cause, such as an expired certificate, where the
    // error queue has only a general failure.
    const long verify = SSL_get_verify_result(ssl_.get());
    if (verify != X509_V_OK) {
      // Drops the queued entries that this message does not use, so that tls_reason cannot report
      // them for a later failure.
      ERR_clear_error();
      fail(std::string("the server's certificate does not verify: ") +
           X509_verify_cert_error_string(verify));
    }
    fail("the TLS handshake failed: " + tls_reason());
  }
}

// Callers build reason before the call, which matters because disconnect frees the reader and TLS
// state the text may come from. Time-outs and protocol errors pass lost as false, so they are not
// sent again.
void HiredisConnection::io_failed(const std::string& reason, bool lost) {
  connection_lost_ = lost;
  disconnect();
  throw RedisConnectionError(fmt::format("Error talking to {}: {}", where(), reason));
}

// Sends the whole buffer or throws. The time-out covers all of it, not each piece.
void HiredisConnection::write_all(const char* data, std::size_t size) {
  const auto deadline = Clock::now() + timeouts_.io;
  while (size > 0) {
    ssize_t written;
    if (ssl_) {
      const int result = SSL_write(ssl_.get(), data, static_cast<int>(size));
      if (result <= 0) {
        const int error = SSL_get_error(ssl_.get(), result);
        if (error == SSL_ERROR_WANT_WRITE || error == SSL_ERROR_WANT_READ) {
          if (!wait(error == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline)) {
            io_failed("Resource temporarily unavailable", false);
          }
          // data and size are unchanged here, as OpenSSL requires when a write is retried.
          continue;
        }
        const int saved = errno;
        io_failed(error == SSL_ERROR_SYSCALL && saved != 0 ? std::strerror(saved) : tls_reason(),
                  true);
      }
      written = result;
    } else {
      // MSG_NOSIGNAL makes a closed peer show up as EPIPE instead of a signal that would end the
      // process.
      written = ::send(socket_, data, size, MSG_NOSIGNAL);
      if (written < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
          if (!wait(POLLOUT, deadline)) io_failed("Resource temporarily unavailable", false);
          continue;
        }
        // Copied because strerror may change errno before the comparisons read it.
        const int saved = errno;
        io_failed(std::strerror(saved), saved == EPIPE || saved == ECONNRESET || saved == ENOTCONN);
      }
    }
    // If 100000 bytes are pending and 65536 are taken, the next round sends the remaining 34464.
    data += written;
    size -= static_cast<std::size_t>(written);
  }
}

// Returns one complete reply, which the caller owns and must free. Each call starts its own I/O
// time-out.
redisReply* HiredisConnection::read_reply() {
  const auto deadline = Clock::now() + timeouts_.io;
  char buffer[16 * 1024];
  while (true) {
    // The reader is asked before the socket: one read may have brought in several pipelined
    // replies, and waiting for bytes already buffered would end in a time-out. A null reply means
    // more bytes are needed.
    void* reply = nullptr;
    if (redisReaderGetReply(reader_.get(), &reply) != REDIS_OK) {
      io_failed(std::string("protocol error: ") + reader_->errstr, false);
    }
    if (reply != nullptr) return static_cast<redisReply*>(reply);
    ssize_t got;
    if (ssl_) {
      const int result = SSL_read(ssl_.get(), buffer, sizeof buffer);
      if (result <= 0) {
        const int error = SSL_get_error(ssl_.get(), result);
        if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
          if (!wait(error == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline)) {
            io_failed("Resource temporarily unavailable", false);
          }
          continue;
        }
        const int saved = errno;
        // An orderly TLS shutdown, or an end of stream without one, which shows as a system error
        // with errno 0.
        if (error == SSL_ERROR_ZERO_RETURN || (error == SSL_ERROR_SYSCALL && saved == 0)) {
          ERR_clear_error();
          io_failed("Server closed the connection", true);
        }
        io_failed(error == SSL_ERROR_SYSCALL ? std::strerror(saved) : tls_reason(), true);
      }
      got = result;
    } else {
      got = ::recv(socket_, buffer, sizeof buffer, 0);
      if (got == 0) io_failed("Server closed the connection", true);
      if (got < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
          if (!wait(POLLIN, deadline)) io_failed("Resource temporarily unavailable", false);
          continue;
        }
        const int saved = errno;
        io_failed(std::strerror(saved), saved == ECONNRESET || saved == ENOTCONN);
      }
    }
    if (redisReaderFeed(reader_.get(), buffer, static_cast<std::size_t>(got)) != REDIS_OK) {
      io_failed(std::string("protocol error: ") + reader_->errstr, false);
    }
  }
}

RedisReply HiredisConnection::command(const std::vector<std::string>& args) {
  // Taken before send, which may connect or disconnect. A failure on a connection just opened is
  // passed on at once.
  const bool was_connected = socket_ >= 0;
  try {
    return send(args);
  } catch (const RedisConnectionError&) {
    // A connection found closed (the server restarted, or dropped an idle client) is not an
    // outage: once more, on a fresh connection. Every command sent here is safe to repeat.
    if (!was_connected || !connection_lost_) throw;
  }
  // Outside the try block, so a second failure reaches the caller.
  return send(args);
}

// Passes on pointers only, so the commands must stay alive and unchanged until it returns.
std::vector<PipelinedReply> RedisConnection::pipeline(
    const std::vector<std::vector<std::string>>& commands) {
  std::vector<const std::vector<std::string>*> held;
  held.reserve(commands.size());
  for (const std::vector<std::string>& args : commands) held.push_back(&args);
  return pipeline_of(held);
}

// Fallback for implementations without real pipelining: one round trip per command. A
// RedisConnectionError discards the replies gathered so far.
std::vector<PipelinedReply> RedisConnection::pipeline_of(
    const std::vector<const std::vector<std::string>*>& commands) {
  std::vector<PipelinedReply> replies;
  replies.reserve(commands.size());
  for (const std::vector<std::string>* args : commands) {
    PipelinedReply reply;
    try {
      reply.reply = command(*args);
    } catch (const RedisReplyError& error) {
      reply.error = error.what();
    }
    replies.push_back(std::move(reply));
  }
  return replies;
}

// replies_read is filled in even when send_pipeline throws. If one of three commands was answered
// before a reset, the error is passed on.
std::vector<PipelinedReply> HiredisConnection::pipeline_of(
    const std::vector<const std::vector<std::string>*>& commands) {
  const bool was_connected = socket_ >= 0;
  std::size_t replies_read = 0;
  try {
    return send_pipeline(commands, replies_read);
  } catch (const RedisConnectionError&) {
    // As for one command, but only when nothing was answered: a command that was answered may
    // have changed something, and sending it again could repeat that.
    if (!was_connected || !connection_lost_ || replies_read > 0) throw;
  }
  return send_pipeline(commands, replies_read);
}

// Writes the length-prefixed request form: GET a:1 becomes *2, $3, GET, $3, a:1, each ended by CR
// LF. Lengths count bytes, so an argument may itself contain line breaks.
void HiredisConnection::append_formatted(const std::vector<std::string>& args, std::string& out) {
  fmt::format_to(std::back_inserter(out), "*{}\r\n", args.size());
  for (const std::string& arg : args) {
    fmt::format_to(std::back_inserter(out), "${}\r\n", arg.size());
    out += arg;
    out += "\r\n";
  }
}

std::vector<PipelinedReply> HiredisConnection::send_pipeline(
    const std::vector<const std::vector<std::string>*>& commands, std::size_t& replies_read) {
  replies_read = 0;
  if (commands.empty()) return {};
  if (socket_ < 0) connect();
  // An estimate to avoid regrowing the buffer, with 16 bytes for each header: GET a:1 reserves 54
  // and needs 22.
  std::size_t size = 0;
  for (const std::vector<std::string>* args : commands) {
    size += 16;
    for (const std::string& arg : *args) size += arg.size() + 16;
  }
  std::string buffer;
  buffer.reserve(size);
  for (const std::vector<std::string>* args : commands) append_formatted(*args, buffer);
  write_all(buffer.data(), buffer.size());
  std::vector<PipelinedReply> replies;
  replies.reserve(commands.size());
  for (std::size_t i = 0; i < commands.size(); ++i) {
    const ReplyPtr reply(read_reply());
    // Counted before convert, because an error reply is an answer too.
    ++replies_read;
    PipelinedReply entry;
    try {
      entry.reply = convert(*reply);
    } catch (const RedisReplyError& error) {
      // Reading goes on after an error reply; replies left unread would be taken for answers to
      // later commands.
      entry.error = error.what();
    }
    replies.push_back(std::move(entry));
  }
  return replies;
}

// One attempt without a resend. argv points into args, and the separate lengths let arguments hold
// zero bytes.
RedisReply HiredisConnection::send(const std::vector<std::string>& args) {
  if (socket_ < 0) connect();
  std::vector<const char*> argv;
  std::vector<std::size_t> lengths;
  argv.reserve(args.size());
  lengths.reserve(args.size());
  for (const std::string& arg : args) {
    argv.push_back(arg.data());
    lengths.push_back(arg.size());
  }
  char* formatted = nullptr;
  const int length = redisFormatCommandArgv(&formatted, static_cast<int>(argv.size()), argv.data(),
                                            lengths.data());
  if (length < 0) throw RedisConnectionError("cannot format a Redis command: out of memory");
  std::unique_ptr<char, decltype(&redisFreeCommand)> command(formatted, redisFreeCommand);
  write_all(formatted, static_cast<std::size_t>(length));
  const ReplyPtr reply(read_reply());
  return convert(*reply);
}

// The time-outs are copied into the factory and apply to every connection it makes.
RedisConnectionFactory hiredis_connection_factory(RedisTimeouts timeouts) {
  return [timeouts](RedisEndpoint endpoint) -> std::unique_ptr<RedisConnection> {
    return std::make_unique<HiredisConnection>(std::move(endpoint), timeouts);
  };
}

}  // namespace kelpwarden
