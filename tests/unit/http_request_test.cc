/*
 * Tests three guards of the HTTP server: refusing requests by their headers, checking passwords
 * against bcrypt hashes, and limiting what the server's own messages add to the log. The first is
 * a plain function from headers to an optional reason. The other two keep state, remembered
 * passwords and a count of messages per minute, so the order of calls within their tests matters.
 */
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <sstream>

#include "http/password_hash.h"
#include "http/request_checks.h"
#include "http/server_log.h"

namespace kelpwarden {
namespace {

TEST(RequestChecksTest, RefusesAmbiguousFramingAndBodies) {
  struct Case {
    // Headers stay a list of pairs because duplicates and the exact spelling of names, stray
    // blanks included, are what is judged.
    RequestHeaders headers;
    std::optional<std::string> refused;
  };
  const std::string body = "a request body; only GET and HEAD without a body are served here";
  for (const Case& c : std::vector<Case>{
           {{{"Host", "x"}}, std::nullopt},
           {{{"Host", "x"}, {"content-length", "0"}}, std::nullopt},
           {{{"Host", "x"}, {"Content-Length", "3"}}, body},
           {{{"Host", "x"}, {"Transfer-Encoding", "chunked"}}, body},
           {{{"Host", "x"}, {"Content-Length", "3"}, {"Transfer-Encoding", "chunked"}},
            "both Content-Length and Transfer-Encoding"},
           {{{"Host", "x"}, {"TRANSFER-ENCODING", "identity"}, {"content-length", "0"}},
            "both Content-Length and Transfer-Encoding"},
           {{{"Host", "x"}, {"Content-Length", "0"}, {"Content-Length", "0"}},
            "more than one Content-Length"},
           {{{"Host ", "x"}}, "white space in a header name or before its colon"},
           {{{"Host", "x"}, {"Content-Length\t", "0"}},
            "white space in a header name or before its colon"},
           {{}, "no Host, which HTTP/1.1 requires"},
           {{{"Host", "a"}, {"host", "b"}}, "more than one Host"},
       }) {
    // Names are matched without regard to case. Having both framing headers is reported ahead of
    // having a body, even when the length is 0 and the encoding is identity.
    EXPECT_EQ(refused_request(c.headers), c.refused)
        << (c.headers.empty() ? "" : c.headers.front().first);
  }
  // HTTP/1.0 needs no Host, but may not have two.
  EXPECT_EQ(refused_request({}, "HTTP/1.0"), std::nullopt);
  EXPECT_EQ(refused_request({{"Host", "a"}, {"Host", "a"}}, "HTTP/1.0"), "more than one Host");
}

TEST(PasswordHashTest, HashesCheckOutOnlyWithTheirPassword) {
  const std::string hash = bcrypt_hash("correct horse", 4);
  EXPECT_EQ(hash.rfind("$2b$04$", 0), 0u) << hash;
  EXPECT_EQ(bcrypt_hash_problem(hash), std::nullopt);
  EXPECT_NE(bcrypt_hash("correct horse", 4), hash) << "the salt is not fresh";
  // The check is given only the hash, so the first accepted call has to run bcrypt on the
  // password. The wrong passwords come after it to show that a remembered success does not let
  // them through.
  PasswordCheck check({{"alice", hash}});
  EXPECT_TRUE(check.accepts("alice", "correct horse"));
  EXPECT_TRUE(check.accepts("alice", "correct horse"));  // remembered
  EXPECT_FALSE(check.accepts("alice", "correct horsf"));
  EXPECT_FALSE(check.accepts("alice", ""));
  EXPECT_FALSE(check.accepts("bob", "correct horse"));
  EXPECT_FALSE(check.accepts("Alice", "correct horse"));
  EXPECT_THROW(bcrypt_hash("x", 3), PasswordHashError);
  // Hashes of other bcrypt tools' prefixes are taken; other schemes and plain text are not.
  std::string other_prefix = hash;
  // Both prefixes are 4 characters long, so the hash keeps its 60 characters and its salt; only
  // the version mark differs.
  other_prefix.replace(0, 4, "$2y$");
  EXPECT_EQ(bcrypt_hash_problem(other_prefix), std::nullopt);
  PasswordCheck y_check({{"alice", other_prefix}});
  EXPECT_TRUE(y_check.accepts("alice", "correct horse"));
  // The last two are one character short of and one beyond the 60 of a whole hash.
  for (const std::string& bad :
       {std::string("correct horse"), std::string("$6$saltsalt$abcdefghijklmnopqrstuv"),
        hash.substr(0, 59), hash + "x"}) {
    EXPECT_TRUE(bcrypt_hash_problem(bad).has_value()) << bad;
  }
}

int count_of(const std::string& text, const std::string& part) {
  int count = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

// What any client can cause is no warning; the server's other messages are a few a minute, and
// what was left out is counted.
TEST(ServerLogTest, ClientsCannotFloodTheLog) {
  std::ostringstream text;
  // The logger's clock reads this variable by reference, so the test moves time on by assigning to
  // it.
  double now = 1000;
  ServerLog log(make_logger(false, std::make_shared<spdlog::sinks::ostream_sink_mt>(text)),
                [&now] { return now; });
  for (int i = 0; i < 100; ++i) {
    log.message("Connection was closed by remote side with incomplete request.\n");
    log.message("Error: received handshake message out of context.\n");
  }
  EXPECT_EQ(text.str(), "");
  for (int i = 0; i < 20; ++i) log.message("Server reached connection limit.\n");
  EXPECT_EQ(count_of(text.str(), "[WARNING]"), ServerLog::kPerMinute) << text.str();
  // The logger escapes control characters, so a newline passed on with the message would show as a
  // backslash and n and this count would be 0.
  EXPECT_EQ(count_of(text.str(), "limit.\n"), ServerLog::kPerMinute) << "line ends kept";
  // 61 seconds take the clock past the minute. Of the 20 messages 5 were written, so the next line
  // reports 15; a change of kPerMinute changes that number.
  now += 61;
  log.message("Server reached connection limit.");
  EXPECT_NE(text.str().find("HTTP endpoint: Server reached connection limit. (and 15 more messages "
                            "of the HTTP server left out before)"),
            std::string::npos)
      << text.str();
}

}  // namespace
}  // namespace kelpwarden
