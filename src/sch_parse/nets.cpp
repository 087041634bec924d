#include "sch_parse/nets.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>
#include <numeric>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "sch_parse/geometry.h"
#include "sch_parse/sch_parse.h"
#include "sexpr/sexpr.h"
#include "util/json_writer.h"

namespace quor {
namespace {

// KiCad keeps schematic coordinates as whole multiples of 1e-4 mm; points
// are compared on that grid.
constexpr double kGrid = 1e4;

std::int64_t grid(double mm) { return std::llround(mm * kGrid); }
double snapped(double mm) { return static_cast<double>(grid(mm)) / kGrid; }

struct GridPoint {
  std::int64_t x = 0, y = 0;
  bool operator==(const GridPoint&) const = default;
};

std::uint64_t key_of(GridPoint p) {
  return (static_cast<std::uint64_t>(static_cast<std::uint32_t>(p.x)) << 32) |
         static_cast<std::uint32_t>(p.y);
}

GridPoint grid_point(double x, double y) { return {grid(x), grid(y)}; }

// ---- reading blocks ---------------------------------------------------------

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

// The bare words of a block after its head, up to its first child block or
// quoted string: (pin passive line hide (at ...)) -> passive line hide.
std::vector<std::string_view> words(std::string_view block) {
  std::vector<std::string_view> out;
  std::size_t i = 1;
  while (i < block.size() && !is_space(block[i]) && block[i] != '(' && block[i] != ')') ++i;
  while (i < block.size()) {
    while (i < block.size() && is_space(block[i])) ++i;
    if (i >= block.size() || block[i] == '(' || block[i] == ')' || block[i] == '"') break;
    const std::size_t start = i;
    while (i < block.size() && !is_space(block[i]) && block[i] != '(' && block[i] != ')') ++i;
    out.push_back(block.substr(start, i - start));
  }
  return out;
}

std::vector<double> numbers(std::string_view block) {
  std::vector<double> out;
  for (const auto w : words(block)) out.push_back(number_or_zero(w));
  return out;
}

std::string child_text(const Children& kids, std::string_view tag) { return kids.text(tag); }
std::string child_text(std::string_view block, std::string_view tag) { return child_text(Children(block), tag); }

// (at X Y [A]) of a block as x, y, angle.
std::array<double, 3> position(const Children& kids) {
  std::array<double, 3> out{};
  if (const auto at = kids.first("at")) {
    const auto n = numbers(*at);
    for (std::size_t i = 0; i < n.size() && i < 3; ++i) out[i] = n[i];
  }
  return out;
}
std::array<double, 3> position(std::string_view block) { return position(Children(block)); }

int child_int(const Children& kids, std::string_view tag, int fallback) {
  const auto c = kids.first(tag);
  if (!c) return fallback;
  const auto n = numbers(*c);
  return n.empty() ? fallback : static_cast<int>(n.front());
}

bool yes_block(const Children& kids, std::string_view tag) {
  const auto c = kids.first(tag);
  if (!c) return false;
  const auto w = words(*c);
  return w.empty() || w.front() == "yes";
}

// The two points of a (wire|bus (pts (xy X Y) (xy X Y))) block.
std::optional<std::array<double, 4>> two_points(std::string_view block) {
  const auto pts = Children(block).first("pts");
  if (!pts) return std::nullopt;
  const auto xy = Children(*pts).all("xy");
  if (xy.size() < 2) return std::nullopt;
  const auto a = numbers(xy[0]), b = numbers(xy[1]);
  if (a.size() < 2 || b.size() < 2) return std::nullopt;
  return std::array<double, 4>{a[0], a[1], b[0], b[1]};
}

// The position of the "{" that opens a bus group ending `name`
// ("{A B}", "NAME{A, B}"), or npos. Braces of text markup (~{overbar},
// ^{super}, _{sub}, ${variable}) and escapes such as {slash} open no group.
std::size_t group_open(std::string_view name) {
  if (name.empty() || name.back() != '}') return std::string_view::npos;
  int depth = 0;
  std::size_t open = std::string_view::npos;
  for (std::size_t i = name.size(); i-- > 0;) {
    if (name[i] == '}') ++depth;
    if (name[i] == '{' && --depth == 0) {
      open = i;
      break;
    }
  }
  if (open == std::string_view::npos) return open;
  if (open > 0 && std::string_view("~^_$").find(name[open - 1]) != std::string_view::npos) {
    return std::string_view::npos;
  }
  const std::string_view inner = name.substr(open + 1, name.size() - open - 2);
  for (const std::string_view escape : {"slash", "backslash", "dblquote", "quote", "lt", "gt", "colon", "tab",
                                        "return", "space", "brace", "dollar", "comma", "ref"}) {
    if (inner == escape) return std::string_view::npos;
  }
  return open;
}

// The "[" of a vector bus PREFIX[M..N], or npos.
std::size_t vector_open(std::string_view name) {
  if (name.empty() || name.back() != ']') return std::string_view::npos;
  const std::size_t open = name.rfind('[');
  if (open == std::string_view::npos || name.find("..", open) == std::string_view::npos) {
    return std::string_view::npos;
  }
  return open;
}

bool bus_name(std::string_view name) {
  return group_open(name) != std::string_view::npos || vector_open(name) != std::string_view::npos;
}

// One net of a bus: its name, and the key by which it meets the members of
// another bus on the same bus wire: a vector member by its place in the
// vector ("#0" for D8 of D[8..15] and for IO0 of IO[0..7]), a group member
// by its name within the group ("TX" for UART.TX of UART{TX RX}).
struct BusMember {
  std::string name, key;
};

// A number of a name (a bus index, a unit) as an int; text that is not one,
// or one beyond any real schematic's, is clamped rather than overflowing.
int small_int(std::string_view text) {
  return static_cast<int>(std::clamp(number_or_zero(text), -1e6, 1e6));
}

// The most members one bus name stands for: KiCad's own buses are far
// smaller, and a file must not make a name stand for billions (aliases of
// aliases of wide vectors).
constexpr std::size_t kMaxBusMembers = 4096;

// Bus aliases: a name standing for a list of members.
using Aliases = std::unordered_map<std::string, std::vector<std::string>>;

std::vector<BusMember> bus_members(std::string_view name, const Aliases& aliases, int depth = 0) {
  std::vector<BusMember> out;
  if (depth > 4) return out;
  if (const auto alias = aliases.find(std::string(name)); alias != aliases.end()) {
    for (const std::string& member : alias->second) {
      for (BusMember m : bus_members(member, aliases, depth + 1)) {
        if (out.size() >= kMaxBusMembers) return out;
        m.key = m.name;
        out.push_back(std::move(m));
      }
    }
    return out;
  }
  if (const std::size_t brace = group_open(name); brace != std::string_view::npos) {
    const std::string prefix(name.substr(0, brace));
    const std::string_view inner = name.substr(brace + 1, name.size() - brace - 2);
    std::size_t i = 0;
    while (i < inner.size()) {
      while (i < inner.size() && (is_space(inner[i]) || inner[i] == ',')) ++i;
      const std::size_t start = i;
      int nested = 0;
      while (i < inner.size() && (nested > 0 || (!is_space(inner[i]) && inner[i] != ','))) {
        if (inner[i] == '{') ++nested;
        if (inner[i] == '}') --nested;
        ++i;
      }
      if (i == start) continue;
      // KiCad reads no member from a name with braces of its own
      // ("~{RESET}" in SWD{~{RESET}, SWDIO}): such a member meets nothing.
      if (nested != 0 || inner.substr(start, i - start).find('{') != std::string_view::npos) continue;
      for (BusMember m : bus_members(inner.substr(start, i - start), aliases, depth + 1)) {
        if (out.size() >= kMaxBusMembers) return out;
        m.key = m.name;
        if (!prefix.empty()) m.name = prefix + "." + m.name;
        out.push_back(std::move(m));
      }
    }
    return out;
  }
  if (const std::size_t open = vector_open(name); open != std::string_view::npos) {
    const std::size_t dots = name.find("..", open);
    const std::string_view prefix = name.substr(0, open);
    const int from = small_int(name.substr(open + 1, dots - open - 1));
    const int to = small_int(name.substr(dots + 2, name.size() - dots - 3));
    const int step = from <= to ? 1 : -1;
    for (int k = from;; k += step) {
      out.push_back({std::string(prefix) + std::to_string(k), "#" + std::to_string(out.size())});
      if (k == to || out.size() >= 1024) break;
    }
    return out;
  }
  out.push_back({std::string(name), std::string(name)});
  return out;
}

// A label's text as a net name: KiCad writes "/" in net names as {slash}.
std::string net_name(std::string_view text) {
  std::string out;
  for (const char c : text) {
    if (c == '/') {
      out += "{slash}";
    } else {
      out += c;
    }
  }
  return out;
}

// ---- one sheet file ---------------------------------------------------------

struct LibPin {
  std::string number, name;
  double x = 0, y = 0;
  int unit = 0, body = 0;
  bool power_in = false;
  bool hidden = false;
};

struct LibSymbol {
  enum class Power { none, global, local } power = Power::none;
  std::vector<LibPin> pins;
  // Pins joined inside the part, by number: (jumper_pin_groups ("1" "2") ...),
  // and with (duplicate_pin_numbers_are_jumpers yes) the pins sharing a number.
  std::vector<std::vector<std::string>> jumper_groups;
  bool duplicates_are_jumpers = false;
};

void read_lib_pins(std::string_view block, int unit, int body, int format, std::vector<LibPin>& out) {
  for (const auto pin : Children(block).all("pin")) {
    const auto w = words(pin);
    const Children kids(pin);
    LibPin p;
    const auto at = position(kids);
    p.x = at[0];
    p.y = at[1];
    p.unit = unit;
    p.body = body;
    p.number = child_text(kids, "number");
    if (p.number == "~" && format < kFormatTildeIsText) p.number.clear();  // KiCad's mark of an empty text
    p.name = child_text(kids, "name");
    const bool hidden = yes_block(kids, "hide") || std::find(w.begin(), w.end(), "hide") != w.end();
    p.hidden = hidden;
    p.power_in = !w.empty() && w.front() == "power_in";
    out.push_back(std::move(p));
  }
}

// The lists of quoted strings of a block of lists:
// (jumper_pin_groups ("1" "2") ("3" "4")) -> {1 2} {3 4}.
std::vector<std::vector<std::string>> string_lists(std::string_view block) {
  std::vector<std::vector<std::string>> out;
  int depth = 0;
  for (std::size_t i = 0; i < block.size(); ++i) {
    const char c = block[i];
    if (c == '"') {
      const std::size_t close = closing_quote(block, i);
      if (close == std::string_view::npos) break;
      if (depth == 2) out.back().push_back(kicad_unescape(block.substr(i + 1, close - i - 1)));
      i = close;
    } else if (c == '(') {
      if (++depth == 2) out.emplace_back();
    } else if (c == ')' && --depth <= 0) {
      break;
    }
  }
  return out;
}

// NAME_U_B: unit U and body style B of a library sub-symbol.
std::pair<int, int> unit_and_body(std::string_view name) {
  const std::size_t b = name.rfind('_');
  if (b == std::string_view::npos || b == 0) return {0, 0};
  const std::size_t u = name.rfind('_', b - 1);
  if (u == std::string_view::npos) return {0, 0};
  return {small_int(name.substr(u + 1, b - u - 1)), small_int(name.substr(b + 1))};
}

std::unordered_map<std::string, LibSymbol> read_lib_symbols(const Children& top, int format) {
  std::unordered_map<std::string, LibSymbol> lib;
  const auto section = top.first("lib_symbols");
  if (!section) return lib;
  for (const auto block : Children(*section).all("symbol")) {
    const Children kids(block);
    const auto name = quoted_string(block, 0);
    if (!name) continue;
    LibSymbol s;
    if (const auto power = kids.first("power")) {
      const auto w = words(*power);
      s.power = !w.empty() && w.front() == "local" ? LibSymbol::Power::local : LibSymbol::Power::global;
    }
    read_lib_pins(block, 0, 0, format, s.pins);
    for (const auto sub : kids.all("symbol")) {
      const auto sub_name = quoted_string(sub, 0);
      if (!sub_name) continue;
      const auto [unit, body] = unit_and_body(*sub_name);
      read_lib_pins(sub, unit, body, format, s.pins);
    }
    s.duplicates_are_jumpers = yes_block(kids, "duplicate_pin_numbers_are_jumpers");
    if (const auto groups = kids.first("jumper_pin_groups")) s.jumper_groups = string_lists(*groups);
    lib.insert_or_assign(*name, std::move(s));
  }
  return lib;
}

// implicit: a hidden power input pin of an ordinary symbol, which joins the
// global net named like the pin without drawing a text.
enum class LabelKind { local, global, hierarchical, sheet_pin, power, implicit };

// A text naming the net of the point it stands on.
struct Label {
  LabelKind kind = LabelKind::local;
  std::string name;
  double x = 0, y = 0;
  std::string sheet;  // for a sheet pin: its sheet box's uuid
};

struct PlacedPin {
  std::size_t symbol = 0;
  std::string number;
  double x = 0, y = 0;  // snapped to the grid
};

struct PlacedSymbol {
  std::string reference;                                   // the Reference field
  std::unordered_map<std::string, std::string> instances;  // instance path -> reference
};

// Everything of one file that takes part in connections, joined into
// connected groups. Items are numbered wires first, then junctions, labels
// and pins; group[item] is the item's group.
struct FileNets {
  std::vector<std::array<double, 4>> wires;
  std::vector<std::array<double, 2>> junctions;
  std::vector<Label> labels;
  std::vector<PlacedPin> pins;
  std::vector<PlacedSymbol> symbols;
  std::vector<std::size_t> group;  // per item
  std::size_t groups = 0;
  // Buses: the labels and sheet pins with bus names joined by bus wires.
  // bus_group[label] numbers the bus group of a bus label, npos for others.
  std::vector<std::size_t> bus_group;
  std::size_t bus_groups = 0;
  std::vector<std::pair<std::string, std::vector<std::string>>> aliases;  // (bus_alias "NAME" (members ...))
  int format = 0;                                                         // sheet_format_version
  std::vector<std::pair<std::size_t, std::size_t>> jumpers;  // pins joined inside their part

