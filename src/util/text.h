// Small byte-text helpers shared by every module: UTF-8 validation and lossy
// decoding (invalid sequences become U+FFFD). Pure functions, thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace quor {

// True when `s` is well-formed UTF-8 (no overlongs, surrogates or values
// above U+10FFFF).
bool is_valid_utf8(std::string_view s);

// `s` with every maximal invalid subsequence replaced by U+FFFD, following
// the WHATWG/Unicode "substitution of maximal subparts" practice. Returns
// the input unchanged (one copy) when it is already valid.
std::string utf8_lossy(std::string_view s);

// Length in bytes (1 to 4) of the well-formed UTF-8 sequence that starts at
// s[i], or 0 when the bytes there do not start one.
std::size_t utf8_sequence_length(std::string_view s, std::size_t i);

// `s` without the leading and trailing bytes found in `chars` (by default
// the spaces and tabs HTTP allows around header values and list items).
std::string_view trim(std::string_view s, std::string_view chars = " \t");

// True when `s` equals `lower`, ASCII letters of `s` compared lower-cased
// (`lower` must already be lower-case): header names and tokens.
bool equals_lower(std::string_view s, std::string_view lower);

// Number of Unicode scalar values in valid UTF-8 text (continuation bytes are
// not counted, so invalid input is counted by its lead bytes).
std::size_t utf8_length(std::string_view s);

}  // namespace quor
