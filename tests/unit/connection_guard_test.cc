#include "http/connection_guard.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

namespace kelpwarden {
namespace {

using namespace std::chrono_literals;

// A connected pair of sockets: the guard holds one end, the test watches the other.
struct Pair {
  Pair() { ::socketpair(AF_UNIX, SOCK_STREAM, 0, ends); }
  ~Pair() {
    ::close(ends[0]);
    ::close(ends[1]);
  }
  // True once the guard's end was shut down (the peer reads the end of the stream).
  bool shut(std::chrono::milliseconds wait = 0ms) const {
    pollfd ready{ends[1], POLLIN, 0};
    if (::poll(&ready, 1, static_cast<int>(wait.count())) <= 0) return false;
    char byte;
    return ::recv(ends[1], &byte, 1, MSG_DONTWAIT) == 0;
  }
  int ends[2] = {-1, -1};
};

// Above the soft limit each newcomer makes the one that waited longest for its request go; a
// connection being answered is never the one.
TEST(ConnectionGuardTest, NewcomersLetGoTheLongestWaitingFirst) {
  ConnectionGuard guard({2, 60s, 60s}, {});
  Pair first, second, third, fourth;
  guard.opened(&first, first.ends[0]);
  std::this_thread::sleep_for(2ms);
  guard.opened(&second, second.ends[0]);
  guard.answering(&first);
  std::this_thread::sleep_for(2ms);
  guard.opened(&third, third.ends[0]);
  EXPECT_FALSE(first.shut()) << "a connection being answered was let go";
  EXPECT_TRUE(second.shut());
  EXPECT_FALSE(third.shut());
  guard.closed(&second);
  guard.answered(&first);  // waits for its next request from now on: the newest waiting
  guard.opened(&fourth, fourth.ends[0]);
  EXPECT_TRUE(third.shut());
  EXPECT_FALSE(first.shut());
  EXPECT_FALSE(fourth.shut());
  EXPECT_EQ(guard.open_connections(), 3u);
  guard.closed(&third);
  // A client slow to read its answer goes only when no one is waiting for a request.
  guard.answering(&fourth);
  guard.sending(&fourth);
  Pair fifth, sixth;
  guard.opened(&fifth, fifth.ends[0]);
  EXPECT_TRUE(first.shut());
  EXPECT_FALSE(fourth.shut());
  guard.closed(&first);
  guard.answering(&fifth);
  guard.opened(&sixth, sixth.ends[0]);
  EXPECT_TRUE(fourth.shut());
  EXPECT_FALSE(fifth.shut());
  EXPECT_FALSE(sixth.shut());
}

// A request that has not arrived whole by its deadline is let go, however recently bytes came;
// an answer has a deadline of its own; the count is reported.
TEST(ConnectionGuardTest, DeadlinesLetGoLateRequestsAndAnswers) {
  std::atomic<std::size_t> late_reported{0};
  ConnectionGuard guard({10, 200ms, 3000ms},
                        [&](std::size_t, std::size_t late) { late_reported += late; });
  Pair waiting, answering;
  guard.opened(&waiting, waiting.ends[0]);
  guard.opened(&answering, answering.ends[0]);
  guard.answering(&answering);
  EXPECT_TRUE(waiting.shut(2000ms));
  EXPECT_FALSE(answering.shut()) << "the answer's deadline is longer";
  EXPECT_TRUE(answering.shut(6000ms));
  guard.closed(&waiting);
  guard.closed(&answering);
  EXPECT_EQ(guard.open_connections(), 0u);
  // The first at once; the second waits for the next minute's report.
  EXPECT_EQ(late_reported.load(), 1u);
}

}  // namespace
}  // namespace kelpwarden
