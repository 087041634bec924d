/*
 * Wraps zlib's streaming calls for whole texts in memory and reads the header by which a client
 * says it takes gzip. Compression is a single deflate call into a buffer sized for the worst case;
 * decompression goes through a fixed buffer, so the bound is checked before any output is kept.
 */
#include "util/gzip.h"

#include <zlib.h>

#include <algorithm>
#include <cstdint>

#include "util/text.h"

namespace quor {
namespace {

}  // namespace

std::string gzip_compress(std::string_view text, int level) {
  z_stream z{};
  // 15 is the largest window; adding 16 makes zlib write a gzip header and trailer instead of its
  // own.
  if (deflateInit2(&z, level, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) return {};
  // deflateBound leaves room for the worst case, so one Z_FINISH call can complete; any other
  // outcome than Z_STREAM_END yields the empty string.
  std::string out(deflateBound(&z, text.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  z.avail_in = static_cast<uInt>(text.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return rc == Z_STREAM_END ? out : std::string();
}

// The first acceptable item decides. A refused one is merely skipped, so "gzip;q=0, *" is still
// true through the "*".
bool accepts_gzip(std::string_view header) {
  while (!header.empty()) {
    const auto comma = header.find(',');
    const std::string_view item = header.substr(0, comma);
    header = comma == std::string_view::npos ? std::string_view() : header.substr(comma + 1);
    const auto semi = item.find(';');
    const std::string_view coding = trim(item.substr(0, semi));
    const std::string_view params = semi == std::string_view::npos ? std::string_view() : trim(item.substr(semi + 1));
    if (!equals_lower(coding, "gzip") && !equals_lower(coding, "x-gzip") && coding != "*") continue;
    // "q=0", "q=0.0", "q=0.00", "q=0.000" refuse the coding.
    if (params.starts_with("q=") || params.starts_with("Q=")) {
      const std::string_view q = params.substr(2);
      if (!q.empty() && q.front() == '0' && q.find_first_not_of("0.") == std::string_view::npos) continue;
    }
    return true;
  }
  return false;
}

GunzipStatus gunzip_bounded(std::string_view packed, std::size_t max_bytes, std::string& out) {
  out.clear();
  z_stream z{};
  if (inflateInit2(&z, 15 + 16) != Z_OK) return GunzipStatus::kCorrupt;
  // The last four bytes of a single member give its length modulo 4 GiB: a
  // hint for the first allocation, never trusted beyond the bound.
  if (packed.size() >= 18) {
    // 18 bytes are the smallest possible member: a 10-byte header and an 8-byte trailer.
    const auto* tail = reinterpret_cast<const unsigned char*>(packed.data() + packed.size() - 4);
    const std::uint32_t hint = tail[0] | (tail[1] << 8) | (tail[2] << 16) | (static_cast<std::uint32_t>(tail[3]) << 24);
    out.reserve(std::min<std::size_t>(hint, max_bytes));
  }
  constexpr std::size_t kChunk = 64 * 1024;
  // Stays kCorrupt unless the loop proves otherwise, so each plain break below reports damaged
  // input.
  GunzipStatus status = GunzipStatus::kCorrupt;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(packed.data()));
  std::size_t in_left = packed.size();
  char buf[kChunk];
  for (;;) {
    if (z.avail_in == 0 && in_left > 0) {
      // avail_in is narrower than size_t, so the input is handed over in slices of at most 1 GiB;
      // next_in moves on by itself.
      const std::size_t n = std::min<std::size_t>(in_left, 1u << 30);
      z.avail_in = static_cast<uInt>(n);
      in_left -= n;
    }
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = kChunk;
    const int rc = inflate(&z, Z_NO_FLUSH);
    const std::size_t got = kChunk - z.avail_out;
    // out never exceeds max_bytes, so the subtraction cannot wrap.
    if (got > max_bytes - out.size()) {
      status = GunzipStatus::kTooLarge;
      break;
    }
    out.append(buf, got);
    if (rc == Z_STREAM_END) {
      if (z.avail_in == 0 && in_left == 0) {
        status = GunzipStatus::kOk;
        break;
      }
      // Another member follows.
      if (inflateReset(&z) != Z_OK) break;
      continue;
    }
    if (rc == Z_BUF_ERROR && z.avail_in == 0 && in_left == 0) break;  // cut short
    if (rc != Z_OK && rc != Z_BUF_ERROR) break;
  }
  inflateEnd(&z);
  // Swapping, unlike clear(), also gives back the memory of the partial output.
  if (status != GunzipStatus::kOk) std::string().swap(out);
  return status;
}

}  // namespace quor
