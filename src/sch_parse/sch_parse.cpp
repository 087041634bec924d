#include "sch_parse/sch_parse.h"

#include <charconv>
#include <algorithm>
#include <cmath>

#include "sch_parse/geometry.h"
#include "sexpr/sexpr.h"
#include "util/text.h"

namespace quor {
namespace {

using sch::Pattern;

const Pattern& lib_id_pattern() {
  static const Pattern p("(lib_id", R"re(\(lib_id\s+"((?:[^"\\]|\\(?s:.))+)"\))re");
  return p;
}
const Pattern& mirror_pattern() {
  static const Pattern p("(mirror", R"re(\(mirror\s+(x|y)\))re");
  return p;
}
const Pattern& unit_pattern() {
  static const Pattern p("(unit", R"re(\(unit\s+(\d+)\))re");
  return p;
}
const Pattern& property_pattern() {
  static const Pattern p("(property", R"re(\(property\s+"((?:[^"\\]|\\(?s:.))+)"\s+"((?:[^"\\]|\\(?s:.))*)")re");
  return p;
}

std::string_view view(const re2::StringPiece& piece) { return {piece.data(), piece.size()}; }

std::size_t end_of(const re2::StringPiece& match, std::string_view text) {
  return static_cast<std::size_t>(match.data() + match.size() - text.data());
}

// `text` with every non-overlapping occurrence of `block` removed, left to
// right, where `block` is the first block of `text` with its head and
// `block_at` its position. No complete block can occur before the first head,
// so the search starts after it; later ones are looked for by their head, and only
// a head that is not a whole occurrence (rare, and possibly hostile) falls
// back to a linear-time search for the whole text.
std::string remove_block(std::string_view text, std::string_view block, std::size_t block_at,
                         std::string_view head) {
  std::string out;
  out.reserve(text.size() - block.size());
  std::size_t pos = 0;
  if (block.size() > head.size()) {
    out.append(text.substr(0, block_at));
    pos = block_at + block.size();
  } else {
    head = block;  // an unterminated head: its one byte occurs anywhere
  }
  bool by_head = true;
  while (pos < text.size()) {
    std::size_t at;
    if (by_head) {
      at = text.find(head, pos);
      if (at != std::string_view::npos && text.substr(at, block.size()) != block) {
        by_head = false;
        continue;
      }
    } else {
      at = find_text(text, block, pos);
    }
    if (at == std::string_view::npos) break;
    out.append(text.substr(pos, at - pos));
    pos = at + block.size();
  }
  if (pos < text.size()) out.append(text.substr(pos));
  return out;
}

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// The field of `c` that a property named `name` fills, or null.
std::string* field_for(Component& c, std::string_view name) {
  if (name == "Reference") return &c.reference;
  if (name == "Value") return &c.value;
  if (name == "Footprint") return &c.footprint;
  if (name == "Description") return &c.description;
  if (name == "Datasheet") return &c.datasheet;
  if (is_lcsc_field(name)) return &c.lcsc;
  return nullptr;
}

// Whether a (property ...) block hides its text: (hide yes) in its effects
// or beside them, or the older bare word `hide` closing its effects.
bool hidden_property(std::string_view property) {
  for (const auto hide : child_blocks(property, "hide")) {
    if (hide.find("yes") != std::string_view::npos) return true;
  }
  for (const auto effects : child_blocks(property, "effects")) {
    for (const auto hide : child_blocks(effects, "hide")) {
      if (hide.find("yes") != std::string_view::npos) return true;
    }
    std::string_view rest = effects.substr(0, effects.size() - 1);  // without its ")"
    while (!rest.empty() && (rest.back() == ' ' || rest.back() == '\t' || rest.back() == '\n' || rest.back() == '\r')) {
      rest.remove_suffix(1);
    }
    if (rest.ends_with("hide") && rest.size() > 4) {
      const char before = rest[rest.size() - 5];
      if (before == ' ' || before == '\t' || before == '\n' || before == '\r' || before == ')') return true;
    }
  }
  return false;
}

// The text of the first direct child (tag TEXT) of `kids` between its tag
// and its ")", blanks around it trimmed; none when there is no such child.
std::optional<std::string_view> child_word(const Children& kids, std::string_view tag) {
  const auto b = kids.first(tag);
  if (!b) return std::nullopt;
  std::string_view word = b->substr(1 + tag.size(), b->size() - 2 - tag.size());
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!word.empty() && blank(word.front())) word.remove_prefix(1);
  while (!word.empty() && blank(word.back())) word.remove_suffix(1);
  return word;
}

// The yes/no of the symbol's direct child (tag yes|no), or `otherwise`.
bool flag(const Children& kids, std::string_view tag, bool otherwise) {
  const auto word = child_word(kids, tag);
  if (word == "yes") return true;
  if (word == "no") return false;
  return otherwise;
}

unsigned unit_number(std::string_view digits) {
  unsigned n = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  return ec == std::errc() && end == digits.data() + digits.size() ? n : 0;
}

// The number of the direct child (tag N) of `kids`, or `otherwise`.
int child_number(const Children& kids, std::string_view tag, int otherwise) {
  const auto digits = child_word(kids, tag);
  if (!digits) return otherwise;
  int n = 0;
  const auto [end, ec] = std::from_chars(digits->data(), digits->data() + digits->size(), n);
  return ec == std::errc() && end == digits->data() + digits->size() ? n : otherwise;
}

// The first direct or nested block of `block` headed by `tag`, if any.
std::optional<std::string_view> first_block(std::string_view block, std::string_view tag) {
  const auto blocks = find_blocks(block, tag);
  if (blocks.empty()) return std::nullopt;
  return blocks.front();
}

// The yes/no of a (tag yes|no) child of `kids`, or none.
std::optional<bool> optional_flag(const Children& kids, std::string_view tag) {
  if (!kids.has(tag)) return std::nullopt;
  const bool yes = flag(kids, tag, true);
  return yes == flag(kids, tag, false) ? std::optional<bool>(yes) : std::nullopt;
}

SymbolVariant read_variant(std::string_view block) {
  const Children kids(block);
  SymbolVariant v;
  v.name = kids.text("name");
  v.dnp = optional_flag(kids, "dnp");
  v.in_bom = optional_flag(kids, "in_bom");
  v.on_board = optional_flag(kids, "on_board");
  v.exclude_from_sim = optional_flag(kids, "exclude_from_sim");
  for (const auto field : kids.all("field")) {
    const Children f(field);
    v.fields.push_back({f.text("name"), f.text("value"), false});
  }
  return v;
}

// Overwrites the fields that the symbol's instance entry for `path` names:
// (instances (project "p" (path "/a/b" (reference "R7") (unit 2) [(value "..")] [(footprint "..")]
// [(variant ...)]))). The entry's variant records are kept apart: their
// (value ...) and (reference ...) are not the instance's.
void apply_instance(Component& c, std::string_view block, std::string_view path) {
  const auto instances = first_block(block, "instances");
  if (!instances) return;
  for (const auto entry : find_blocks(*instances, "path")) {
    if (quoted_string(entry, 0) != path) continue;
    // The fields follow the path string: search after it, so that a path
    // holding a parenthesis and a field name cannot pass for a field.
    std::string_view fields = entry.substr(closing_quote(entry, entry.find('"')) + 1);
    std::string without_variants;
    if (const auto variants = Children(entry).all("variant"); !variants.empty()) {
      for (const auto v : variants) c.variants.push_back(read_variant(v));
      std::size_t pos = 0;
      for (const auto v : variants) {
        const auto at = static_cast<std::size_t>(v.data() - fields.data());
        without_variants.append(fields.substr(pos, at - pos));
        pos = at + v.size();
      }
      without_variants.append(fields.substr(pos));
      fields = without_variants;
    }
    if (const auto b = first_block(fields, "reference")) {
      if (auto text = quoted_string(*b, 0)) c.reference = std::move(*text);
    }
    if (const auto b = first_block(fields, "value")) {
      if (auto text = quoted_string(*b, 0)) c.value = std::move(*text);
    }
    if (const auto b = first_block(fields, "footprint")) {
      if (auto text = quoted_string(*b, 0)) c.footprint = std::move(*text);
    }
    re2::StringPiece m[2];
    if (unit_pattern().find(fields, 0, m)) c.unit = unit_number(view(m[1]));
    return;
  }
}

// The component placed by one symbol block of the instance text, or none for
// a power symbol or a block without lib_id or position.
std::optional<Component> read_component(std::string_view block, const sch::Library& lib,
                                        std::string_view instance_path, int format) {
  re2::StringPiece m[4];
  if (!lib_id_pattern().find(block, 0, m)) return std::nullopt;
  const std::string lib_id = kicad_unescape(view(m[1]));
  if (lib_id.starts_with("power:")) return std::nullopt;
  const Children kids(block);
  // The library definition a placed symbol draws: its (lib_name) when it
  // names one, else its lib_id.
  std::string definition = kids.text("lib_name");
  if (definition.empty()) definition = lib_id;
  const bool kicad10 = format >= kFormatKicad10;
  if (kicad10 && lib.power.contains(definition)) return std::nullopt;
  if (!sch::position_pattern().find(block, 0, m)) return std::nullopt;

  Component c;
  c.lib_id = lib_id;
  c.format = format;
  sch::Placement at;
  at.x = c.x = number_or_zero(sch::capture(m[1]));
  at.y = c.y = number_or_zero(sch::capture(m[2]));
  at.angle = number_or_zero(sch::capture(m[3]));
  if (mirror_pattern().find(block, 0, m)) at.mirror = view(m[1]) == "x" ? sch::Mirror::x : sch::Mirror::y;
  c.angle = at.angle;
  c.mirror = at.mirror == sch::Mirror::x ? 'x' : at.mirror == sch::Mirror::y ? 'y' : 0;
  c.uuid = kids.text("uuid");
  c.dnp = flag(kids, "dnp", false);
  c.in_bom = flag(kids, "in_bom", true);
  c.on_board = flag(kids, "on_board", true);
  c.exclude_from_sim = flag(kids, "exclude_from_sim", false);

  std::size_t pos = 0;
  while (property_pattern().find(block, pos, m)) {
    if (std::string* field = field_for(c, kicad_unescape(view(m[1])))) *field = kicad_unescape(view(m[2]));
    pos = end_of(m[0], block);
  }
  // KiCad writes the symbol's own unit ahead of its properties and instances.
  if (unit_pattern().find(block, 0, m)) c.unit = unit_number(view(m[1]));
  if (!instance_path.empty()) apply_instance(c, block, instance_path);
  for (const auto property : kids.all("property")) {
    Field f;
    f.name = quoted_string(property, 0).value_or("");
    f.value = quoted_string(property, 1).value_or("");
    f.hidden = hidden_property(property);
    if (f.name == "Reference") f.value = c.reference;
    if (f.name == "Value") f.value = c.value;
    if (f.name == "Footprint") f.value = c.footprint;
    c.fields.push_back(std::move(f));
  }

  if (kicad10) {
    const int body = child_number(kids, "body_style", child_number(kids, "convert", 1));
    c.bbox = sch::body_box(lib, definition, at, body);
    c.pin_count = sch::body_pin_count(lib, definition, body);
  } else {
    c.bbox = sch::body_box(lib, lib_id, at);
    if (const auto it = lib.pin_counts.find(lib_id); it != lib.pin_counts.end()) c.pin_count = it->second;
  }
  c.boxes.push_back(c.bbox);
  const bool tilde_is_empty = format < kFormatTildeIsText;
  for (const auto property : find_blocks(block, "property")) {
    if (const auto box = sch::property_text_box(property, tilde_is_empty)) c.boxes.push_back(*box);
  }
  return c;
}

// A rule area of a sheet: its outline and the flags it gives the symbols
// whose boxes touch it.
struct RuleArea {
  std::vector<sch::Point> outline;
  Children flags;
};

// Whether point `p` lies inside the closed polygon `poly` or on its edge.
bool inside_polygon(const std::vector<sch::Point>& poly, sch::Point p) {
  bool inside = false;
  for (std::size_t i = 0, j = poly.size() - 1; i < poly.size(); j = i++) {
    const sch::Point a = poly[j], b = poly[i];
    const double cross = (b.x - a.x) * (p.y - a.y) - (b.y - a.y) * (p.x - a.x);
    if (cross == 0 && std::fmin(a.x, b.x) <= p.x && p.x <= std::fmax(a.x, b.x) && std::fmin(a.y, b.y) <= p.y &&
        p.y <= std::fmax(a.y, b.y)) {
      return true;
    }
    if ((a.y > p.y) != (b.y > p.y) && p.x < (b.x - a.x) * (p.y - a.y) / (b.y - a.y) + a.x) inside = !inside;
  }
  return inside;
}

// Whether segments a-b and c-d meet, touching included.
bool segments_meet(sch::Point a, sch::Point b, sch::Point c, sch::Point d) {
  const auto side = [](sch::Point p, sch::Point q, sch::Point r) {
    const double v = (q.x - p.x) * (r.y - p.y) - (q.y - p.y) * (r.x - p.x);
    return (v > 0) - (v < 0);
  };
  const auto within = [](sch::Point p, sch::Point q, sch::Point r) {
    return std::fmin(p.x, q.x) <= r.x && r.x <= std::fmax(p.x, q.x) && std::fmin(p.y, q.y) <= r.y &&
           r.y <= std::fmax(p.y, q.y);
  };
  const int d1 = side(a, b, c), d2 = side(a, b, d), d3 = side(c, d, a), d4 = side(c, d, b);
  if (d1 != d2 && d3 != d4) return true;
  return (d1 == 0 && within(a, b, c)) || (d2 == 0 && within(a, b, d)) || (d3 == 0 && within(c, d, a)) ||
         (d4 == 0 && within(c, d, b));
}

// Whether box `b` and the closed polygon `poly` touch or overlap, as KiCad
// finds the symbols inside a rule area.
bool box_touches_polygon(const BBox& b, const std::vector<sch::Point>& poly) {
  if (poly.size() < 3) return false;
  const sch::Point corners[4] = {{b.min_x, b.min_y}, {b.max_x, b.min_y}, {b.max_x, b.max_y}, {b.min_x, b.max_y}};
  for (const sch::Point c : corners) {
    if (inside_polygon(poly, c)) return true;
  }
  for (std::size_t i = 0; i < poly.size(); ++i) {
    const sch::Point v = poly[i], w = poly[(i + 1) % poly.size()];
    if (b.min_x <= v.x && v.x <= b.max_x && b.min_y <= v.y && v.y <= b.max_y) return true;
    for (std::size_t k = 0; k < 4; ++k) {
      if (segments_meet(v, w, corners[k], corners[(k + 1) % 4])) return true;
    }
  }
  return false;
}

std::vector<RuleArea> rule_areas(std::string_view instance_text) {
  std::vector<RuleArea> areas;
  for (const auto block : find_blocks(instance_text, "rule_area")) {
    RuleArea area{{}, Children(block)};
    if (const auto polyline = area.flags.first("polyline")) {
      if (const auto pts = Children(*polyline).first("pts")) {
        re2::StringPiece m[4];
        std::size_t pos = 0;
        static const Pattern xy("(xy", R"re(\(xy\s+(-?[\d.]+)\s+(-?[\d.]+)\))re");
        while (xy.find(*pts, pos, m)) {
          area.outline.push_back({number_or_zero(sch::capture(m[1])), number_or_zero(sch::capture(m[2]))});
          pos = end_of(m[0], *pts);
        }
      }
    }
    areas.push_back(std::move(area));
  }
  return areas;
}

// Gives `c` the flags of every rule area its body box touches.
void apply_rule_areas(Component& c, const std::vector<RuleArea>& areas) {
  for (const RuleArea& area : areas) {
    if (!box_touches_polygon(c.bbox, area.outline)) continue;
    if (flag(area.flags, "dnp", false)) c.dnp = true;
    if (!flag(area.flags, "in_bom", true)) c.in_bom = false;
    if (!flag(area.flags, "on_board", true)) c.on_board = false;
    if (flag(area.flags, "exclude_from_sim", false)) c.exclude_from_sim = true;
  }
}

}  // namespace

int sheet_format_version(std::string_view text) {
  const std::size_t head = text.find("(kicad_sch");
  if (head == std::string_view::npos) return 0;
  return child_number(Children(text.substr(head)), "version", 0);
}

std::vector<std::string> stacked_pin_numbers(std::string_view number) {
  const std::vector<std::string> itself{std::string(number)};
  if (number.size() < 2 || number.front() != '[' || number.back() != ']') return itself;
  const std::string_view inner = number.substr(1, number.size() - 2);
  if (inner.find_first_of("[]") != std::string_view::npos) return itself;
  // A pin number split into its prefix and the number that ends it; -1 when
  // it does not end in a digit.
  const auto split = [](std::string_view pin) -> std::pair<std::string_view, long long> {
    std::size_t start = pin.size();
    while (start > 0 && pin[start - 1] >= '0' && pin[start - 1] <= '9') --start;
    if (start == pin.size()) return {pin, -1};
    long long n = 0;
    const auto [end, ec] = std::from_chars(pin.data() + start, pin.data() + pin.size(), n);
    if (ec != std::errc()) return {pin, -1};
    return {pin.substr(0, start), n};
  };
  constexpr long long kMaxRange = 4096;
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= inner.size()) {
    const std::size_t comma = std::min(inner.find(',', start), inner.size());
    const std::string_view item = trim(inner.substr(start, comma - start), " \t\n\r");
    start = comma + 1;
    if (item.empty()) continue;
    const std::size_t dash = item.find('-');
    if (dash == std::string_view::npos) {
      out.emplace_back(item);
      continue;
    }
    const auto [prefix, first] = split(trim(item.substr(0, dash), " \t\n\r"));
    const auto [end_prefix, last] = split(trim(item.substr(dash + 1), " \t\n\r"));
    if (prefix != end_prefix || first < 0 || last < 0 || first > last) return itself;
    for (long long k = first; k <= last && k - first < kMaxRange; ++k) out.push_back(std::string(prefix) + std::to_string(k));
  }
  return out.empty() ? itself : out;
}

bool is_lcsc_field(std::string_view name) {
  for (const std::string_view part_number :
       {"LCSC PN", "LCSC", "JLCPCB", "LCSC Part", "LCSC#", "LCSC Part #", "LCSC Part Number"}) {
    if (equals_ignoring_ascii_case(name, part_number)) return true;
  }
  return false;
}

std::vector<std::string_view> symbol_blocks(std::string_view text) {
  return find_headed_blocks(text, "(symbol", std::string_view("\t\n\f\r ", 5));
}

std::optional<std::string> quoted_string(std::string_view block, std::size_t n) {
  std::size_t pos = 0;
  for (std::size_t i = 0;; ++i) {
    const std::size_t open = block.find('"', pos);
    if (open == std::string_view::npos) return std::nullopt;
    const std::size_t close = closing_quote(block, open);
    if (close == std::string_view::npos) return std::nullopt;
    if (i == n) return kicad_unescape(block.substr(open + 1, close - open - 1));
    pos = close + 1;
  }
}

double number_or_zero(std::optional<std::string_view> capture) {
  if (!capture || capture->empty()) return 0.0;
  const char* first = capture->data();
  const char* last = first + capture->size();
  double value = 0.0;
  const auto [end, ec] = std::from_chars(first, last, value, std::chars_format::fixed);
  if (end != last) return 0.0;
  if (ec == std::errc::result_out_of_range) {
    // Too large or too small for a double: the nearest values are infinity
    // and zero. Large exactly when a non-zero digit precedes the dot.
    const bool negative = *first == '-';
    const std::string_view digits(first + negative, last);
    const std::string_view whole = digits.substr(0, digits.find('.'));
    const bool large = whole.find_first_not_of('0') != std::string_view::npos;
    value = large ? HUGE_VAL : 0.0;
    return negative ? -value : value;
  }
  return ec == std::errc() ? value : 0.0;
}

ParsedSheet parse_schematic(std::string_view text) { return parse_schematic(text, {}); }

ParsedSheet parse_schematic(std::string_view text, std::string_view instance_path) {
  ParsedSheet sheet;
  sch::Library lib;
  std::string instance_storage;
  std::string_view instance = text;
  const auto sections = find_blocks(text, "lib_symbols");
  if (!sections.empty()) {
    lib = sch::read_library(sections.front());
    const std::string_view section = sections.front();
    instance_storage = remove_block(text, section, static_cast<std::size_t>(section.data() - text.data()),
                                    section.substr(0, std::string_view("(lib_symbols").size()));
    instance = instance_storage;
  }

  const int format = sheet_format_version(text);
  std::vector<RuleArea> areas;
  if (format >= kFormatRuleAreaFlags) areas = rule_areas(instance);
  sch::Extent extent;
  for (const auto block : symbol_blocks(instance)) {
    auto c = read_component(block, lib, instance_path, format);
    if (!c) continue;
    apply_rule_areas(*c, areas);
    for (const BBox& b : c->boxes) extent.add(b);
    sheet.components.push_back(std::move(*c));
  }
  sch::add_wires(extent, instance);
  sheet.view_box = extent.view_box();
  return sheet;
}

}  // namespace quor
