/*
 * Checks the fixed-size event packet byte by byte, then the cutting of long texts, the defaults,
 * the range limits and the way back from packet to event. Options and a clock make an event,
 * serializing makes the packet, and parsing turns a packet into an event again. Cutting happens in
 * two stages: the event limits texts by characters, and the packet then limits them by bytes.
 */
#include "alerting/velmora_event.h"

#include <gtest/gtest.h>

#include <cstring>

namespace kelpwarden {
namespace {

// A fixed clock makes the packets repeatable. Its fraction is dropped: the tests expect
// 1700000000, which is 0x6553F100 in the packet.
const WallClock kAt1700000000 = [] { return 1'700'000'000.75; };

// Copies the bytes from "from" up to but not including "to", so neighbouring ranges share their
// boundary number.
std::vector<std::uint8_t> bytes(const VelmoraPacket& packet, std::size_t from, std::size_t to) {
  return std::vector<std::uint8_t>(packet.begin() + static_cast<long>(from),
                                   packet.begin() + static_cast<long>(to));
}

bool all_zero(const VelmoraPacket& packet, std::size_t from, std::size_t to) {
  for (std::size_t i = from; i < to; ++i) {
    if (packet[i] != 0) return false;
  }
  return true;
}

std::string repeat(const std::string& text, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += text;
  return out;
}

TEST(VelmoraEventTest, WorkedExampleByteForByte) {
  VelmoraEventOptions options;
  options.flags = 1;
  options.rc = 2;
  options.hostname = "web01";
  options.object = "cpu0";
  options.data = "CPU high";
  const VelmoraPacket packet = VelmoraEvent(options, kAt1700000000).serialize();

  // 20 bytes of numbers, 64 for the host, 64 for the object, 256 for the data and 4 reserved give
  // 408. The fields therefore start at 20, 84, 148 and 404.
  ASSERT_EQ(packet.size(), 408u);
  // The numbers are big-endian: flags 1, rc 2, four zero bytes, the time, and the data length 8
  // for "CPU high".
  EXPECT_EQ(bytes(packet, 0, 20),
            (std::vector<std::uint8_t>{0, 0, 0,    1,    0,    0,    0, 2, 0, 0,
                                       0, 0, 0x65, 0x53, 0xF1, 0x00, 0, 0, 0, 8}));
  EXPECT_EQ(bytes(packet, 20, 25), (std::vector<std::uint8_t>{0x77, 0x65, 0x62, 0x30, 0x31}));
  EXPECT_TRUE(all_zero(packet, 25, 84));
  EXPECT_EQ(bytes(packet, 84, 88), (std::vector<std::uint8_t>{0x63, 0x70, 0x75, 0x30}));
  EXPECT_TRUE(all_zero(packet, 88, 148));
  EXPECT_EQ(bytes(packet, 148, 156),
            (std::vector<std::uint8_t>{0x43, 0x50, 0x55, 0x20, 0x68, 0x69, 0x67, 0x68}));
  EXPECT_TRUE(all_zero(packet, 156, 408));
}

TEST(VelmoraEventTest, TextsAreCutByCharactersAndThenByBytes) {
  struct Case {
    const char* name;
    std::string data;
    std::int64_t datalen;
    std::string field;  // the data field's bytes up to its first zero or its end
  };
  // The length counts characters, not bytes. 100 euro signs are 300 bytes but give 100, and the
  // field holds 256 = 85 * 3 + 1 bytes, so it ends with the first byte of the 86th sign.
  const Case cases[] = {
      {"300 ASCII", std::string(300, 'a'), 256, std::string(256, 'a')},
      {"200 x U+00E9", repeat("\xc3\xa9", 200), 200, repeat("\xc3\xa9", 128)},
      {"100 x U+20AC", repeat("\xe2\x82\xac", 100), 100, repeat("\xe2\x82\xac", 85) + "\xe2"},
      {"empty", "", 0, ""},
      {"exactly 256", std::string(256, 'z'), 256, std::string(256, 'z')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    VelmoraEventOptions options;
    options.data = c.data;
    const VelmoraEvent event(options, kAt1700000000);
    EXPECT_EQ(event.datalen, c.datalen);
    const VelmoraPacket packet = event.serialize();
    EXPECT_EQ(bytes(packet, 16, 20),
              (std::vector<std::uint8_t>{0, 0, static_cast<std::uint8_t>(c.datalen >> 8),
                                         static_cast<std::uint8_t>(c.datalen & 0xFF)}));
    // The search is bounded by 256 because a full field has no zero byte at its end.
    const std::string field(reinterpret_cast<const char*>(packet.data() + 148),
                            strnlen(reinterpret_cast<const char*>(packet.data() + 148), 256));
    EXPECT_EQ(field, c.field);
    EXPECT_TRUE(all_zero(packet, 404, 408));  // the reserved word follows at once
  }
}

TEST(VelmoraEventTest, HostAndObjectAreCutTo64) {
  VelmoraEventOptions options;
  options.hostname = std::string(70, 'h');
  options.object = repeat("\xc3\xa9", 40);  // 80 bytes, 40 characters: cut by bytes only
  const VelmoraEvent event(options, kAt1700000000);
  EXPECT_EQ(event.hostname, std::string(64, 'h'));
  // The event still holds the 40 characters whole; only the packet cuts their 80 bytes to 64,
  // which leaves 32.
  EXPECT_EQ(event.objectname, repeat("\xc3\xa9", 40));
  const VelmoraPacket packet = event.serialize();
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(packet.data() + 20), 64),
            std::string(64, 'h'));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(packet.data() + 84), 64),
            repeat("\xc3\xa9", 32));
}

