// A small gzip body that inflates to a large, valid project for the project
// route: {"root":"a.kicad_sch","files":{"a.kicad_sch":"aaaa..."}} of a given
// length, deflated a megabyte at a time (never held whole), for tests and
// benchmarks of bounded, streamed decompression.
#pragma once

#include <zlib.h>

#include <algorithm>
#include <cstddef>
#include <string>

namespace quor::testing {

// The JSON text is `text_bytes` long (at least its frame, 46 bytes); `fill`
// makes bodies of the same length differ.
inline std::string gzip_of_project(std::size_t text_bytes, char fill = 'a') {
  const std::string head = "{\"root\":\"a.kicad_sch\",\"files\":{\"a.kicad_sch\":\"";
  const std::string tail = "\"}}";
  z_stream z{};
  if (deflateInit2(&z, 9, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY) != Z_OK) return {};
  const std::string block(1 << 20, fill);
  std::string out;
  char buf[65536];
  auto feed = [&](const std::string& data, std::size_t n, bool last) {
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(n);
    do {
      z.next_out = reinterpret_cast<Bytef*>(buf);
      z.avail_out = sizeof buf;
      deflate(&z, last ? Z_FINISH : Z_NO_FLUSH);
      out.append(buf, sizeof buf - z.avail_out);
    } while (z.avail_out == 0 || z.avail_in > 0);
  };
  feed(head, head.size(), false);
  for (std::size_t left = text_bytes > head.size() + tail.size() ? text_bytes - head.size() - tail.size() : 0;
       left > 0;) {
    const std::size_t n = std::min(left, block.size());
    feed(block, n, false);
    left -= n;
  }
  feed(tail, tail.size(), true);
  deflateEnd(&z);
  return out;
}

}  // namespace quor::testing
