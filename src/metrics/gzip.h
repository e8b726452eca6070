#pragma once

#include <string>
#include <string_view>

namespace kelpwarden {

// The gzip form (RFC 1952) of `data`, at zlib's fastest level: for request bodies, where the time
// to compress matters more than the last few per cent. Throws std::runtime_error if zlib fails.
std::string gzip_compress(std::string_view data);
// The data of a gzip stream; throws std::runtime_error when it is not one.
std::string gzip_decompress(std::string_view data);

}  // namespace kelpwarden
