/*
 * Compresses and decompresses whole buffers in memory with zlib. Compression needs one call into a
 * buffer of sufficient size; decompression loops over a fixed chunk, since the final size is not
 * known beforehand.
 */
#include "metrics/gzip.h"

#include <zlib.h>

#include <memory>
#include <stdexcept>

namespace kelpwarden {
namespace {

constexpr int kGzipWindow = 15 + 16;  // zlib's largest window, with a gzip header and trailer

}  // namespace

std::string gzip_compress(std::string_view data) {
  z_stream stream{};
  if (deflateInit2(&stream, Z_BEST_SPEED, Z_DEFLATED, kGzipWindow, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("zlib cannot start compressing");
  }
  // Made once initialisation has succeeded, so that deflateEnd frees zlib's inner state on every
  // way out, exceptions included. The z_stream itself stays on the stack.
  const std::unique_ptr<z_stream, int (*)(z_stream*)> owned(&stream, deflateEnd);
  // An upper bound for this stream's settings, which lets a single deflate call with Z_FINISH
  // reach the end.
  std::string out(deflateBound(&stream, static_cast<uLong>(data.size())), '\0');
  // zlib declares its input pointer non-const but does not write through it.
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  if (deflate(&stream, Z_FINISH) != Z_STREAM_END) throw std::runtime_error("zlib cannot compress");
  // Cuts the buffer from the bound down to the bytes written.
  out.resize(stream.total_out);
  return out;
}

std::string gzip_decompress(std::string_view data) {
  z_stream stream{};
  if (inflateInit2(&stream, kGzipWindow) != Z_OK) {
    throw std::runtime_error("zlib cannot start decompressing");
  }
  const std::unique_ptr<z_stream, int (*)(z_stream*)> owned(&stream, inflateEnd);
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());
  std::string out;
  char chunk[64 * 1024];
  int status = Z_OK;
  while (status != Z_STREAM_END) {
    stream.next_out = reinterpret_cast<Bytef*>(chunk);
    stream.avail_out = sizeof chunk;
    status = inflate(&stream, Z_NO_FLUSH);
    // Empty input ends here too: inflate can make no progress and returns Z_BUF_ERROR.
    if (status != Z_OK && status != Z_STREAM_END) throw std::runtime_error("not a gzip stream");
    // avail_out is the room left, so the difference is what this round produced.
    out.append(chunk, sizeof chunk - stream.avail_out);
    // A full chunk may leave output waiting inside zlib even when the input is used up, so only
    // spare room together with no input means that the end is missing.
    if (status == Z_OK && stream.avail_in == 0 && stream.avail_out != 0) {
      throw std::runtime_error("a gzip stream cut short");
    }
  }
  return out;
}

}  // namespace kelpwarden
