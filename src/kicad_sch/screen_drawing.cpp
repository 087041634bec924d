#include "kicad_sch/screen_drawing.h"

#include <optional>
#include <vector>

namespace quor {
namespace {

constexpr std::string_view kGroupStart = "<g class=\"stroked-text\">";
constexpr std::string_view kGroupEnd = "</g>";

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

void skip_space(std::string_view s, std::size_t& i) {
  while (i < s.size() && is_space(s[i])) ++i;
}

// Reads `name="value"` at i (after optional whitespace); the value excludes
// the quotes.
std::optional<std::string_view> attribute(std::string_view s, std::size_t& i, std::string_view name) {
  std::size_t j = i;
  skip_space(s, j);
  if (s.compare(j, name.size(), name) != 0) return std::nullopt;
  j += name.size();
  if (s.compare(j, 2, "=\"") != 0) return std::nullopt;
  j += 2;
  const auto close = s.find('"', j);
  if (close == std::string_view::npos) return std::nullopt;
  i = close + 1;
  return s.substr(j, close - j);
}

struct Path {
  std::string_view d;
  std::optional<std::string_view> cref;
};

// One child of a stroked-text group: a <desc> element, or a path that has
// only a `d` and optionally a `data-cref` attribute.
struct Child {
  std::string_view desc;  // the whole <desc>...</desc> text, or empty
  Path path;
};

// The children of a group's content, or none when it holds anything else.
std::optional<std::vector<Child>> children(std::string_view body) {
  std::vector<Child> out;
  std::size_t i = 0;
  while (true) {
    skip_space(body, i);
    if (i == body.size()) return out;
    if (body.compare(i, 6, "<desc>") == 0) {
      const auto end = body.find("</desc>", i);
      if (end == std::string_view::npos) return std::nullopt;
      const auto stop = end + 7;
      out.push_back({body.substr(i, stop - i), {}});
      i = stop;
      continue;
    }
    if (body.compare(i, 5, "<path") != 0 || i + 5 >= body.size() || !is_space(body[i + 5])) return std::nullopt;
    i += 5;
    Path p;
    const auto d = attribute(body, i, "d");
    if (!d) return std::nullopt;
    p.d = *d;
    p.cref = attribute(body, i, "data-cref");
    skip_space(body, i);
    if (body.compare(i, 2, "/>") != 0) return std::nullopt;
    i += 2;
    out.push_back({{}, p});
  }
}

// The numbers of a two-point segment "M x1 y1 L x2 y2" (separated by
// whitespace or commas, as written), or none for any other path data.
struct Segment {
  std::string_view x1, y1, x2, y2;
};

std::optional<Segment> segment(std::string_view d) {
  std::vector<std::string_view> tokens;
  std::size_t i = 0;
  while (i < d.size() && tokens.size() <= 6) {
    const char c = d[i];
    if (is_space(c) || c == ',') {
      ++i;
    } else if (c == 'M' || c == 'L') {
      tokens.push_back(d.substr(i, 1));
      ++i;
    } else if (c == '-' || c == '.' || (c >= '0' && c <= '9')) {
      std::size_t j = i + 1;
      while (j < d.size() && (d[j] == '.' || (d[j] >= '0' && d[j] <= '9'))) ++j;
      tokens.push_back(d.substr(i, j - i));
      i = j;
    } else {
      return std::nullopt;
    }
  }
  if (tokens.size() != 6 || tokens[0] != "M" || tokens[3] != "L") return std::nullopt;
  for (const int k : {1, 2, 4, 5}) {
    if (tokens[k] == "M" || tokens[k] == "L") return std::nullopt;
  }
  return Segment{tokens[1], tokens[2], tokens[4], tokens[5]};
}

// The merged path of one data-cref inside a group.
struct Merged {
  std::optional<std::string_view> cref;
  std::string d;
  std::optional<Segment> last;  // the segment the data ends with, if any
};

void append_path(Merged& m, std::string_view d) {
  const auto seg = segment(d);
  if (!seg) {
    if (!m.d.empty()) m.d += ' ';
    m.d.append(d);
    m.last.reset();
    return;
  }
  if (!(m.last && m.last->x2 == seg->x1 && m.last->y2 == seg->y1)) {
    if (!m.d.empty() && !m.last) m.d += ' ';  // after data kept as it was
    m.d += 'M';
    m.d.append(seg->x1);
    m.d += ' ';
    m.d.append(seg->y1);
  }
  m.d += 'L';
  m.d.append(seg->x2);
  m.d += ' ';
  m.d.append(seg->y2);
  m.last = seg;
}

// Writes the merged form of a group's children.
void write_group(std::string& out, const std::vector<Child>& kids) {
  std::vector<Merged> merged;
  out.append(kGroupStart);
  for (const auto& kid : kids) {
    if (!kid.desc.empty()) {
      out.append(kid.desc);
      continue;
    }
    Merged* m = nullptr;
    for (auto& candidate : merged) {
      if (candidate.cref == kid.path.cref) m = &candidate;
    }
    if (!m) m = &merged.emplace_back(Merged{kid.path.cref, {}, {}});
    append_path(*m, kid.path.d);
  }
  for (const auto& m : merged) {
    out.append("<path d=\"");
    out.append(m.d);
    out += '"';
    if (m.cref) {
      out.append(" data-cref=\"");
      out.append(*m.cref);
      out += '"';
    }
    out.append("/>");
  }
  out.append(kGroupEnd);
}

// The end of an invisible text element starting at `at` ("<text"): one
// with the attribute opacity="0" and only character data inside, which
// shows nothing; npos for any other element.
std::size_t invisible_text_end(std::string_view s, std::size_t at) {
  std::size_t i = at + 5;
  if (i >= s.size() || !is_space(s[i])) return std::string_view::npos;
  bool invisible = false;
  while (true) {
    skip_space(s, i);
    if (i >= s.size()) return std::string_view::npos;
    if (s[i] == '>') break;
    const auto eq = s.find('=', i);
    if (eq == std::string_view::npos || eq + 1 >= s.size() || (s[eq + 1] != '"' && s[eq + 1] != '\'')) {
      return std::string_view::npos;
    }
    const std::string_view name = s.substr(i, eq - i);
    if (name.find_first_of(" \t\r\n/<>") != std::string_view::npos) return std::string_view::npos;
    const auto close = s.find(s[eq + 1], eq + 2);
    if (close == std::string_view::npos) return std::string_view::npos;
    if (name == "opacity" && s.substr(eq + 2, close - eq - 2) == "0") invisible = true;
    i = close + 1;
  }
  if (!invisible) return std::string_view::npos;
  constexpr std::string_view kEnd = "</text>";
  const auto end = s.find(kEnd, i);
  if (end == std::string_view::npos || s.substr(i, end - i).find('<') != std::string_view::npos) {
    return std::string_view::npos;
  }
  return end + kEnd.size();
}

// `svg` without its invisible text elements.
std::string without_invisible_text(std::string_view svg) {
  std::string out;
  out.reserve(svg.size());
  std::size_t from = 0;
  for (std::size_t at = svg.find("<text", from); at != std::string_view::npos; at = svg.find("<text", at + 1)) {
    const auto end = invisible_text_end(svg, at);
    if (end == std::string_view::npos) continue;
    out.append(svg, from, at - from);
    from = end;
    at = end - 1;
  }
  out.append(svg, from);
  return out;
}

}  // namespace

std::string screen_drawing(std::string_view input) {
  const std::string visible = without_invisible_text(input);
  const std::string_view svg = visible;
  std::string out;
  out.reserve(svg.size());
  std::size_t from = 0;
  while (true) {
    const auto at = svg.find(kGroupStart, from);
    if (at == std::string_view::npos) break;
    const auto body_start = at + kGroupStart.size();
    const auto end = svg.find(kGroupEnd, body_start);
    if (end == std::string_view::npos) break;
    const std::string_view body = svg.substr(body_start, end - body_start);
    out.append(svg, from, at - from);
    if (const auto kids = children(body)) {
      write_group(out, *kids);
    } else {
      out.append(svg, at, end + kGroupEnd.size() - at);
    }
    from = end + kGroupEnd.size();
  }
  out.append(svg, from);
  return out;
}

}  // namespace quor
