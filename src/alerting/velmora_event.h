#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>

#include "core/clock.h"

namespace kelpwarden {

inline constexpr std::size_t VELMORA_EVENT_PACKET_SIZE = 408;

using VelmoraPacket = std::array<std::uint8_t, VELMORA_EVENT_PACKET_SIZE>;

// A field value that the packet cannot carry.
class VelmoraEncodingError : public std::out_of_range {
 public:
  using std::out_of_range::out_of_range;
};

struct VelmoraEventOptions {
  std::optional<std::int64_t> flags;
  std::optional<std::int64_t> rc;
  std::optional<std::string> hostname;  // default: the local host name, whole
  std::optional<std::string> object;
  std::optional<std::string> data;
};

// One alert about one object of one host, fixed at creation: texts cut to 64/64/256 code points,
// `datalen` the number of code points kept in `data`, `timestamp` the creation time in whole
// seconds. serialize() gives the 408-byte big-endian packet. A plain value; safe to share once
// made.
class VelmoraEvent {
 public:
  explicit VelmoraEvent(VelmoraEventOptions options = {},
                        const WallClock& clock = wall_clock_seconds);

  // Throws VelmoraEncodingError when flags, rc or datalen lie outside 0..2^32-1 or the time
  // before the epoch.
  VelmoraPacket serialize() const;

  std::int64_t flags = 0;
  std::int64_t rc = 0;
  std::int64_t timestamp = 0;
  std::int64_t datalen = 0;
  std::string hostname;
  std::string objectname;
  std::string data;
};

// The event a packet carries. Texts end at their first zero byte or at their width; bytes are kept
// as sent, so a text cut inside a UTF-8 sequence stays cut. The reserved word is not checked.
VelmoraEvent parse_velmora_packet(const VelmoraPacket& packet);

// The machine's host name.
std::string local_host_name();

}  // namespace kelpwarden
