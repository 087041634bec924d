// A plain implementation of drawing tagging for tests and fuzzing: each
// pass is a global search with its expression over the whole text and the
// replacements are built literally from the rules. The optimised tagger must
// agree with it byte for byte.
#pragma once

#include <re2/re2.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kicad_sch/compose.h"

namespace quor::reference {

// Tags a drawing in three passes, paths, then rects, then circles, with each pass reading the text
// the one before it produced. In a pass, global_replace hands the captured groups to a lambda,
// which works out a bounding box, asks match_component for its owner and rebuilds the tag. The
// data-cref attribute goes between the tail and the closer that reference_tail splits apart. Rect
// and circle coordinates are parsed and rewritten in shortest form, while path data is copied
// unchanged. The expressions use Latin-1 so that one byte is one character and bytes that are not
// valid UTF-8 can still match.
inline RE2::Options latin1() {
  RE2::Options o;
  o.set_encoding(RE2::Options::EncodingLatin1);
  return o;
}

// The full match turns away strings that a loose [-\d.]+ capture lets through, such as "-", "1-2"
// or "1.2.3".
inline std::optional<double> reference_number(std::string_view s) {
  // Optional "-", digits with at most one ".", at least one digit.
  std::string t(s);
  static const RE2 valid(R"(-?(\d+\.?\d*|\.\d+))", latin1());
  if (!RE2::FullMatch(t, valid)) return std::nullopt;
  return std::strtod(t.c_str(), nullptr);
}

// The fewest significant digits that read back as `v` (found by trying each
// precision of printf's %e), written positionally: digits, then zeros for a
// large value; "0." and zeros before them for a small one.
inline std::string reference_shortest(double v) {
  // These values must leave before the loop: NaN never equals itself, so the search would not end,
  // and infinity prints without the 'e' that the split below relies on.
  if (v != v) return "NaN";
  if (v == std::numeric_limits<double>::infinity()) return "inf";
  if (v == -std::numeric_limits<double>::infinity()) return "-inf";
  char buf[64];
  // Ends by precision 16 at the latest, since 17 significant digits read back any finite double
  // exactly.
  for (int precision = 0;; ++precision) {
    std::snprintf(buf, sizeof buf, "%.*e", precision, v);
    if (std::strtod(buf, nullptr) == v) break;
  }
  std::string text = buf;
  std::string sign;
  if (text[0] == '-') {
    sign = "-";
    text.erase(0, 1);
  }
  const auto e = text.find('e');
  const int exp = std::stoi(text.substr(e + 1));
  std::string digits;
  for (char c : text.substr(0, e))
    if (c != '.') digits += c;
  const int n = static_cast<int>(digits.size());
  // With digits "125": exponent 3 gives "1250", exponent 1 gives "12.5" and exponent -2 gives
  // "0.0125".
  if (exp >= n - 1) return sign + digits + std::string(static_cast<std::size_t>(exp - n + 1), '0');
  if (exp >= 0) return sign + digits.substr(0, exp + 1) + "." + digits.substr(exp + 1);
  return sign + "0." + std::string(static_cast<std::size_t>(-exp - 1), '0') + digits;
}

// Unicode white space, UTF-8 encoded.
inline const std::vector<std::string> kWhiteSpace = {
    "\t",     "\n",     "\v",     "\f",     "\r",     " ",      "\u0085", "\u00a0", "\u1680",
    "\u2000", "\u2001", "\u2002", "\u2003", "\u2004", "\u2005", "\u2006", "\u2007", "\u2008",
    "\u2009", "\u200a", "\u2028", "\u2029", "\u202f", "\u205f", "\u3000"};

// Splits off a self-closing slash so that an attribute can be added before it. White space after
// the slash is dropped but that before it stays: ` r="2" / ` returns ` r="2" ` with closer "/>".
// Without a slash the tail comes back untouched, trailing white space included.
inline std::string reference_tail(std::string_view tail, std::string_view& closer) {
  std::string copy(tail);
  for (bool trimmed = true; trimmed;) {
    trimmed = false;
    for (const std::string& ws : kWhiteSpace) {
      if (copy.ends_with(ws)) {
        copy.resize(copy.size() - ws.size());
        trimmed = true;
      }
    }
  }
  if (!copy.empty() && copy.back() == '/') {
    closer = "/>";
    copy.pop_back();
    return copy;
  }
  closer = ">";
  return std::string(tail);
}

template <typename Replace>
inline std::string global_replace(const RE2& re, std::string_view text, Replace replace) {
  std::string out;
  const re2::StringPiece input(text.data(), text.size());
  std::vector<re2::StringPiece> g(static_cast<std::size_t>(re.NumberOfCapturingGroups()) + 1);
  std::size_t pos = 0;
  std::size_t copied = 0;
  while (pos <= text.size() &&
         re.Match(input, pos, text.size(), RE2::UNANCHORED, g.data(), static_cast<int>(g.size()))) {
    const std::size_t start = static_cast<std::size_t>(g[0].data() - text.data());
    out.append(text.substr(copied, start - copied));
    std::vector<std::string_view> groups;
    for (const auto& p : g) groups.emplace_back(p.data(), p.size());
    out += replace(groups);
    copied = start + g[0].size();
    // After an empty match the search moves on one byte, or it would find the same match forever;
    // `copied` stays behind, so the skipped byte still reaches the output.
    pos = g[0].empty() ? copied + 1 : copied;
  }
  out.append(text.substr(copied));
  return out;
}

inline std::string reference_tag(std::string_view drawing, const std::vector<Component>& components) {
  static const RE2 number(R"(-?\d+\.?\d*)", latin1());
  // The \b before d keeps the end of an attribute such as id="..." from being taken for the path
  // data.
  static const RE2 path(R"re(<path\b([^>]*?)\bd="([^"]*)"([^>]*)>)re", latin1());
  static const RE2 rect(
      R"re(<rect\b([^>]*?)x="([-\d.]+)"\s*y="([-\d.]+)"\s*width="([-\d.]+)"\s*height="([-\d.]+)"([^>]*)>)re",
      latin1());
  static const RE2 circle(R"re(<circle\b([^>]*?)cx="([-\d.]+)"\s*cy="([-\d.]+)"([^>]*)>)re", latin1());
  const auto cref = [&](const std::optional<BBox>& box) {
    if (!box) return std::string();
    const auto owner = match_component(*box, components);
    return owner ? " data-cref=\"" + escape_xml(*owner) + "\"" : std::string();
  };
  // A capture that is not a number counts as 0, and is written back as 0 too.
  const auto num = [](std::string_view s) { return reference_number(s).value_or(0); };

  std::string a = global_replace(path, drawing, [&](const std::vector<std::string_view>& g) {
    std::vector<double> values;
    // Used here only to visit the numbers; the text it returns is dropped.
    global_replace(number, g[2], [&](const std::vector<std::string_view>& n) {
      if (auto v = reference_number(n[0])) values.push_back(*v);
      return std::string();
    });
    std::optional<BBox> box;
    if (values.size() >= 2) {
      BBox b{INFINITY, INFINITY, -INFINITY, -INFINITY};
      // Command letters are ignored and numbers pair up as x, y in order, an odd last one being
      // left out: "M 10 20 L 30 5" gives a box from (10, 5) to (30, 20).
      for (std::size_t i = 0; i + 1 < values.size(); i += 2) {
        b.min_x = std::fmin(b.min_x, values[i]);
        b.min_y = std::fmin(b.min_y, values[i + 1]);
        b.max_x = std::fmax(b.max_x, values[i]);
        b.max_y = std::fmax(b.max_y, values[i + 1]);
      }
      // A digit string too large for a double reads as infinity, and a box with such a min_x gets
      // no data-cref.
      if (std::isfinite(b.min_x)) box = b;
    }
    std::string_view closer;
    const std::string tail = reference_tail(g[3], closer);
    // g[1] already ends with the white space before d, so `<path d=` comes out with two spaces; a
    // tagger compared byte for byte has to do the same.
    return "<path" + std::string(g[1]) + " d=\"" + std::string(g[2]) + "\"" + tail + cref(box) +
           std::string(closer);
  });
  // Whatever white space stood between the four attributes becomes one space, and "10.50" becomes
  // "10.5", whether or not an owner is found.
  std::string b = global_replace(rect, a, [&](const std::vector<std::string_view>& g) {
    const double x = num(g[2]), y = num(g[3]), w = num(g[4]), h = num(g[5]);
    std::string_view closer;
    const std::string tail = reference_tail(g[6], closer);
    return "<rect" + std::string(g[1]) + "x=\"" + reference_shortest(x) + "\" y=\"" + reference_shortest(y) +
           "\" width=\"" + reference_shortest(w) + "\" height=\"" + reference_shortest(h) + "\"" + tail +
           cref(BBox{x, y, x + w, y + h}) + std::string(closer);
  });
  // The box is just the centre point, so the radius has no part in choosing the owner.
  return global_replace(circle, b, [&](const std::vector<std::string_view>& g) {
    const double cx = num(g[2]), cy = num(g[3]);
    std::string_view closer;
    const std::string tail = reference_tail(g[4], closer);
    return "<circle" + std::string(g[1]) + "cx=\"" + reference_shortest(cx) + "\" cy=\"" +
           reference_shortest(cy) + "\"" + tail + cref(BBox{cx, cy, cx, cy}) + std::string(closer);
  });
}

}  // namespace quor::reference