TEST(VelmoraEventTest, DefaultsAndRepeatability) {
  const VelmoraEvent event({}, kAt1700000000);
  EXPECT_EQ(event.flags, 0);
  EXPECT_EQ(event.rc, 0);
  EXPECT_EQ(event.datalen, 0);
  EXPECT_EQ(event.hostname, local_host_name());
  EXPECT_FALSE(event.hostname.empty());
  const VelmoraPacket packet = event.serialize();
  // Bytes 8 to 15 and 20 to 83 are left out, as they carry the time and this machine's host name.
  EXPECT_TRUE(all_zero(packet, 0, 8));
  EXPECT_TRUE(all_zero(packet, 16, 20));
  EXPECT_TRUE(all_zero(packet, 84, 408));
  EXPECT_EQ(packet, event.serialize());
}

TEST(VelmoraEventTest, ValuesOutsideTheirRangeCannotBeEncoded) {
  // The two values just outside an unsigned 32-bit number. The error is expected at the latest
  // when serializing, not as a silently wrapped value.
  for (std::int64_t bad : {std::int64_t{-1}, std::int64_t{0x100000000}}) {
    SCOPED_TRACE(bad);
    VelmoraEventOptions flags;
    flags.flags = bad;
    EXPECT_THROW(VelmoraEvent(flags, kAt1700000000).serialize(), VelmoraEncodingError);
    VelmoraEventOptions rc;
    rc.rc = bad;
    EXPECT_THROW(VelmoraEvent(rc, kAt1700000000).serialize(), VelmoraEncodingError);
  }
  // A clock before 1970 gives a negative time, which the packet cannot hold either.
  EXPECT_THROW(VelmoraEvent({}, [] { return -5.0; }).serialize(), VelmoraEncodingError);
  VelmoraEventOptions edge;
  edge.flags = 0xFFFFFFFF;
  EXPECT_NO_THROW(VelmoraEvent(edge, kAt1700000000).serialize());
}

TEST(VelmoraEventTest, PacketsParseBackIntoTheirEvent) {
  VelmoraEventOptions options;
  options.flags = 1;
  options.rc = 2;
  options.hostname = std::string(64, 'h');  // full: no zero byte ends it
  options.object = "cpu0";
  options.data = repeat("\xe2\x82\xac", 100);  // cut inside a sequence when encoded
  const VelmoraEvent sent(options, kAt1700000000);
  const VelmoraEvent parsed = parse_velmora_packet(sent.serialize());
  EXPECT_EQ(parsed.flags, 1);
  EXPECT_EQ(parsed.rc, 2);
  EXPECT_EQ(parsed.timestamp, 1'700'000'000);
  // The length still tells the 100 characters of the original, although the data that came back
  // was cut to 256 bytes and ends inside a sign.
  EXPECT_EQ(parsed.datalen, 100);
  EXPECT_EQ(parsed.hostname, std::string(64, 'h'));
  EXPECT_EQ(parsed.objectname, "cpu0");
  EXPECT_EQ(parsed.data, repeat("\xe2\x82\xac", 85) + "\xe2");
}

}  // namespace
}  // namespace kelpwarden