  std::size_t junction_item(std::size_t j) const { return wires.size() + j; }
  std::size_t label_item(std::size_t l) const { return wires.size() + junctions.size() + l; }
  std::size_t pin_item(std::size_t p) const { return wires.size() + junctions.size() + labels.size() + p; }
  std::size_t items() const { return pin_item(pins.size()); }
};

class UnionFind {
 public:
  explicit UnionFind(std::size_t n = 0) { grow(n); }
  void grow(std::size_t n) {
    const std::size_t old = parent_.size();
    if (n <= old) return;
    parent_.resize(n);
    std::iota(parent_.begin() + static_cast<std::ptrdiff_t>(old), parent_.end(), old);
  }
  std::size_t add() {
    grow(parent_.size() + 1);
    return parent_.size() - 1;
  }
  std::size_t find(std::size_t x) {
    while (parent_[x] != x) {
      parent_[x] = parent_[parent_[x]];
      x = parent_[x];
    }
    return x;
  }
  void unite(std::size_t a, std::size_t b) {
    a = find(a);
    b = find(b);
    if (a != b) parent_[std::max(a, b)] = std::min(a, b);
  }
  std::size_t size() const { return parent_.size(); }

 private:
  std::vector<std::size_t> parent_;
};

// A library pin (y up) on the sheet (y down): rotated by the symbol's angle
// (counter-clockwise as drawn), then mirrored, then moved to its position.
sch::Point place_pin(double x, double y, const sch::Placement& at) {
  constexpr double kDegree = 0.017453292519943295;
  double c = std::cos(at.angle * kDegree), s = std::sin(at.angle * kDegree);
  // Quarter turns exactly, so that pins land on the grid without rounding noise.
  if (std::fmod(at.angle, 90) == 0) {
    c = std::round(c);
    s = std::round(s);
  }
  const double sx = x, sy = -y;
  double px = sx * c + sy * s, py = -sx * s + sy * c;
  if (at.mirror == sch::Mirror::x) py = -py;
  if (at.mirror == sch::Mirror::y) px = -px;
  return {at.x + px, at.y + py};
}

// Records as jumpers the pins of one placed symbol, pins[first..], that its
// library definition joins inside the part.
void add_jumpers(const LibSymbol& symbol, std::size_t first, FileNets& f) {
  std::unordered_map<std::string, std::size_t> first_with_number;
  for (std::size_t p = first; p < f.pins.size(); ++p) {
    const auto [it, added] = first_with_number.try_emplace(f.pins[p].number, p);
    if (!added && symbol.duplicates_are_jumpers) f.jumpers.emplace_back(it->second, p);
  }
  for (const auto& group : symbol.jumper_groups) {
    std::size_t anchor = static_cast<std::size_t>(-1);
    for (const std::string& number : group) {
      const auto it = first_with_number.find(number);
      if (it == first_with_number.end()) continue;
      if (anchor == static_cast<std::size_t>(-1)) {
        anchor = it->second;
      } else {
        f.jumpers.emplace_back(anchor, it->second);
      }
    }
  }
}

void read_placed_symbols(const Children& top, int format, FileNets& f) {
  const auto lib = read_lib_symbols(top, format);
  for (const auto block : top.all("symbol")) {
    const Children kids(block);
    std::string lib_name = child_text(kids, "lib_name");
    if (lib_name.empty()) lib_name = child_text(kids, "lib_id");
    const auto it = lib.find(lib_name);
    PlacedSymbol s;
    std::string value;
    for (const auto property : kids.all("property")) {
      const auto key = quoted_string(property, 0);
      if (key == "Reference") s.reference = quoted_string(property, 1).value_or(std::string());
      if (key == "Value") value = quoted_string(property, 1).value_or(std::string());
    }
    if (const auto instances = kids.first("instances")) {
      for (const auto project : Children(*instances).all("project")) {
        for (const auto path : Children(project).all("path")) {
          if (auto p = quoted_string(path, 0)) s.instances.emplace(std::move(*p), child_text(path, "reference"));
        }
      }
    }
    const std::size_t index = f.symbols.size();
    f.symbols.push_back(std::move(s));
    if (it == lib.end()) continue;

    const auto at = position(kids);
    sch::Placement placement{at[0], at[1], at[2], sch::Mirror::none};
    if (const auto mirror = kids.first("mirror")) {
      const auto w = words(*mirror);
      if (!w.empty()) placement.mirror = w.front() == "x" ? sch::Mirror::x : sch::Mirror::y;
    }
    const int unit = child_int(kids, "unit", 1);
    const int body = child_int(kids, "body_style", child_int(kids, "convert", 1));
    const std::size_t first_pin = f.pins.size();
    for (const LibPin& pin : it->second.pins) {
      if (pin.unit != 0 && pin.unit != unit) continue;
      if (pin.body != 0 && pin.body != body) continue;
      const sch::Point p = place_pin(pin.x, pin.y, placement);
      const double x = snapped(p.x), y = snapped(p.y);
      // A power input pin joins the net named by its power symbol's Value,
      // or, hidden on an ordinary symbol, the net named like the pin.
      if (pin.power_in && it->second.power != LibSymbol::Power::none) {
        f.labels.push_back({it->second.power == LibSymbol::Power::local ? LabelKind::local : LabelKind::power,
                            net_name(value), x, y, {}});
      } else if (pin.power_in && pin.hidden) {
        f.labels.push_back({LabelKind::implicit, net_name(pin.name), x, y, {}});
      }
      if (format >= kFormatStackedPins) {
        for (std::string& number : stacked_pin_numbers(pin.number)) f.pins.push_back({index, std::move(number), x, y});
      } else {
        f.pins.push_back({index, pin.number, x, y});
      }
    }
    add_jumpers(it->second, first_pin, f);
  }
}

// Points strictly inside a segment, found through the points of each
// horizontal and vertical line kept sorted.
class PointIndex {
 public:
  void add(GridPoint p, std::size_t item) {
    rows_[p.y].push_back({p.x, item});
    columns_[p.x].push_back({p.y, item});
    all_.push_back({p, item});
  }
  void sort() {
    for (auto& [_, v] : rows_) std::sort(v.begin(), v.end());
    for (auto& [_, v] : columns_) std::sort(v.begin(), v.end());
    std::sort(all_.begin(), all_.end(), [](const auto& a, const auto& b) { return a.first.x < b.first.x; });
  }
  // Every (point, item) strictly between a and b on the segment a-b.
  template <typename Visit>
  void inside(GridPoint a, GridPoint b, Visit visit) const {
    if (a.y == b.y || a.x == b.x) {
      const bool row = a.y == b.y;
      const auto& lines = row ? rows_ : columns_;
      const auto line = lines.find(row ? a.y : a.x);
      if (line == lines.end()) return;
      const std::int64_t lo = row ? std::min(a.x, b.x) : std::min(a.y, b.y);
      const std::int64_t hi = row ? std::max(a.x, b.x) : std::max(a.y, b.y);
      auto it = std::upper_bound(line->second.begin(), line->second.end(),
                                 std::pair<std::int64_t, std::size_t>{lo, static_cast<std::size_t>(-1)});
      for (; it != line->second.end() && it->first < hi; ++it) {
        visit(row ? GridPoint{it->first, a.y} : GridPoint{a.x, it->first}, it->second);
      }
      return;
    }
    // A slanted segment: the points within its span of x, found by bisection.
    const std::int64_t lo = std::min(a.x, b.x), hi = std::max(a.x, b.x);
    auto it = std::partition_point(all_.begin(), all_.end(), [&](const auto& e) { return e.first.x <= lo; });
    for (; it != all_.end() && it->first.x < hi; ++it) {
      const auto& [p, item] = *it;
      if (p.y <= std::min(a.y, b.y) || p.y >= std::max(a.y, b.y)) continue;
      // Sheet coordinates stay far below 1e9 grid steps, so the products fit.
      const std::int64_t cross = (b.x - a.x) * (p.y - a.y) - (b.y - a.y) * (p.x - a.x);
      if (cross == 0) visit(p, item);
    }
  }

