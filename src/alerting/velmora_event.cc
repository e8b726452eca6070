/*
 * Builds alert events and converts them to and from a fixed 408-byte packet. The constructor fills
 * in missing options and cuts the texts, serialize() writes the fields at fixed offsets, and
 * parse_velmora_packet() reads them back from the same offsets, so the two must change together.
 * The layout is flags at 0, rc at 4, timestamp at 8, datalen at 16, hostname at 20, objectname at
 * 84, data at 148 and a zero word at 404.
 */
#include "alerting/velmora_event.h"

#include <limits.h>
#include <unistd.h>

#include <cmath>
#include <cstring>

#include "core/utf8.h"

namespace kelpwarden {
namespace {

constexpr std::int64_t kMaxUint32 = 0xFFFFFFFFLL;

// The value stays 64 bits wide until the range check, so 2^32 is refused instead of wrapping to 0.
// The highest byte goes first: 0x01020304 becomes 01 02 03 04.
void put_u32(VelmoraPacket& packet, std::size_t offset, std::int64_t value, const char* field) {
  if (value < 0 || value > kMaxUint32) {
    throw VelmoraEncodingError(std::string("the event's ") + field + " does not fit 32 bits");
  }
  for (int i = 0; i < 4; ++i) {
    packet[offset + static_cast<std::size_t>(i)] =
        static_cast<std::uint8_t>(static_cast<std::uint64_t>(value) >> (24 - 8 * i));
  }
}

// The width counts bytes. A shorter text leaves the packet's zeros behind it; one that fills its
// width gets no closing zero, which is why get_text() bounds its search.
void put_text(VelmoraPacket& packet, std::size_t offset, std::size_t width,
              const std::string& text) {
  std::memcpy(packet.data() + offset, text.data(), std::min(width, text.size()));
}

std::uint64_t get_uint(const VelmoraPacket& packet, std::size_t offset, int bytes) {
  std::uint64_t value = 0;
  for (int i = 0; i < bytes; ++i)
    value = (value << 8) | packet[offset + static_cast<std::size_t>(i)];
  return value;
}

std::string get_text(const VelmoraPacket& packet, std::size_t offset, std::size_t width) {
  const auto* begin = reinterpret_cast<const char*>(packet.data() + offset);
  return std::string(begin, ::strnlen(begin, width));
}

}  // namespace

VelmoraEvent parse_velmora_packet(const VelmoraPacket& packet) {
  VelmoraEventOptions empty;
  // A host name that is set but empty keeps the constructor from asking the system for one; it is
  // overwritten below, as is the time from the fixed clock.
  empty.hostname = "";
  VelmoraEvent event(empty, [] { return 0.0; });
  event.flags = static_cast<std::int64_t>(get_uint(packet, 0, 4));
  event.rc = static_cast<std::int64_t>(get_uint(packet, 4, 4));
  event.timestamp = static_cast<std::int64_t>(get_uint(packet, 8, 8));
  event.datalen = static_cast<std::int64_t>(get_uint(packet, 16, 4));
  event.hostname = get_text(packet, 20, 64);
  event.objectname = get_text(packet, 84, 64);
  event.data = get_text(packet, 148, 256);
  return event;
}

std::string local_host_name() {
  // The last byte is withheld from gethostname(), so the name ends in a zero even when it was cut.
  char name[HOST_NAME_MAX + 1] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return "";
  return name;
}

// Rounding the clock down turns -0.5 into -1, which serialize() refuses; a plain cast would give
// 0.
VelmoraEvent::VelmoraEvent(VelmoraEventOptions options, const WallClock& clock)
    : flags(options.flags.value_or(0)),
      rc(options.rc.value_or(0)),
      timestamp(static_cast<std::int64_t>(std::floor(clock()))),
      hostname(options.hostname ? std::string(first_code_points(*options.hostname, 64))
                                : local_host_name()),
      objectname(options.object ? std::string(first_code_points(*options.object, 64)) : "") {
  if (options.data) {
    data = std::string(first_code_points(*options.data, 256));
    datalen = static_cast<std::int64_t>(count_code_points(data));
  }
}

VelmoraPacket VelmoraEvent::serialize() const {
  VelmoraPacket packet{};
  put_u32(packet, 0, flags, "flags");
  put_u32(packet, 4, rc, "rc");
  if (timestamp < 0) throw VelmoraEncodingError("the event's timestamp lies before the epoch");
  for (int i = 0; i < 8; ++i) {
    packet[8 + static_cast<std::size_t>(i)] =
        static_cast<std::uint8_t>(static_cast<std::uint64_t>(timestamp) >> (56 - 8 * i));
  }
  put_u32(packet, 16, datalen, "datalen");
  put_text(packet, 20, 64, hostname);
  put_text(packet, 84, 64, objectname);
  put_text(packet, 148, 256, data);
  put_u32(packet, 404, 0, "reserved word");
  return packet;
}

}  // namespace kelpwarden
