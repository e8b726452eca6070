#include <fmt/format.h>

#include <fstream>
#include <istream>
#include <ostream>

#include "ctl/ctl_commands.h"
#include "ctl/event_text.h"

namespace kelpwarden {

// Prints every 408-byte packet of a file (or standard input) as one JSON line; a tail shorter
// than a packet is reported and makes the status 1.
int decode_command(const CtlArgs& args, CtlStreams& io) {
  args.expect_positional(0, 1);
  std::ifstream file;
  std::istream* in = &io.in;
  if (!args.positional.empty() && args.positional[0] != "-") {
    file.open(args.positional[0], std::ios::binary);
    if (!file) throw std::runtime_error(fmt::format("cannot open {}", args.positional[0]));
    in = &file;
  }
  VelmoraPacket packet;
  while (true) {
    in->read(reinterpret_cast<char*>(packet.data()), packet.size());
    const auto got = static_cast<std::size_t>(in->gcount());
    if (got == packet.size()) {
      io.out << event_json_line(parse_velmora_packet(packet)) << "\n";
      continue;
    }
    if (got == 0) return 0;
    io.err << fmt::format("kelpctl decode: {} bytes at the end are not a whole packet\n", got);
    return 1;
  }
}

}  // namespace kelpwarden