 private:
  std::unordered_map<std::int64_t, std::vector<std::pair<std::int64_t, std::size_t>>> rows_, columns_;
  std::vector<std::pair<GridPoint, std::size_t>> all_;
};

std::int64_t distance_along(GridPoint a, GridPoint p) { return std::abs(p.x - a.x) + std::abs(p.y - a.y); }

// Bus wires join the bus labels and sheet pins standing on them, at their
// ends or (labels) anywhere along them.
void join_buses(const Children& top, FileNets& f) {
  std::vector<std::pair<GridPoint, GridPoint>> buses;
  for (const auto bus : top.all("bus")) {
    if (const auto s = two_points(bus)) buses.emplace_back(grid_point((*s)[0], (*s)[1]), grid_point((*s)[2], (*s)[3]));
  }
  const std::size_t n = buses.size() + f.labels.size();
  UnionFind uf(n);
  std::unordered_map<std::uint64_t, std::size_t> at_point;
  const auto join_at = [&](GridPoint p, std::size_t item) {
    const auto [it, added] = at_point.try_emplace(key_of(p), item);
    if (!added) uf.unite(it->second, item);
  };
  PointIndex labels;
  std::vector<bool> on_bus(f.labels.size(), false);
  for (std::size_t l = 0; l < f.labels.size(); ++l) {
    on_bus[l] = f.labels[l].kind != LabelKind::power && f.labels[l].kind != LabelKind::implicit &&
                bus_name(f.labels[l].name);
    if (on_bus[l] && f.labels[l].kind != LabelKind::sheet_pin) {
      labels.add(grid_point(f.labels[l].x, f.labels[l].y), buses.size() + l);
    }
  }
  labels.sort();
  for (std::size_t b = 0; b < buses.size(); ++b) {
    join_at(buses[b].first, b);
    join_at(buses[b].second, b);
    labels.inside(buses[b].first, buses[b].second, [&](GridPoint, std::size_t item) { uf.unite(b, item); });
  }
  for (std::size_t l = 0; l < f.labels.size(); ++l) {
    if (on_bus[l]) join_at(grid_point(f.labels[l].x, f.labels[l].y), buses.size() + l);
  }
  f.bus_group.assign(f.labels.size(), static_cast<std::size_t>(-1));
  std::unordered_map<std::size_t, std::size_t> numbering;
  for (std::size_t l = 0; l < f.labels.size(); ++l) {
    if (!on_bus[l]) continue;
    const auto [it, added] = numbering.try_emplace(uf.find(buses.size() + l), numbering.size());
    f.bus_group[l] = it->second;
  }
  f.bus_groups = numbering.size();
}

// The sheet's (kicad_sch ...) block from its head to the end of the text:
// Children finds where it closes, skipping quoted strings (a name may hold
// an unbalanced parenthesis, which find_blocks would count).
std::string_view sheet_block(std::string_view text) {
  const std::size_t at = text.find("(kicad_sch");
  return at == std::string_view::npos ? std::string_view() : text.substr(at);
}

FileNets read_file_nets(std::string_view text) {
  FileNets f;
  const Children top(sheet_block(text));
  for (const auto wire : top.all("wire")) {
    if (const auto s = two_points(wire)) f.wires.push_back(*s);
  }
  for (const auto junction : top.all("junction")) {
    const auto at = position(junction);
    f.junctions.push_back({at[0], at[1]});
  }
  const std::pair<std::string_view, LabelKind> label_tags[] = {
      {"label", LabelKind::local}, {"global_label", LabelKind::global}, {"hierarchical_label", LabelKind::hierarchical}};
  for (const auto& [tag, kind] : label_tags) {
    for (const auto block : top.all(tag)) {
      const auto at = position(block);
      f.labels.push_back({kind, net_name(quoted_string(block, 0).value_or(std::string())), at[0], at[1], {}});
    }
  }
  for (const auto sheet : top.all("sheet")) {
    const Children kids(sheet);
    const std::string uuid = child_text(kids, "uuid");
    for (const auto pin : kids.all("pin")) {
      const auto at = position(pin);
      f.labels.push_back(
          {LabelKind::sheet_pin, net_name(quoted_string(pin, 0).value_or(std::string())), at[0], at[1], uuid});
    }
  }
  f.format = sheet_format_version(text);
  read_placed_symbols(top, f.format, f);

  // Connections by KiCad's rules: items whose connection points coincide are
  // joined. A wire's connection points are its ends, except that a junction
  // on its middle cuts it: the part from its first point to the nearest such
  // junction stays connected (that junction becomes its end) and the rest of
  // it connects to nothing. Labels connect anywhere on the connected part of
  // a wire; pins and other wires' ends only at its ends.
  UnionFind uf(f.items());
  std::unordered_map<std::uint64_t, std::size_t> at_point;  // point -> first item there
  const auto join_at = [&](GridPoint p, std::size_t item) {
    const auto [it, added] = at_point.try_emplace(key_of(p), item);
    if (!added) uf.unite(it->second, item);
  };
  PointIndex junctions, labels;
  for (std::size_t j = 0; j < f.junctions.size(); ++j) {
    junctions.add(grid_point(f.junctions[j][0], f.junctions[j][1]), f.junction_item(j));
  }
  for (std::size_t l = 0; l < f.labels.size(); ++l) {
    const Label& label = f.labels[l];
    if (label.kind == LabelKind::power || label.kind == LabelKind::implicit) continue;  // pins
    if (bus_name(label.name)) continue;  // on a bus, not on a wire
    labels.add(grid_point(label.x, label.y), f.label_item(l));
  }
  junctions.sort();
  labels.sort();
  for (std::size_t w = 0; w < f.wires.size(); ++w) {
    const auto& s = f.wires[w];
    const GridPoint a = grid_point(s[0], s[1]);
    GridPoint b = grid_point(s[2], s[3]);
    junctions.inside(a, b, [&](GridPoint p, std::size_t) {
      if (distance_along(a, p) < distance_along(a, b)) b = p;
    });
    join_at(a, w);
    join_at(b, w);
    labels.inside(a, b, [&](GridPoint, std::size_t item) { uf.unite(w, item); });
  }
  for (std::size_t j = 0; j < f.junctions.size(); ++j) {
    join_at(grid_point(f.junctions[j][0], f.junctions[j][1]), f.junction_item(j));
  }
  for (std::size_t l = 0; l < f.labels.size(); ++l) {
    const Label& label = f.labels[l];
    const bool pin = label.kind == LabelKind::power || label.kind == LabelKind::implicit;
    if (pin || !bus_name(label.name)) join_at(grid_point(label.x, label.y), f.label_item(l));
  }
  for (std::size_t p = 0; p < f.pins.size(); ++p) join_at(grid_point(f.pins[p].x, f.pins[p].y), f.pin_item(p));
  for (const auto& [a, b] : f.jumpers) uf.unite(f.pin_item(a), f.pin_item(b));

  f.group.resize(f.items());
  std::unordered_map<std::size_t, std::size_t> numbering;
  for (std::size_t i = 0; i < f.items(); ++i) {
    const auto [it, added] = numbering.try_emplace(uf.find(i), numbering.size());
    f.group[i] = it->second;
  }
  f.groups = numbering.size();
  join_buses(top, f);
  for (const auto alias : top.all("bus_alias")) {
    std::vector<std::string> members;
    if (const auto list = Children(alias).first("members")) {
      for (std::size_t k = 0;; ++k) {
        auto m = quoted_string(*list, k);
        if (!m) break;
        members.push_back(std::move(*m));
      }
    }
    f.aliases.emplace_back(quoted_string(alias, 0).value_or(std::string()), std::move(members));
  }
  return f;
}

std::string pin_key(std::string_view ref, std::string_view pin) {
  std::string key(ref);
  key.push_back('\0');
  key.append(pin);
  return key;
}

struct Instance {
  std::string path;
  std::string refs_path;  // the path whose instance entries name the references; empty: Reference fields
  const FileNets* file = nullptr;
  std::size_t parent = SheetInstance::npos;
  std::string sheet_uuid;  // the uuid of this instance's sheet box in the parent
};

std::string in_quotes(std::string_view s) { return "\"" + std::string(s) + "\""; }

// The most bus members followed over a whole design (labels times the
// members each names, on every instance): far above KiCad's demos, and a
// bound on what a hostile file can make the mapping hold.
constexpr std::size_t kMaxBusLinks = std::size_t{1} << 19;

// `project_aliases`: the bus aliases of the project file, for every name
// that no sheet defines.
NetMap map_instances(const std::vector<Instance>& instances, const std::vector<Net>& netlist,
                     const std::map<std::string, std::vector<std::string>>& project_aliases = {}) {
  NetMap map;
  std::size_t bus_links = 0;
  bool bus_cut = false;
  map.nets.reserve(netlist.size());
  std::unordered_map<std::string, std::size_t> net_of_pin;
  for (std::size_t n = 0; n < netlist.size(); ++n) {
    map.nets.push_back({netlist[n], {}});
    for (const NetNode& node : netlist[n].nodes) net_of_pin.try_emplace(pin_key(node.ref, node.pin), n);
  }

  // Design-wide nodes: every group of every instance, then the names that join them.
  std::vector<std::size_t> base(instances.size() + 1, 0);
  for (std::size_t i = 0; i < instances.size(); ++i) base[i + 1] = base[i] + instances[i].file->groups;
  UnionFind uf(base.back());
  std::unordered_map<std::string, std::size_t> names;
  const auto name_node = [&](std::string key) {
    const auto [it, added] = names.try_emplace(std::move(key), 0);
    if (added) it->second = uf.add();
    return it->second;
  };
  const auto local_key = [](std::size_t i, std::string_view name) {
    return "L" + std::to_string(i) + ":" + std::string(name);
  };
  const auto sheet_pin_key = [](std::size_t i, std::string_view name) {
    return "H" + std::to_string(i) + ":" + std::string(name);
  };
  std::unordered_map<std::string, std::size_t> child_by_box;  // parent index + ":" + sheet uuid -> child
  for (std::size_t i = 0; i < instances.size(); ++i) {
    if (instances[i].parent != SheetInstance::npos) {
      child_by_box.emplace(std::to_string(instances[i].parent) + ":" + instances[i].sheet_uuid, i);
    }
  }
  Aliases aliases;
  for (const Instance& inst : instances) {
    for (const auto& [alias, members] : inst.file->aliases) aliases.try_emplace(alias, members);
  }
  for (const auto& [alias, members] : project_aliases) aliases.try_emplace(alias, members);
  for (std::size_t i = 0; i < instances.size(); ++i) {
    const FileNets& f = *instances[i].file;
    for (std::size_t l = 0; l < f.labels.size(); ++l) {
      const Label& label = f.labels[l];
      const std::size_t node = base[i] + f.group[f.label_item(l)];
      if (f.bus_group[l] != static_cast<std::size_t>(-1)) continue;  // joined below
      switch (label.kind) {
        case LabelKind::local:
          uf.unite(node, name_node(local_key(i, label.name)));
          break;
        case LabelKind::global:
        case LabelKind::power:
        case LabelKind::implicit:
          // A global name also meets the local labels of that name on its
          // own sheet instance, as another local label of that name would.
          uf.unite(node, name_node("G:" + label.name));
          uf.unite(node, name_node(local_key(i, label.name)));
          break;
        case LabelKind::hierarchical:
          uf.unite(node, name_node(sheet_pin_key(i, label.name)));
          uf.unite(node, name_node(local_key(i, label.name)));
          break;
        case LabelKind::sheet_pin:
          if (const auto child = child_by_box.find(std::to_string(i) + ":" + label.sheet); child != child_by_box.end()) {
            uf.unite(node, name_node(sheet_pin_key(child->second, label.name)));
          }
          break;
      }
    }
    // The members of the buses on one bus wire meet by index or name; each
    // member is the net its label names: local to the instance, global, or
    // (a sheet pin's) local to the sheet below.
    std::vector<std::unordered_map<std::string, std::size_t>> bus_nets(f.bus_groups);
    for (std::size_t l = 0; l < f.labels.size(); ++l) {
      const std::size_t g = f.bus_group[l];
      if (g == static_cast<std::size_t>(-1)) continue;
      const Label& label = f.labels[l];
      std::size_t scope = i;
      if (label.kind == LabelKind::sheet_pin) {
        const auto child = child_by_box.find(std::to_string(i) + ":" + label.sheet);
        if (child == child_by_box.end()) continue;
        scope = child->second;
      }
      const auto members = bus_members(label.name, aliases);
      bus_links += members.size();
      if (bus_links > kMaxBusLinks) {
        if (!bus_cut) map.problems.push_back("more than " + std::to_string(kMaxBusLinks) +
                                             " bus members in the design: the rest are not followed");
        bus_cut = true;
        continue;
      }
      for (const BusMember& m : members) {
        const std::size_t member = name_node(label.kind == LabelKind::global ? "G:" + m.name : local_key(scope, m.name));
        const auto [it, added] = bus_nets[g].try_emplace(m.key, member);
        if (!added) uf.unite(it->second, member);
      }
    }
  }

  // Each joined set takes the net of the netlist pins it holds.
  constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  std::vector<std::size_t> root_net(uf.size(), kNone);
  std::vector<std::vector<std::size_t>> pin_net(instances.size());
  std::vector<std::size_t> placed(netlist.size(), 0);
  std::vector<std::size_t> first_root(netlist.size(), kNone);
  std::map<std::pair<std::size_t, std::size_t>, bool> reported;
  std::vector<bool> split(netlist.size(), false);
  for (std::size_t i = 0; i < instances.size(); ++i) {
    const Instance& inst = instances[i];
    const FileNets& f = *inst.file;
    pin_net[i].assign(f.pins.size(), kNone);
    for (std::size_t p = 0; p < f.pins.size(); ++p) {
      const PlacedSymbol& s = f.symbols[f.pins[p].symbol];
      const std::string* ref = &s.reference;
      if (!inst.refs_path.empty()) {
        if (const auto it = s.instances.find(inst.refs_path); it != s.instances.end()) ref = &it->second;
      }
      const auto hit = net_of_pin.find(pin_key(*ref, f.pins[p].number));
      if (hit == net_of_pin.end()) continue;
      const std::size_t n = hit->second;
      pin_net[i][p] = n;
      ++placed[n];
      const std::size_t root = uf.find(base[i] + f.group[f.pin_item(p)]);
      if (first_root[n] == kNone) first_root[n] = root;
      if (first_root[n] != root) split[n] = true;
      if (root_net[root] == kNone) {
        root_net[root] = n;
      } else if (root_net[root] != n) {
        const auto pair = std::minmax(root_net[root], n);
        if (!reported.emplace(pair, true).second) continue;
        map.problems.push_back("group on " + inst.path + " holds pins of nets " + in_quotes(netlist[pair.first].name) +
                               " and " + in_quotes(netlist[pair.second].name));
      }
    }
  }
  for (std::size_t n = 0; n < netlist.size(); ++n) {
    if (split[n]) map.problems.push_back("net " + in_quotes(netlist[n].name) + " falls apart on the drawing");
    if (placed[n] == 0) {
      for (const NetNode& node : netlist[n].nodes) {
        map.problems.push_back("pin " + node.ref + "." + node.pin + " of net " + in_quotes(netlist[n].name) +
                               " is not on the drawing");
      }
    }
  }

  // Lay the nets out instance by instance, items in file order.
  std::vector<std::size_t> last_instance(netlist.size(), kNone);
  for (std::size_t i = 0; i < instances.size(); ++i) {
    const FileNets& f = *instances[i].file;
    const auto sheet = [&](std::size_t item) -> NetOnSheet* {
      const std::size_t n = root_net[uf.find(base[i] + f.group[item])];
      if (n == kNone) return nullptr;
      auto& sheets = map.nets[n].sheets;
      if (last_instance[n] != i) {
        last_instance[n] = i;
        sheets.push_back({instances[i].path, {}, {}, {}, {}});
      }
      return &sheets.back();
    };
    for (std::size_t w = 0; w < f.wires.size(); ++w) {
      if (NetOnSheet* s = sheet(w)) s->segments.push_back(f.wires[w]);
    }
    for (std::size_t j = 0; j < f.junctions.size(); ++j) {
      if (NetOnSheet* s = sheet(f.junction_item(j))) s->junctions.push_back(f.junctions[j]);
    }
    for (std::size_t l = 0; l < f.labels.size(); ++l) {
      if (f.labels[l].kind == LabelKind::implicit) continue;
      if (NetOnSheet* s = sheet(f.label_item(l))) s->labels.push_back({f.labels[l].x, f.labels[l].y});
    }
    for (std::size_t p = 0; p < f.pins.size(); ++p) {
      if (pin_net[i][p] == kNone) continue;
      if (NetOnSheet* s = sheet(f.pin_item(p))) {
        const PlacedSymbol& sym = f.symbols[f.pins[p].symbol];
        const std::string* ref = &sym.reference;
        if (!instances[i].refs_path.empty()) {
          if (const auto it = sym.instances.find(instances[i].refs_path); it != sym.instances.end()) ref = &it->second;
        }
        s->pins.push_back({*ref, f.pins[p].number, f.pins[p].x, f.pins[p].y});
      }
    }
  }
  return map;
}

void append_point(std::string& out, double v) { append_json_number(out, snapped(v)); }

}  // namespace

NetMap map_nets(const Hierarchy& hierarchy, const std::vector<Net>& netlist) {
  std::map<std::string, FileNets> files;
  int newest = 0;
  for (const auto& [name, text] : hierarchy.files) {
    const FileNets& f = files.emplace(name, read_file_nets(text)).first->second;
    newest = std::max(newest, f.format);
  }
  static const FileNets kEmpty;
  std::vector<Instance> instances;
  instances.reserve(hierarchy.instances.size());
  for (const SheetInstance& s : hierarchy.instances) {
    Instance inst;
    inst.path = s.path;
    inst.refs_path = s.path;
    const auto it = files.find(s.file);
    inst.file = s.placeholder || it == files.end() ? &kEmpty : &it->second;
    inst.parent = s.parent;
    inst.sheet_uuid = s.path.substr(s.path.rfind('/') + 1);
    instances.push_back(std::move(inst));
  }
  // KiCad 10 reads the project's bus aliases beside the sheets' own (a
  // sheet's definition of a name wins); KiCad 9, which reads designs whose
  // sheets are all older than KiCad 10, reads only the sheets'.
  static const std::map<std::string, std::vector<std::string>> kNone;
  return map_instances(instances, netlist, newest >= kFormatKicad10 ? hierarchy.project.bus_aliases : kNone);
}

// The instance path whose entries name the symbols of a sheet shown on its
// own as its netlist names them. kicad-cli gives a sheet file of a design,
// exported alone, the references of one of the instances its symbols
// record, not always their Reference fields. Each candidate (the file's own
// root path first, then every path an entry names) is scored as the
// mapping will use it: a symbol takes its entry for the path, else its
// Reference field; the path under which most symbols carry a reference the
// netlist uses wins, the earlier candidate on a tie.
std::string references_path(const FileNets& file, const std::vector<Net>& netlist, const std::string& own) {
  std::unordered_set<std::string> named;
  for (const Net& net : netlist)
    for (const NetNode& node : net.nodes) named.insert(node.ref);
  std::vector<std::string> candidates{own};
  std::unordered_set<std::string> seen{own};
  for (const PlacedSymbol& s : file.symbols)
    for (const auto& [path, ref] : s.instances)
      if (seen.insert(path).second) candidates.push_back(path);
  const auto score = [&](const std::string& path) {
    std::size_t n = 0;
    for (const PlacedSymbol& s : file.symbols) {
      const auto it = s.instances.find(path);
      n += named.contains(it == s.instances.end() ? s.reference : it->second);
    }
    return n;
  };
  std::string best = own;
  std::size_t most = score(own);
  for (std::size_t i = 1; i < candidates.size(); ++i) {
    if (const std::size_t n = score(candidates[i]); n > most) {
      most = n;
      best = candidates[i];
    }
  }
  return best;
}

NetMap map_sheet_nets(std::string_view sheet_text, const std::vector<Net>& netlist) {
  const FileNets file = read_file_nets(sheet_text);
  Instance root;
  root.path = "/" + child_text(sheet_block(sheet_text), "uuid");
  root.refs_path = references_path(file, netlist, root.path);
  root.file = &file;
  return map_instances({root}, netlist);
}

std::string nets_json(const NetMap& map) {
  std::string out = "{\"nets\":[";
  for (std::size_t n = 0; n < map.nets.size(); ++n) {
    const MappedNet& net = map.nets[n];
    if (n) out += ',';
    out += "{\"name\":";
    append_json_string(out, net.net.name);
    out += ",\"class\":";
    append_json_string(out, net.net.net_class);
    out += ",\"pins\":[";
    for (std::size_t k = 0; k < net.net.nodes.size(); ++k) {
      const NetNode& node = net.net.nodes[k];
      if (k) out += ',';
      out += "{\"ref\":";
      append_json_string(out, node.ref);
      out += ",\"pin\":";
      append_json_string(out, node.pin);
      out += ",\"function\":";
      append_json_string(out, node.function);
      out += ",\"type\":";
      append_json_string(out, node.type);
      out += '}';
    }
    out += "],\"sheets\":[";
    for (std::size_t s = 0; s < net.sheets.size(); ++s) {
      const NetOnSheet& sheet = net.sheets[s];
      if (s) out += ',';
      out += "{\"path\":";
      append_json_string(out, sheet.path);
      out += ",\"segments\":[";
      for (std::size_t k = 0; k < sheet.segments.size(); ++k) {
        if (k) out += ',';
        out += '[';
        for (std::size_t c = 0; c < 4; ++c) {
          if (c) out += ',';
          append_point(out, sheet.segments[k][c]);
        }
        out += ']';
      }
      for (const auto& [key, points] : {std::pair{"junctions", &sheet.junctions}, std::pair{"labels", &sheet.labels}}) {
        out += "],\"";
        out += key;
        out += "\":[";
        for (std::size_t k = 0; k < points->size(); ++k) {
          if (k) out += ',';
          out += '[';
          append_point(out, (*points)[k][0]);
          out += ',';
          append_point(out, (*points)[k][1]);
          out += ']';
        }
      }
      out += "],\"pins\":[";
      for (std::size_t k = 0; k < sheet.pins.size(); ++k) {
        if (k) out += ',';
        out += "{\"ref\":";
        append_json_string(out, sheet.pins[k].ref);
        out += ",\"pin\":";
        append_json_string(out, sheet.pins[k].pin);
        out += ",\"x\":";
        append_point(out, sheet.pins[k].x);
        out += ",\"y\":";
        append_point(out, sheet.pins[k].y);
        out += '}';
      }
      out += "]}";
    }
    out += "]}";
  }
  out += "]}";
  return out;
}

}  // namespace quor
