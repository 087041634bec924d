// The drawing is read as the HTML parser reads markup inside <svg>: a tag
// starts at "<" followed by an ASCII letter and ends at the first ">" that is
// not inside a quoted attribute value; "/" between attributes separates them
// like white space. Reading it the same way the browser will is what makes
// the removals hold: a tag the browser would see is a tag seen here.
#include "kicad_sch/sanitize.h"

#include <algorithm>
#include <array>
#include <vector>

namespace quor {
namespace {

// SVG's drawing elements, lower case (the HTML parser compares names without
// case). Everything else is dropped with its content.
constexpr std::array<std::string_view, 28> kDrawingElements = {
    "a",       "circle",   "clippath", "defs",           "desc",   "ellipse",        "g",
    "image",   "line",     "lineargradient", "marker",   "mask",   "metadata",       "path",
    "pattern", "polygon",  "polyline", "radialgradient", "rect",   "stop",           "style",
    "svg",     "symbol",   "text",     "textpath",       "title",  "tspan",          "use",
};

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }
bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool is_drawing_element(std::string_view lower_name) {
  return std::find(kDrawingElements.begin(), kDrawingElements.end(), lower_name) != kDrawingElements.end();
}

// A link the drawing may keep: a fragment of this document or an embedded
// picture. Browsers skip leading white space and control characters and drop
// tabs and line breaks anywhere in a URL, so the check does too.
bool safe_link(std::string_view value) {
  std::string cleaned;
  for (char c : value) {
    if (c == '\t' || c == '\n' || c == '\r') continue;
    if (cleaned.empty() && static_cast<unsigned char>(c) <= 0x20) continue;
    cleaned.push_back(c);
    if (cleaned.size() >= 11) break;
  }
  return cleaned.starts_with('#') || lower(cleaned).starts_with("data:image/");
}

// One tag: its name, where it ends (after ">"; npos when it never ends),
// whether it closes itself, and the attribute spans to drop (each with the
// white space before it).
struct Tag {
  std::string name;  // lower case
  std::size_t end = std::string_view::npos;
  bool self_closing = false;
  bool has_attributes = false;
  struct Span {
    std::size_t begin, end;
    // The span follows a kept unquoted value: without it, that value would
    // run on into a "/" that follows (<rect y=1 onclick=x/> must not become
    // <rect y=1/>, whose value is "1/").
    bool after_unquoted;
  };
  std::vector<Span> drop;
};

// Reads the tag whose name starts at `p` (just after "<" or "</").
Tag read_tag(std::string_view s, std::size_t p) {
  Tag tag;
  bool last_kept_unquoted = false;
  const std::size_t name_start = p;
  while (p < s.size() && !is_space(s[p]) && s[p] != '/' && s[p] != '>') ++p;
  tag.name = lower(s.substr(name_start, p - name_start));
  while (p < s.size()) {
    const std::size_t before = p;
    while (p < s.size() && (is_space(s[p]) || (s[p] == '/' && p + 1 < s.size() && s[p + 1] != '>'))) ++p;
    if (p >= s.size()) return tag;
    if (s[p] == '>') {
      tag.end = p + 1;
      return tag;
    }
    if (s[p] == '/') {  // "/>", or a "/" that ends the text
      if (p + 1 >= s.size()) return tag;
      tag.self_closing = true;
      tag.end = p + 2;
      return tag;
    }
    // An attribute: name, then optionally "=" and a value.
    const std::size_t attr_name = p;
    ++p;  // a name's first character may be "=" or a quote
    while (p < s.size() && !is_space(s[p]) && s[p] != '/' && s[p] != '>' && s[p] != '=') ++p;
    const std::string name = lower(s.substr(attr_name, p - attr_name));
    std::size_t q = p;
    while (q < s.size() && is_space(s[q])) ++q;
    std::string_view value;
    bool has_value = false;
    bool unquoted = false;
    if (q < s.size() && s[q] == '=') {
      ++q;
      while (q < s.size() && is_space(s[q])) ++q;
      if (q < s.size() && (s[q] == '"' || s[q] == '\'')) {
        const std::size_t close = s.find(s[q], q + 1);
        if (close == std::string_view::npos) return tag;  // never ends
        value = s.substr(q + 1, close - q - 1);
        p = close + 1;
      } else {
        const std::size_t v = q;
        while (q < s.size() && !is_space(s[q]) && s[q] != '>') ++q;
        value = s.substr(v, q - v);
        p = q;
        unquoted = true;
      }
      has_value = true;
    }
    tag.has_attributes = true;
    const std::string_view local = std::string_view(name).substr(name.rfind(':') + 1);
    const bool handler = name.starts_with("on");
    const bool bad_link = local == "href" && (!has_value || !safe_link(value));
    if (handler || bad_link) {
      tag.drop.push_back({before, p, last_kept_unquoted});
    } else {
      last_kept_unquoted = unquoted;
    }
  }
  return tag;
}

// Where the markup construct starting with "<!" or "<?" at `p` ends, as the
// HTML parser reads it inside SVG: a comment at "-->", CDATA at "]]>",
// anything else at the next ">"; npos when it never ends.
std::size_t special_end(std::string_view s, std::size_t p, bool& cdata) {
  cdata = false;
  if (s.substr(p).starts_with("<!--")) {
    // "<!-->" and "<!--->" are whole (empty) comments to the HTML parser.
    if (s.substr(p + 4).starts_with(">")) return p + 5;
    if (s.substr(p + 4).starts_with("->")) return p + 6;
    const std::size_t e = s.find("-->", p + 4);
    return e == std::string_view::npos ? e : e + 3;
  }
  if (s.substr(p).starts_with("<![CDATA[")) {
    cdata = true;
    const std::size_t e = s.find("]]>", p + 9);
    return e == std::string_view::npos ? e : e + 3;
  }
  const std::size_t e = s.find('>', p + 2);
  return e == std::string_view::npos ? e : e + 1;
}

void append_escaped(std::string& out, std::string_view text) {
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out.push_back(c);
    }
  }
}

