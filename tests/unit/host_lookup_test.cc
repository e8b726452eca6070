/*
 * Exercises a host lookup that asks a resolver and returns its answer, or nothing once the
 * caller's predicate says to give up. Small fake resolvers count their calls, fail at once or
 * block; the localhost case alone relies on the default resolver.
 */
#include "core/host_lookup.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace kelpwarden {
namespace {

using namespace std::chrono_literals;

TEST(HostLookupTest, NumericAddressesNeedNoResolver) {
  std::atomic<int> asked{0};
  const Resolver counting = [&](const std::string&, const std::string&) {
    ++asked;
    return HostAddresses{};
  };
  for (const char* host : {"127.0.0.1", "::1"}) {
    SCOPED_TRACE(host);
    const auto found = look_up_host(
        host, "8086", [] { return false; }, 10ms, counting);
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->status, 0);
    EXPECT_NE(found->list, nullptr);
  }
  // The count stays at zero because numeric text is turned into addresses without the resolver.
  EXPECT_EQ(asked, 0);
}

TEST(HostLookupTest, TheResolversAnswerIsReturnedWhateverItIs) {
  const auto refused = look_up_host(
      "no-such-host.internal", "443", [] { return false; }, 10ms,
      [](const std::string&, const std::string&) {
        return HostAddresses{EAI_NONAME, nullptr};
      });
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->status, EAI_NONAME);

  const auto local = look_up_host(
      "localhost", "80", [] { return false; }, 10ms);
  ASSERT_TRUE(local.has_value());
  EXPECT_EQ(local->status, 0);
  EXPECT_NE(local->list, nullptr);
}

// A resolver that does not answer (a DNS server gone) holds the caller only until it gives up.
TEST(HostLookupTest, ASilentResolverIsLeftBehindWhenTheCallerGivesUp) {
  // The flag is shared and captured by value because the resolver may still be looping on its own
  // thread after the test returns; a local captured by reference would dangle.
  auto released = std::make_shared<std::atomic<bool>>(false);
  const Resolver silent = [released](const std::string&, const std::string&) {
    while (!*released) std::this_thread::sleep_for(10ms);
    return HostAddresses{EAI_AGAIN, nullptr};
  };
  const auto start = std::chrono::steady_clock::now();
  // The predicate turns true after 200ms while the resolver is still looping, so the result has to
  // be empty. The 2s bound leaves slack for a loaded machine.
  const auto found = look_up_host(
      "timestream.example", "443", [&] { return std::chrono::steady_clock::now() - start > 200ms; },
      20ms, silent);
  EXPECT_FALSE(found.has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  *released = true;  // the lookup's thread ends on its own
}

}  // namespace
}  // namespace kelpwarden
