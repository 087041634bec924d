// gzip for the HTTP servers and clients: compressing a text once, reading a
// client's Accept-Encoding, and decompressing a received body within a bound.
// Thread-safe.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quor {

// `text` in the gzip format at zlib's best speed (answers are compressed once
// and cross the loopback device or a local network), or at `level` (1 to 9,
// for texts written once and read many times); empty when zlib fails.
std::string gzip_compress(std::string_view text, int level = 1);

// True when an Accept-Encoding value lists gzip, x-gzip or "*" (any case)
// without refusing it by q=0: "gzip" and "br, GZIP;q=0.5" are true,
// "gzip;q=0", "gzip;q=0.000" and "identity" are false.
bool accepts_gzip(std::string_view accept_encoding);

enum class GunzipStatus {
  kOk,
  kTooLarge,  // the decompressed text would be longer than the bound
  kCorrupt,   // not gzip data, damaged, cut short, or followed by other bytes
};

// Decompresses `packed` (one or more gzip members, one after the other) into
// `out`, never holding more than `max_bytes` of output (plus one buffer of
// 64 KiB while the bound is checked): a body of a few kilobytes that would
// inflate to gigabytes stops at the bound with kTooLarge.
GunzipStatus gunzip_bounded(std::string_view packed, std::size_t max_bytes, std::string& out);

}  // namespace quor
