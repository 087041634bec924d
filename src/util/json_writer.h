// The program's JSON text primitives. Every JSON text it writes (the meta
// document, page data, server answers) escapes strings and formats numbers
// through these two functions, so all outputs agree byte for byte.
// Pure functions, thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace quor {

// Appends `s` as a JSON string literal: quotes around it; escaped are exactly
// the quotation mark, the backslash, \b \t \n \f \r and every other control
// character below U+0020 as \u00xx (lowercase hex). Everything else,
// "/", U+007F and non-ASCII bytes included, is copied unchanged.
void append_json_string(std::string& out, std::string_view s);

// Appends `v` as a JSON number: the shortest digits that read back as `v`;
// plain notation when the decimal exponent is in -5..15 (whole values get
// ".0": 100.0, 0.00001, 12.34), else exponent notation (1e+16, 1.5e-7).
// NaN and infinities are written as null.
void append_json_number(std::string& out, double v);

}  // namespace quor
