// Fuzzes the drawing tagger on SVG-like text. The input's first bytes give a
// few components and their boxes; the rest is the drawing. The tagger must
// agree byte for byte with a plain global search of each expression over the
// whole text, and extraction and the document must not fault.
#include <re2/re2.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kicad_sch/compose.h"

namespace quor {
namespace {

// Reference tagger: each pass a plain global search with its expression.
RE2::Options latin1() {
  RE2::Options o;
  o.set_encoding(RE2::Options::EncodingLatin1);
  return o;
}

std::optional<double> reference_number(std::string_view s) {
  // Optional "-", digits with at most one ".", at least one digit.
  std::string t(s);
  static const RE2 valid(R"(-?(\d+\.?\d*|\.\d+))", latin1());
  if (!RE2::FullMatch(t, valid)) return std::nullopt;
  return std::strtod(t.c_str(), nullptr);
}

std::string reference_shortest(double v) {
  char buf[400];
  return std::string(buf, std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed).ptr);
}

// Unicode white space, UTF-8 encoded.
const std::vector<std::string> kWhiteSpace = {
    "\t",     "\n",     "\v",     "\f",     "\r",     " ",      "\u0085", "\u00a0", "\u1680",
    "\u2000", "\u2001", "\u2002", "\u2003", "\u2004", "\u2005", "\u2006", "\u2007", "\u2008",
    "\u2009", "\u200a", "\u2028", "\u2029", "\u202f", "\u205f", "\u3000"};

std::string reference_tail(std::string_view tail, std::string_view& closer) {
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
std::string global_replace(const RE2& re, std::string_view text, Replace replace) {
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
    pos = g[0].empty() ? copied + 1 : copied;
  }
  out.append(text.substr(copied));
  return out;
}

std::string reference_tag(std::string_view drawing, const std::vector<Component>& components) {
  static const RE2 number(R"(-?\d+\.?\d*)", latin1());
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
  const auto num = [](std::string_view s) { return reference_number(s).value_or(0); };

  std::string a = global_replace(path, drawing, [&](const std::vector<std::string_view>& g) {
    std::vector<double> values;
    global_replace(number, g[2], [&](const std::vector<std::string_view>& n) {
      if (auto v = reference_number(n[0])) values.push_back(*v);
      return std::string();
    });
    std::optional<BBox> box;
    if (values.size() >= 2) {
      BBox b{INFINITY, INFINITY, -INFINITY, -INFINITY};
      for (std::size_t i = 0; i + 1 < values.size(); i += 2) {
        b.min_x = std::fmin(b.min_x, values[i]);
        b.min_y = std::fmin(b.min_y, values[i + 1]);
        b.max_x = std::fmax(b.max_x, values[i]);
        b.max_y = std::fmax(b.max_y, values[i + 1]);
      }
      if (std::isfinite(b.min_x)) box = b;
    }
    std::string_view closer;
    const std::string tail = reference_tail(g[3], closer);
    return "<path" + std::string(g[1]) + " d=\"" + std::string(g[2]) + "\"" + tail + cref(box) +
           std::string(closer);
  });
  std::string b = global_replace(rect, a, [&](const std::vector<std::string_view>& g) {
    const double x = num(g[2]), y = num(g[3]), w = num(g[4]), h = num(g[5]);
    std::string_view closer;
    const std::string tail = reference_tail(g[6], closer);
    return "<rect" + std::string(g[1]) + "x=\"" + reference_shortest(x) + "\" y=\"" + reference_shortest(y) +
           "\" width=\"" + reference_shortest(w) + "\" height=\"" + reference_shortest(h) + "\"" + tail +
           cref(BBox{x, y, x + w, y + h}) + std::string(closer);
  });
  return global_replace(circle, b, [&](const std::vector<std::string_view>& g) {
    const double cx = num(g[2]), cy = num(g[3]);
    std::string_view closer;
    const std::string tail = reference_tail(g[4], closer);
    return "<circle" + std::string(g[1]) + "cx=\"" + reference_shortest(cx) + "\" cy=\"" +
           reference_shortest(cy) + "\"" + tail + cref(BBox{cx, cy, cx, cy}) + std::string(closer);
  });
}

// Component boxes from the input: per component one byte (box count, 1..3),
// then four bytes per box (x, y as signed bytes; width and height 0..31, or
// NaN for 255).
std::vector<Component> take_components(std::string_view& in) {
  std::vector<Component> comps;
  if (in.empty()) return comps;
  const std::size_t n = static_cast<unsigned char>(in[0]) % 10;
  in.remove_prefix(1);
  for (std::size_t i = 0; i < n && !in.empty(); ++i) {
    const std::size_t boxes = 1 + static_cast<unsigned char>(in[0]) % 3;
    in.remove_prefix(1);
    Component c;
    c.reference = (i % 3 == 2) ? std::string() : "R" + std::to_string(i) + (i % 2 ? "&<\"" : "");
    for (std::size_t k = 0; k < boxes && in.size() >= 4; ++k) {
      const auto size = [](unsigned char b) {
        return b == 255 ? std::numeric_limits<double>::quiet_NaN() : static_cast<double>(b % 32);
      };
      const double x = static_cast<signed char>(in[0]);
      const double y = static_cast<signed char>(in[1]);
      c.boxes.push_back(
          {x, y, x + size(static_cast<unsigned char>(in[2])), y + size(static_cast<unsigned char>(in[3]))});
      in.remove_prefix(4);
    }
    if (!c.boxes.empty()) c.bbox = c.boxes.front();
    comps.push_back(std::move(c));
  }
  return comps;
}

}  // namespace
}  // namespace quor

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  const std::vector<quor::Component> comps = quor::take_components(in);
  const std::string tagged = quor::tag_drawing(in, comps);
  if (tagged != quor::reference_tag(in, comps)) std::abort();
  const std::string_view drawing = quor::extract_drawing(in);
  if (!drawing.empty() &&
      (drawing.data() < in.data() || drawing.data() + drawing.size() > in.data() + in.size())) {
    std::abort();
  }
  (void)quor::compose_document({0, 0, 100, 100}, tagged, comps);
  return 0;
}
