/*
 * Exercises BlockingQueue through put, take with a timeout and size, first on one thread and then
 * across several. An entry comes back in an optional, which is empty when the time ran out. The
 * threaded tests join their threads before the queue goes out of scope, because those threads hold
 * it by reference.
 */
#include "core/blocking_queue.h"

#include <gtest/gtest.h>

#include <thread>

namespace kelpwarden {
namespace {

using std::chrono::milliseconds;

TEST(BlockingQueueTest, TakesInOrderOfPutting) {
  BlockingQueue<int> queue;
  for (int i = 0; i < 5; ++i) queue.put(i);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(queue.take(milliseconds(0)), i);
  EXPECT_EQ(queue.take(milliseconds(0)), std::nullopt);
  // A negative timeout acts like zero: it does not wait, yet still hands over an entry that is
  // there.
  EXPECT_EQ(queue.take(milliseconds(-5)), std::nullopt);
  queue.put(5);
  EXPECT_EQ(queue.take(milliseconds(-5)), 5);
}

TEST(BlockingQueueTest, EmptyWaitEndsAfterTimeout) {
  BlockingQueue<int> queue;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(queue.take(milliseconds(50)), std::nullopt);
  EXPECT_GE(std::chrono::steady_clock::now() - start, milliseconds(50));
}

TEST(BlockingQueueTest, WaitingTakerGetsEntryFromAnotherThread) {
  BlockingQueue<std::string> queue;
  std::thread producer([&] {
    std::this_thread::sleep_for(milliseconds(20));
    queue.put("item");
  });
  EXPECT_EQ(queue.take(std::chrono::seconds(10)), "item");
  producer.join();
}

TEST(BlockingQueueTest, ManyProducersAndConsumersLoseNothing) {
  BlockingQueue<int> queue;
  constexpr int kPerProducer = 2000;
  std::vector<std::thread> threads;
  std::atomic<long> sum{0};
  std::atomic<int> taken{0};
  for (int p = 0; p < 4; ++p) {
    threads.emplace_back([&] {
      for (int i = 1; i <= kPerProducer; ++i) queue.put(i);
    });
  }
  for (int c = 0; c < 4; ++c) {
    threads.emplace_back([&] {
      while (taken.load() < 4 * kPerProducer) {
        // The wait is short so that a consumer left with an empty queue soon reads taken again and
        // ends.
        if (auto entry = queue.take(milliseconds(10))) {
          sum += *entry;
          ++taken;
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  // 1 to 2000 adds up to 2,001,000, so four producers give 8,004,000.
  EXPECT_EQ(sum.load(), 4L * kPerProducer * (kPerProducer + 1) / 2);
  EXPECT_EQ(queue.size(), 0u);
}

}  // namespace
}  // namespace kelpwarden
