#include "sch_parse/geometry.h"

#include <charconv>
#include <cmath>

#include "sexpr/sexpr.h"
#include "util/text.h"

namespace quor::sch {
namespace {

constexpr double kDegree = 0.017453292519943295;  // radians per degree
constexpr double kDefaultPinLength = 2.54;
constexpr double kFallbackHalfSize = 2.54;
constexpr double kCharWidth = 0.9;        // times the font size
constexpr double kTextAllowance = 1.2;    // added to the text width
constexpr double kTextHalfHeight = 0.95;  // times the font size
constexpr double kDefaultFontSize = 1.27;
constexpr double kVerticalTolerance = 1.0;  // degrees around 90 and 270
constexpr double kMargin = 5;

const Pattern& start_end_pattern() {
  static const Pattern p("(start",
                         R"re(\(start\s+(-?[\d.]+)\s+(-?[\d.]+)\)\s*\(end\s+(-?[\d.]+)\s+(-?[\d.]+)\))re");
  return p;
}
const Pattern& point_pattern() {
  static const Pattern p("(xy", R"re(\(xy\s+(-?[\d.]+)\s+(-?[\d.]+)\))re");
  return p;
}
const Pattern& centre_pattern() {
  static const Pattern p("(center", R"re(\(center\s+(-?[\d.]+)\s+(-?[\d.]+)\))re");
  return p;
}
const Pattern& radius_pattern() {
  static const Pattern p("(radius", R"re(\(radius\s+(-?[\d.]+)\))re");
  return p;
}
const Pattern& length_pattern() {
  static const Pattern p("(length", R"re(\(length\s+(-?[\d.]+)\))re");
  return p;
}
const Pattern& font_size_pattern() {
  static const Pattern p("(size", R"re(\(size\s+([\d.]+))re");
  return p;
}

// The body style B of a sub-symbol named NAME_U_B; 0 when the name has no
// such suffix.
int sub_body_style(std::string_view name) {
  const std::size_t b = name.rfind('_');
  if (b == std::string_view::npos) return 0;
  const std::string_view digits = name.substr(b + 1);
  int n = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  return ec == std::errc() && end == digits.data() + digits.size() ? n : 0;
}

double group_number(const re2::StringPiece& piece) { return number_or_zero(capture(piece)); }

// Every point match of `block`, in order.
template <typename Visit>
void each_point(std::string_view block, Visit visit) {
  re2::StringPiece m[3];
  std::size_t pos = 0;
  while (point_pattern().find(block, pos, m)) {
    visit(Point{group_number(m[1]), group_number(m[2])});
    pos = static_cast<std::size_t>(m[0].data() + m[0].size() - block.data());
  }
}

}  // namespace

Pattern::Pattern(std::string_view literal, const char* pattern)
    : literal_(literal), re_(pattern, [] {
        RE2::Options options;
        options.set_encoding(RE2::Options::EncodingLatin1);
        return options;
      }()) {}

bool Pattern::find(std::string_view text, std::size_t pos, re2::StringPiece* m) const {
  const int n = 1 + groups();
  while (true) {
    const std::size_t at = text.find(literal_, pos);
    if (at == std::string_view::npos) return false;
    if (re_.Match(re2::StringPiece(text.data(), text.size()), at, text.size(), RE2::ANCHOR_START, m, n)) {
      return true;
    }
    pos = at + 1;
  }
}

const Pattern& position_pattern() {
  static const Pattern p("(at", R"re(\(at\s+(-?[\d.]+)\s+(-?[\d.]+)(?:\s+(-?[\d.]+))?\))re");
  return p;
}

std::optional<std::string_view> capture(const re2::StringPiece& piece) {
  if (piece.data() == nullptr) return std::nullopt;
  return std::string_view(piece.data(), piece.size());
}

std::vector<Point> outline_points(std::string_view symbol_block) {
  return outline_points(symbol_block, find_blocks(symbol_block, "pin"));
}

std::vector<Point> outline_points(std::string_view symbol_block, const std::vector<std::string_view>& pins) {
  std::vector<Point> points;
  re2::StringPiece m[5];
  for (const auto rect : find_blocks(symbol_block, "rectangle")) {
    if (start_end_pattern().find(rect, 0, m)) {
      points.push_back({group_number(m[1]), group_number(m[2])});
      points.push_back({group_number(m[3]), group_number(m[4])});
    }
  }
  for (const auto line : find_blocks(symbol_block, "polyline")) {
    each_point(line, [&](Point p) { points.push_back(p); });
  }
  for (const auto circle : find_blocks(symbol_block, "circle")) {
    re2::StringPiece c[3], r[2];
    if (centre_pattern().find(circle, 0, c) && radius_pattern().find(circle, 0, r)) {
      const double cx = group_number(c[1]), cy = group_number(c[2]), radius = group_number(r[1]);
      points.push_back({cx - radius, cy - radius});
      points.push_back({cx + radius, cy + radius});
    }
  }
  for (const auto pin : pins) {
    if (!position_pattern().find(pin, 0, m)) continue;
    const double x = group_number(m[1]), y = group_number(m[2]), a = group_number(m[3]);
    re2::StringPiece len[2];
    const double length = length_pattern().find(pin, 0, len) ? group_number(len[1]) : kDefaultPinLength;
    points.push_back({x, y});
    points.push_back({x + length * std::cos(a * kDegree), y + length * std::sin(a * kDegree)});
  }
  return points;
}

Library read_library(std::string_view section) {
  Library lib;
  for (const auto block : symbol_blocks(section)) {
    auto name = quoted_string(block, 0);
    if (!name || name->empty()) continue;
    const auto pins = find_blocks(block, "pin");
    lib.outlines[*name] = outline_points(block, pins);
    const Children kids(block);
    std::vector<LibraryBody> bodies;
    for (const auto sub : kids.all("symbol")) {
      LibraryBody b;
      const std::string sub_name = quoted_string(sub, 0).value_or("");
      b.body = sub_body_style(sub_name);
      const auto sub_pins = find_blocks(sub, "pin");
      b.points = outline_points(sub, sub_pins);
      b.pins = sub_pins.size();
      bodies.push_back(std::move(b));
    }
    lib.bodies[*name] = std::move(bodies);
    if (kids.has("power")) {
      lib.power.insert(*name);
    } else {
      lib.power.erase(*name);
    }
    lib.pin_counts.try_emplace(std::move(*name), pins.size());
  }
  return lib;
}

Point place(Point p, const Placement& at) {
  double px = p.x, py = -p.y;
  if (at.mirror == Mirror::x) {
    py = p.y;
  } else if (at.mirror == Mirror::y) {
    px = -p.x;
  }
  const double theta = -at.angle * kDegree;
  const double c = std::cos(theta), s = std::sin(theta);
  return {at.x + px * c - py * s, at.y + px * s + py * c};
}

BBox body_box(const Library& lib, const std::string& lib_id, const Placement& at) {
  if (const auto it = lib.outlines.find(lib_id); it != lib.outlines.end()) {
    Extent e;
    for (const Point p : it->second) e.add(place(p, at));
    if (std::isfinite(e.min_x)) return {e.min_x, e.min_y, e.max_x, e.max_y};
  }
  return {at.x - kFallbackHalfSize, at.y - kFallbackHalfSize, at.x + kFallbackHalfSize,
          at.y + kFallbackHalfSize};
}

BBox body_box(const Library& lib, const std::string& lib_id, const Placement& at, int body) {
  const auto it = lib.bodies.find(lib_id);
  if (it == lib.bodies.end() || it->second.empty()) return body_box(lib, lib_id, at);
  Extent e;
  for (const LibraryBody& b : it->second) {
    if (b.body != 0 && b.body != body) continue;
    for (const Point p : b.points) e.add(place(p, at));
  }
  if (std::isfinite(e.min_x)) return {e.min_x, e.min_y, e.max_x, e.max_y};
  return {at.x - kFallbackHalfSize, at.y - kFallbackHalfSize, at.x + kFallbackHalfSize,
          at.y + kFallbackHalfSize};
}

std::size_t body_pin_count(const Library& lib, const std::string& lib_id, int body) {
  const auto it = lib.bodies.find(lib_id);
  if (it == lib.bodies.end() || it->second.empty()) {
    const auto count = lib.pin_counts.find(lib_id);
    return count == lib.pin_counts.end() ? 0 : count->second;
  }
  std::size_t n = 0;
  for (const LibraryBody& b : it->second) {
    if (b.body == 0 || b.body == body) n += b.pins;
  }
  return n;
}

std::optional<BBox> property_text_box(std::string_view block, bool tilde_is_empty) {
  if (block.find("(hide yes)") != std::string_view::npos) return std::nullopt;
  const auto text = quoted_string(block, 1);
  if (!text || text->empty() || (tilde_is_empty && *text == "~")) return std::nullopt;
  re2::StringPiece m[4];
  if (!position_pattern().find(block, 0, m)) return std::nullopt;
  const double tx = group_number(m[1]), ty = group_number(m[2]), ta = group_number(m[3]);
  re2::StringPiece size[2];
  const double s = font_size_pattern().find(block, 0, size) ? group_number(size[1]) : kDefaultFontSize;

  const double n = static_cast<double>(utf8_length(*text));
  const double w = n * s * kCharWidth + kTextAllowance;
  const double h = s * kTextHalfHeight;
  double lo = -w / 2, hi = w / 2;
  if (block.find("(justify right") != std::string_view::npos) {
    lo = -w;
    hi = 0;
  } else if (block.find("(justify left") != std::string_view::npos) {
    lo = 0;
    hi = w;
  }
  const bool vertical = std::fabs(ta - 90) < kVerticalTolerance || std::fabs(ta - 270) < kVerticalTolerance;
  if (vertical) return BBox{tx - h, ty + lo, tx + h, ty + hi};
  return BBox{tx + lo, ty - h, tx + hi, ty + h};
}

void Extent::add(const BBox& b) {
  min_x = std::fmin(min_x, b.min_x);
  min_y = std::fmin(min_y, b.min_y);
  max_x = std::fmax(max_x, b.max_x);
  max_y = std::fmax(max_y, b.max_y);
}

void Extent::add(Point p) {
  min_x = std::fmin(min_x, p.x);
  min_y = std::fmin(min_y, p.y);
  max_x = std::fmax(max_x, p.x);
  max_y = std::fmax(max_y, p.y);
}

ViewBox Extent::view_box() const {
  Extent e = *this;
  if (!std::isfinite(e.min_x)) e = Extent{0, 0, 100, 100};
  return {e.min_x - kMargin, e.min_y - kMargin, e.max_x - e.min_x + 2 * kMargin,
          e.max_y - e.min_y + 2 * kMargin};
}

void add_wires(Extent& extent, std::string_view instance_text) {
  for (const auto wire : find_blocks(instance_text, "wire")) {
    each_point(wire, [&](Point p) { extent.add(p); });
  }
}

}  // namespace quor::sch
