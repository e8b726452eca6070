// The 408-byte event packet: any bytes decode (as kelpctl decode does) into an event whose JSON
// line is valid JSON and which encodes to a packet that decodes to the same event; any texts make
// an event that encodes to exactly 408 bytes.
#include <cstring>
#include <nlohmann/json.hpp>

#include "alerting/velmora_event.h"
#include "ctl/event_text.h"
#include "fuzz_input.h"

using kelpwarden::VelmoraEvent;

namespace {

bool same(const VelmoraEvent& a, const VelmoraEvent& b) {
  return a.flags == b.flags && a.rc == b.rc && a.timestamp == b.timestamp &&
         a.datalen == b.datalen && a.hostname == b.hostname && a.objectname == b.objectname &&
         a.data == b.data;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  for (std::size_t at = 0; at + kelpwarden::VELMORA_EVENT_PACKET_SIZE <= size;
       at += kelpwarden::VELMORA_EVENT_PACKET_SIZE) {
    kelpwarden::VelmoraPacket packet;
    std::memcpy(packet.data(), data + at, packet.size());
    const VelmoraEvent event = kelpwarden::parse_velmora_packet(packet);
    const std::string line = kelpwarden::event_json_line(event);
    if (!nlohmann::json::accept(line)) kelpwarden::fuzz::invariant_broken("decoded line not JSON");
    // A time past 2^63 s decodes (and shows unsigned) but an event cannot be made with it.
    if (event.timestamp < 0) continue;
    const VelmoraEvent again = kelpwarden::parse_velmora_packet(event.serialize());
    if (!same(event, again)) kelpwarden::fuzz::invariant_broken("decode/encode not stable");
  }

  const kelpwarden::fuzz::FuzzInput input(data, size);
  kelpwarden::VelmoraEventOptions options;
  options.flags = 1;
  options.rc = 2;
  options.hostname = input.part(0);
  options.object = input.part(1);
  options.data = input.part(2);
  const VelmoraEvent event(options, [] { return 1'700'000'000.5; });
  const kelpwarden::VelmoraPacket packet = event.serialize();
  const VelmoraEvent back = kelpwarden::parse_velmora_packet(packet);
  if (back.timestamp != 1'700'000'000 || back.rc != 2 || back.datalen != event.datalen) {
    kelpwarden::fuzz::invariant_broken("header fields changed");
  }
  if (event.datalen > 256) kelpwarden::fuzz::invariant_broken("datalen beyond 256");
  return 0;
}
