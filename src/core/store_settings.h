#pragma once

#include <string>

namespace kelpwarden {

// How a thread opens its own Redis store: the server's host and the key prefix. The daemon always
// uses port 6379 without authentication; values are JSON.
struct StoreSettings {
  std::string host;
  std::string prefix;
  int port = 6379;
};

}  // namespace kelpwarden
