#pragma once

#include <string>

namespace kelpwarden {

// How a thread opens its own Redis store: the server's host and the key prefix. Both stores use
// port 6379 without authentication and keep JSON values.
struct StoreSettings {
  std::string host;
  std::string prefix;
};

}  // namespace kelpwarden
