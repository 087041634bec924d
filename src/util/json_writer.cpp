/*
 * Appends JSON tokens to the end of the caller's string, with no state kept between calls. Strings
 * are copied in runs that break only where a byte needs an escape. Numbers go through
 * std::to_chars first, are split into sign, digits and decimal exponent, and are then laid out
 * again in plain or exponent notation.
 */
#include "util/json_writer.h"

#include <charconv>
#include <cmath>

namespace quor {

void append_json_string(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  std::size_t run = 0;  // start of the pending run of bytes copied as they are
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    // Flushes the plain bytes before this one: for a"b the run is a, and run then moves to 2, past
    // the quote.
    out.append(s.substr(run, i - run));
    run = i + 1;
    switch (c) {
      case '"':
        out.append("\\\"");
        break;
      case '\\':
        out.append("\\\\");
        break;
      case '\b':
        out.append("\\b");
        break;
      case '\t':
        out.append("\\t");
        break;
      case '\n':
        out.append("\\n");
        break;
      case '\f':
        out.append("\\f");
        break;
      case '\r':
        out.append("\\r");
        break;
      default:
        out.append("\\u00");
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xF]);
    }
  }
  out.append(s.substr(run));
  out.push_back('"');
}

void append_json_number(std::string& out, double v) {
  // Has to come first: the text for inf or nan has no exponent to split at.
  if (!std::isfinite(v)) {
    out.append("null");
    return;
  }
  // Shortest round-trip digits in scientific form: "-d.ddde+XX".
  char buf[40];
  const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
  const bool negative = sci.front() == '-';
  if (negative) sci.remove_prefix(1);
  const std::size_t e_pos = sci.find('e');
  std::string digits;
  digits.push_back(sci[0]);
  // A single digit, as in 1e+16, has no point, so e_pos is 1; 1.234e+01 gives the digits 1234.
  if (e_pos > 1) digits.append(sci.substr(2, e_pos - 2));  // skip the "."
  int exp = 0;
  {
    std::string_view e = sci.substr(e_pos + 1);
    // from_chars takes a minus sign but rejects a plus, which would leave exp at 0.
    if (e.front() == '+') e.remove_prefix(1);
    std::from_chars(e.data(), e.data() + e.size(), exp);
  }

  if (negative) out.push_back('-');
  const int n = static_cast<int>(digits.size());
  if (exp >= -5 && exp <= 15) {
    if (exp < 0) {
      out.append("0.");
      // 1e-05 has exp -5, so four zeros go before the digit: 0.00001.
      out.append(static_cast<std::size_t>(-exp - 1), '0');
      out.append(digits);
    } else if (n <= exp + 1) {
      out.append(digits);
      // 100 has the digit 1 and exp 2, so two zeros fill it up.
      out.append(static_cast<std::size_t>(exp + 1 - n), '0');
      out.append(".0");
    } else {
      out.append(digits, 0, static_cast<std::size_t>(exp + 1));
      out.push_back('.');
      out.append(digits, static_cast<std::size_t>(exp + 1));
    }
  } else {
    out.push_back(digits[0]);
    if (n > 1) {
      out.push_back('.');
      out.append(digits, 1);
    }
    out.push_back('e');
    out.push_back(exp < 0 ? '-' : '+');
    // Printing the magnitude as an integer drops to_chars' zero padding: e-07 becomes e-7.
    out.append(std::to_string(exp < 0 ? -exp : exp));
  }
}

}  // namespace quor
