// Base64 (RFC 4648, standard alphabet, padded): how binary data such as a
// gzip-compressed drawing travels inside a page's script text. Pure
// function, thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace quor {

std::string base64_encode(std::string_view bytes);

}  // namespace quor
