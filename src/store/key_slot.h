#pragma once

#include <string_view>

namespace kelpwarden {

inline constexpr int kClusterSlots = 16384;

// The Redis Cluster hash slot of a key: CRC16 (XMODEM) of the key, or of its hash tag (the text
// between the first "{" and the next "}", when not empty), modulo 16384.
int key_slot(std::string_view key);

}  // namespace kelpwarden
