// gzip answers for the two HTTP servers: compressing a text once and reading
// a client's Accept-Encoding. Thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace quor {

// `text` in the gzip format at zlib's best speed (answers are compressed once
// and cross the loopback device or a local network); empty when zlib fails.
std::string gzip_compress(std::string_view text);

// True when an Accept-Encoding value lists gzip, x-gzip or "*" (any case)
// without refusing it by q=0: "gzip" and "br, GZIP;q=0.5" are true,
// "gzip;q=0", "gzip;q=0.000" and "identity" are false.
bool accepts_gzip(std::string_view accept_encoding);

}  // namespace quor