// Writes `tag` (from `start`) without its dropped attributes.
void append_tag(std::string& out, std::string_view s, std::size_t start, const Tag& tag) {
  std::size_t copied = start;
  for (const auto& span : tag.drop) {
    out.append(s.substr(copied, span.begin - copied));
    copied = span.end;
    // The white space the span took must not join what stood on either side
    // of it: a name or value before it and an attribute or "/" after it.
    if (copied < tag.end && !is_space(s[copied]) && s[copied] != '>' && (s[copied] != '/' || span.after_unquoted)) {
      out.push_back(' ');
    }
  }
  out.append(s.substr(copied, tag.end - copied));
}

}  // namespace

std::string sanitize_drawing(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  // Elements being dropped: their names, innermost last. While it is not
  // empty nothing is written.
  std::vector<std::string> dropping;
  // Drawing elements written and not closed yet, innermost last: the lower
  // case name for matching and the name as written. A closing tag closes its
  // element and any left open inside it; one that matches nothing is left
  // out, and whatever is still open at the end is closed there, so the output
  // is well-formed whatever the input.
  std::vector<std::pair<std::string, std::string>> open;
  std::size_t p = 0;
  while (p < s.size()) {
    const std::size_t lt = s.find('<', p);
    if (dropping.empty()) out.append(s.substr(p, (lt == std::string_view::npos ? s.size() : lt) - p));
    if (lt == std::string_view::npos) break;
    const char next = lt + 1 < s.size() ? s[lt + 1] : '\0';

    if (next == '!' || next == '?') {
      bool cdata = false;
      const std::size_t end = special_end(s, lt, cdata);
      if (end == std::string_view::npos) break;
      if (cdata && dropping.empty()) append_escaped(out, s.substr(lt + 9, end - 3 - (lt + 9)));
      p = end;
      continue;
    }
    if (next == '/' && lt + 2 < s.size() && is_letter(s[lt + 2])) {
      const Tag tag = read_tag(s, lt + 2);
      if (tag.end == std::string_view::npos) break;
      if (!dropping.empty()) {
        if (dropping.back() == tag.name) dropping.pop_back();
      } else {
        const auto match = std::find_if(open.rbegin(), open.rend(), [&](const auto& e) { return e.first == tag.name; });
        if (match != open.rend()) {
          // Elements left open inside this one close with it.
          while (open.back().first != tag.name) {
            out.append("</").append(open.back().second).push_back('>');
            open.pop_back();
          }
          if (tag.has_attributes || tag.self_closing) {
            out.append("</").append(s.substr(lt + 2, tag.name.size())).push_back('>');
          } else {
            out.append(s.substr(lt, tag.end - lt));
          }
          open.pop_back();
        }
      }
      p = tag.end;
      continue;
    }
    if (!is_letter(next)) {
      // A "<" that starts no tag (also a stray "</") is text.
      if (dropping.empty()) out += "&lt;";
      p = lt + 1;
      continue;
    }
    const Tag tag = read_tag(s, lt + 1);
    if (tag.end == std::string_view::npos) break;  // a tag that never ends shows nothing
    if (!dropping.empty()) {
      if (!tag.self_closing && tag.name == dropping.back()) dropping.push_back(tag.name);
    } else if (!is_drawing_element(tag.name)) {
      if (!tag.self_closing) dropping.push_back(tag.name);
    } else {
      append_tag(out, s, lt, tag);
      if (!tag.self_closing) open.emplace_back(tag.name, std::string(s.substr(lt + 1, tag.name.size())));
    }
    p = tag.end;
  }
  while (!open.empty()) {
    out.append("</").append(open.back().second).push_back('>');
    open.pop_back();
  }
  return out;
}

}  // namespace quor
