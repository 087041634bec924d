// A gzip member of nothing but zero bytes: a small body that inflates to
// `zeros` bytes, for tests of bounded decompression.
#pragma once

#include <zlib.h>

#include <algorithm>
#include <cstddef>
#include <string>

namespace quor::testing {

// `zeros` zero bytes as one gzip member, deflated a megabyte at a time.
inline std::string gzip_of_zeros(std::size_t zeros) {
  z_stream z{};
  if (deflateInit2(&z, 9, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY) != Z_OK) return {};
  const std::string block(1 << 20, '\0');
  std::string out;
  char buf[65536];
  for (std::size_t left = zeros;;) {
    const std::size_t n = std::min(left, block.size());
    left -= n;
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(block.data()));
    z.avail_in = static_cast<uInt>(n);
    int rc;
    do {
      z.next_out = reinterpret_cast<Bytef*>(buf);
      z.avail_out = sizeof buf;
      rc = deflate(&z, left == 0 ? Z_FINISH : Z_NO_FLUSH);
      out.append(buf, sizeof buf - z.avail_out);
    } while (z.avail_out == 0);
    if (rc == Z_STREAM_END || rc == Z_STREAM_ERROR) break;
  }
  deflateEnd(&z);
  return out;
}

}  // namespace quor::testing
