// Sheet composition. The drawing is rewritten in one pass per element kind
// (path, rect, circle: the table kElementKinds), each one left-to-right scan
// that copies the text between matches and writes a new start tag for every
// match, e.g. for a circle owned by R1:
//
//   <circle cx="1.50" cy="2" r="3" />  ->  <circle cx="1.5" cy="2" r="3"  data-cref="R1"/>
//
// Every match begins with the literal "<path" ("<rect", "<circle"), so each
// pass looks for that literal and decides on the few bytes that a match
// starting there can cover, instead of searching the whole text with the
// expression: rect and circle run their expression anchored on that span;
// the path expression
//
//   <path\b([^>]*?)\bd="([^"]*)"([^>]*)>
//
// and the number expression -?\d+\.?\d* are simple enough to be matched by
// hand (see path_span and next_number), which keeps the cost per path small.
// The results are those of a global leftmost-first search with the
// expressions.
#include "kicad_sch/compose.h"

#include <re2/re2.h>
#include <sys/mman.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <optional>
#include <system_error>
#include <utility>

namespace quor {
namespace {

constexpr double kHitMargin = 1.4;   // element boxes may reach this far beyond a hit box
constexpr double kMinHotspot = 0.5;  // smallest hotspot width and height

constexpr const char kRectPattern[] =
    R"re(<rect\b([^>]*?)x="([-\d.]+)"\s*y="([-\d.]+)"\s*width="([-\d.]+)"\s*height="([-\d.]+)"([^>]*)>)re";
constexpr const char kCirclePattern[] = R"re(<circle\b([^>]*?)cx="([-\d.]+)"\s*cy="([-\d.]+)"([^>]*)>)re";

// The expressions work on bytes: an invalid UTF-8 byte is just another
// character that [^>] and [^"] accept.
RE2::Options byte_options() {
  RE2::Options options;
  options.set_encoding(RE2::Options::EncodingLatin1);
  return options;
}

struct Expressions {
  RE2 rect{kRectPattern, byte_options()};
  RE2 circle{kCirclePattern, byte_options()};
};

// The expressions are constants: compiled on first use, shared read-only
// (RE2 matching is thread-safe).
const Expressions& expressions() {
  static const Expressions compiled;
  return compiled;
}

// Reserves room for `n` bytes. A drawing's buffers are megabytes that are
// written once, front to back: on a fresh buffer each 4 KiB page costs a
// fault, which dominates a single render, so large buffers ask the kernel
// for transparent huge pages (a hint; ignored where unsupported).
void reserve_buffer(std::string& s, std::size_t n) {
  s.reserve(n);
  constexpr std::size_t kHuge = std::size_t{2} << 20;
  if (n < 2 * kHuge) return;
  const auto begin = reinterpret_cast<std::uintptr_t>(s.data());
  const std::uintptr_t first = (begin + kHuge - 1) & ~(kHuge - 1);
  const std::uintptr_t last = (begin + n) & ~(kHuge - 1);
  if (last > first) ::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
}

std::string_view piece(const re2::StringPiece& p) { return {p.data(), p.size()}; }

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// \b in the expressions is ASCII: letters, digits and underscore.
bool is_word_byte(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}

// A decimal number made of an optional "-", digits and at most one ".", with
// at least one digit ("1." and ".5" convert, "-", "." and "1.2.3" do not), as
// the nearest double. Overflow gives an infinity, underflow zero.
std::optional<double> parse_number(std::string_view s) {
  std::size_t i = s.starts_with('-') ? 1 : 0;
  std::size_t digits = 0;
  std::size_t dots = 0;
  for (std::size_t k = i; k < s.size(); ++k) {
    if (is_digit(s[k])) {
      ++digits;
    } else if (s[k] == '.') {
      ++dots;
    } else {
      return std::nullopt;
    }
  }
  if (digits == 0 || dots > 1) return std::nullopt;
  double value = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec == std::errc::result_out_of_range) {
    // from_chars leaves the value unset when it does not fit; strtod gives
    // the infinity or the (possibly subnormal) nearest value.
    const std::string copy(s);
    return std::strtod(copy.c_str(), nullptr);
  }
  if (ec != std::errc{} || end != s.data() + s.size()) return std::nullopt;
  return value;
}

// Writes `v` as the shortest decimal that reads back as `v`, never with an
// exponent and without a fraction when whole (12.7000 -> 12.7, 5.0 -> 5).
// The shortest digits come from the scientific form and are then written out
// positionally, so a large value is its digits followed by zeros
// (1.2345678901234568e29 -> 123456789012345680000000000000), never the exact
// binary expansion that the fixed form of to_chars would give.
void append_shortest(std::string& out, double v) {
  if (v != v) {
    out += "NaN";
    return;
  }
  std::array<char, 40> buf;
  const auto r = std::to_chars(buf.data(), buf.data() + buf.size(), v, std::chars_format::scientific);
  const std::string_view sci(buf.data(), static_cast<std::size_t>(r.ptr - buf.data()));
  const std::size_t e_at = sci.find('e');
  if (e_at == std::string_view::npos) {  // infinities
    out += sci;
    return;
  }
  std::string_view mantissa = sci.substr(0, e_at);
  if (mantissa.front() == '-') {
    out.push_back('-');
    mantissa.remove_prefix(1);
  }
  std::array<char, 20> digits;
  std::size_t n = 0;
  for (const char c : mantissa) {
    if (c != '.') digits[n++] = c;
  }
  int exp = 0;
  const char* exp_begin = sci.data() + e_at + 1;
  if (*exp_begin == '+') ++exp_begin;
  std::from_chars(exp_begin, sci.data() + sci.size(), exp);
  const std::string_view d(digits.data(), n);
  if (exp >= static_cast<int>(n) - 1) {
    out += d;
    out.append(static_cast<std::size_t>(exp - (static_cast<int>(n) - 1)), '0');
  } else if (exp >= 0) {
    out += d.substr(0, static_cast<std::size_t>(exp) + 1);
    out.push_back('.');
    out += d.substr(static_cast<std::size_t>(exp) + 1);
  } else {
    out += "0.";
    out.append(static_cast<std::size_t>(-exp - 1), '0');
    out += d;
  }
}

// Writes `v` with exactly three decimals, correctly rounded (ties to even).
void append_fixed3(std::string& out, double v) {
  if (v != v) {
    out += "NaN";
    return;
  }
  std::array<char, 400> buf;
  const auto r = std::to_chars(buf.data(), buf.data() + buf.size(), v, std::chars_format::fixed, 3);
  out.append(buf.data(), r.ptr);
}

void append_escaped(std::string& out, std::string_view text) {
  for (const char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        out += c;
    }
  }
}

// Length of the Unicode white-space character that ends `s` (UTF-8), or 0.
std::size_t trailing_space_length(std::string_view s) {
  if (s.empty()) return 0;
  const auto b = [&](std::size_t from_end) { return static_cast<unsigned char>(s[s.size() - from_end]); };
  const unsigned char last = b(1);
  if (last == ' ' || (last >= 0x09 && last <= 0x0D)) return 1;
  if (s.size() >= 2 && b(2) == 0xC2 && (last == 0x85 || last == 0xA0)) return 2;
  if (s.size() >= 3) {
    const unsigned char lead = b(3);
    const unsigned char mid = b(2);
    if (lead == 0xE1 && mid == 0x9A && last == 0x80) return 3;  // U+1680
    if (lead == 0xE2 && mid == 0x80 &&
        ((last >= 0x80 && last <= 0x8A) || last == 0xA8 || last == 0xA9 || last == 0xAF)) {
      return 3;  // U+2000..U+200A, U+2028, U+2029, U+202F
    }
    if (lead == 0xE2 && mid == 0x81 && last == 0x9F) return 3;  // U+205F
    if (lead == 0xE3 && mid == 0x80 && last == 0x80) return 3;  // U+3000
  }
  return 0;
}

// Splits an element's tail into the text kept before the closer and the
// closer: a tail ending in "/" (after white space) loses the "/" and that
// white space and closes with "/>"; any other tail is kept whole with ">".
std::pair<std::string_view, std::string_view> split_tail(std::string_view tail) {
  std::string_view trimmed = tail;
  while (const std::size_t n = trailing_space_length(trimmed)) trimmed.remove_suffix(n);
  if (trimmed.ends_with('/')) return {trimmed.substr(0, trimmed.size() - 1), "/>"};
  return {tail, ">"};
}

// The hit boxes of all components grown by the margin, laid out for the scan
// that every drawn element makes over all of them in sheet order. Each
// component also has the union of its grown boxes: an element outside the
// union is outside every box of the component, so the scan tests the unions,
// four components at a time with vector comparisons, and looks at the boxes
// of a component only when its union holds the element. Unused places in the
// last block of unions hold NaN and never hold an element.
class HitBoxes {
 public:
  explicit HitBoxes(const std::vector<Component>& components) {
    constexpr double kInf = std::numeric_limits<double>::infinity();
    constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
    blocks_.resize((components.size() + 3) / 4);
    for (Block& block : blocks_) {
      for (int j = 0; j < 4; ++j) block.min_x[j] = block.min_y[j] = block.max_x[j] = block.max_y[j] = kNaN;
    }
    first_box_.reserve(components.size() + 1);
    for (std::size_t c = 0; c < components.size(); ++c) {
      first_box_.push_back(boxes_.size());
      BBox all{kInf, kInf, -kInf, -kInf};
      for (const BBox& h : components[c].boxes) {
        const BBox grown{h.min_x - kHitMargin, h.min_y - kHitMargin, h.max_x + kHitMargin,
                         h.max_y + kHitMargin};
        boxes_.push_back({grown, (h.max_y - h.min_y) * (h.max_x - h.min_x)});
        // fmin and fmax skip NaN: a box with NaN corners holds nothing anyway.
        all = {std::fmin(all.min_x, grown.min_x), std::fmin(all.min_y, grown.min_y),
               std::fmax(all.max_x, grown.max_x), std::fmax(all.max_y, grown.max_y)};
      }
      Block& block = blocks_[c / 4];
      block.min_x[c % 4] = all.min_x;
      block.min_y[c % 4] = all.min_y;
      block.max_x[c % 4] = all.max_x;
      block.max_y[c % 4] = all.max_y;
    }
    first_box_.push_back(boxes_.size());
  }

  // Index of the owning component, or -1: the component of the first box of
  // least area among those that hold `e` (comparisons with NaN fail).
  std::ptrdiff_t owner_of(const BBox& e) const {
    std::ptrdiff_t best = -1;
    double best_area = 0;
    for (std::size_t b = 0; b < blocks_.size(); ++b) {
      unsigned mask = inside_mask(blocks_[b], e);
      while (mask != 0) {
        const std::size_t c = b * 4 + static_cast<std::size_t>(std::countr_zero(mask));
        mask &= mask - 1;
        for (std::size_t k = first_box_[c]; k < first_box_[c + 1]; ++k) {
          const HitBox& h = boxes_[k];
          if (e.min_x >= h.grown.min_x && e.min_y >= h.grown.min_y && e.max_x <= h.grown.max_x &&
              e.max_y <= h.grown.max_y && (best < 0 || h.area < best_area)) {
            best = static_cast<std::ptrdiff_t>(c);
            best_area = h.area;
          }
        }
      }
    }
    return best;
  }

 private:
  struct HitBox {
    BBox grown;
    double area;  // of the box itself, not of the grown one
  };
  struct alignas(16) Block {
    double min_x[4], min_y[4], max_x[4], max_y[4];
  };

  // Bit j set when box j of the block holds `e`.
  static unsigned inside_mask(const Block& b, const BBox& e) {
#if defined(__SSE2__)
    const __m128d ex0 = _mm_set1_pd(e.min_x);
    const __m128d ey0 = _mm_set1_pd(e.min_y);
    const __m128d ex1 = _mm_set1_pd(e.max_x);
    const __m128d ey1 = _mm_set1_pd(e.max_y);
    unsigned mask = 0;
    for (int h = 0; h < 4; h += 2) {
      const __m128d lo = _mm_and_pd(_mm_cmpge_pd(ex0, _mm_load_pd(b.min_x + h)),
                                    _mm_cmpge_pd(ey0, _mm_load_pd(b.min_y + h)));
      const __m128d hi = _mm_and_pd(_mm_cmple_pd(ex1, _mm_load_pd(b.max_x + h)),
                                    _mm_cmple_pd(ey1, _mm_load_pd(b.max_y + h)));
      mask |= static_cast<unsigned>(_mm_movemask_pd(_mm_and_pd(lo, hi))) << h;
    }
    return mask;
#else
    unsigned mask = 0;
    for (int j = 0; j < 4; ++j) {
      const bool inside =
          e.min_x >= b.min_x[j] && e.min_y >= b.min_y[j] && e.max_x <= b.max_x[j] && e.max_y <= b.max_y[j];
      mask |= static_cast<unsigned>(inside) << j;
    }
    return mask;
#endif
  }

  std::vector<Block> blocks_;           // unions of the components' grown boxes
  std::vector<std::size_t> first_box_;  // component c owns boxes_[first_box_[c], first_box_[c + 1])
  std::vector<HitBox> boxes_;
};

// Shared state of one tag_drawing call.
struct Tagger {
  const Expressions& re;
  const std::vector<Component>& components;
  HitBoxes hits;
  std::vector<std::string> escaped_refs;  // escape_xml of every reference
  std::size_t longest_ref = 0;

  Tagger(const Expressions& expressions, const std::vector<Component>& comps)
      : re(expressions), components(comps), hits(comps) {
    escaped_refs.reserve(comps.size());
    for (const Component& c : comps) {
      escaped_refs.push_back(escape_xml(c.reference));
      longest_ref = std::max(longest_ref, escaped_refs.back().size());
    }
  }

  void append_cref(std::string& out, std::ptrdiff_t owner) const {
    if (owner < 0) return;
    out += " data-cref=\"";
    out += escaped_refs[static_cast<std::size_t>(owner)];
    out += '"';
  }

  // Room for the growth of one rewritten element: extra spaces, a data-cref,
  // longer numbers.
  std::size_t growth_per_element() const { return 32 + longest_ref; }
};

// The next match of the number expression -?\d+\.?\d* in `d` at or after
// `pos` as [start, end), scanned by hand: it is matched once per number of
// every path, far too often for a call into the expression engine each time.
// A match starts at the first digit, or one before it when a "-" precedes
// it, and takes the digits, one optional "." and the digits after it.
std::optional<std::pair<std::size_t, std::size_t>> next_number(std::string_view d, std::size_t pos) {
  const std::size_t n = d.size();
  std::size_t k = pos;
  while (k < n && !is_digit(d[k])) ++k;
  if (k == n) return std::nullopt;
  const std::size_t start = (k > pos && d[k - 1] == '-') ? k - 1 : k;
  while (k < n && is_digit(d[k])) ++k;
  if (k < n && d[k] == '.') {
    ++k;
    while (k < n && is_digit(d[k])) ++k;
  }
  return std::pair{start, k};
}

// Box of a path from its d value: the numbers paired as (x, y); none with
// fewer than two numbers or when the smallest x is not finite.
std::optional<BBox> path_box(std::string_view d) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  double values[2];
  std::size_t have = 0;
  bool any_pair = false;
  BBox box{kInf, kInf, -kInf, -kInf};
  std::size_t pos = 0;
  while (const auto m = next_number(d, pos)) {
    pos = m->second;
    const std::optional<double> v = parse_number(d.substr(m->first, m->second - m->first));
    if (!v) continue;
    values[have++] = *v;
    if (have == 2) {
      have = 0;
      any_pair = true;
      // Minimum and maximum that skip NaN operands.
      box.min_x = std::fmin(box.min_x, values[0]);
      box.min_y = std::fmin(box.min_y, values[1]);
      box.max_x = std::fmax(box.max_x, values[0]);
      box.max_y = std::fmax(box.max_y, values[1]);
    }
  }
  if (!any_pair || !std::isfinite(box.min_x)) return std::nullopt;
  return box;
}

// Where a pass goes on after looking at one candidate.
struct Span {
  enum Kind { kMatch, kSkip, kStop } kind;
  std::size_t end = 0;  // kMatch: end of the span a match must cover; kSkip: next place to look
  std::size_t value_start = 0, value_end = 0;  // path: the d value
};

// The path match starting at `p`, where `text` holds "<path" and a non-word
// byte at `p`, found without the expression engine (one call per path costs
// more than all the rest of the scan). The lead cannot hold ">", so "d=\""
// begins before the first ">"; the lazy lead takes the first "d=\"" there
// that follows a non-word byte, and from it the closing quote and the next
// ">" are forced (the d value itself may hold ">"): group 1 runs from after
// "<path" to that "d=\"", group 2 to the quote, group 3 to the ">". Without
// such a "d=\"" no candidate before that ">" matches either; without the
// quote or the ">" after it no later candidate can match at all.
Span path_span(std::string_view text, std::size_t p) {
  const std::size_t first_gt = text.find('>', p);
  if (first_gt == std::string_view::npos) return {Span::kStop, 0};
  const std::string_view lead_area = text.substr(0, first_gt);
  std::size_t i = p + 5;
  while (true) {
    i = lead_area.find("d=\"", i);
    if (i == std::string_view::npos) return {Span::kSkip, first_gt + 1};
    if (!is_word_byte(text[i - 1])) break;
    ++i;
  }
  const std::size_t quote = text.find('"', i + 3);
  if (quote == std::string_view::npos) return {Span::kStop, 0};
  const std::size_t gt = text.find('>', quote + 1);
  if (gt == std::string_view::npos) return {Span::kStop, 0};
  return {Span::kMatch, gt + 1, i + 3, quote};
}

// The span a rect or circle match starting at `p` must cover: up to the
// first ">", which no part of those expressions can cross. If there is no
// match, none starts at a later candidate before that ">" either (the lead
// could have covered it).
Span tag_span(std::string_view text, std::size_t p) {
  const std::size_t gt = text.find('>', p);
  if (gt == std::string_view::npos) return {Span::kStop, 0};
  return {Span::kMatch, gt + 1};
}

// One pass from `text` into `out`. Every start of `literal` followed by a non-word byte is a
// candidate; `locate` gives the span a match there must cover; `rewrite`
// matches the expression on exactly that span and appends the replacement,
// or returns false. Text between matches is copied unchanged.
template <typename Locate, typename Rewrite>
void run_pass(std::string_view text, std::string& out, std::string_view literal, std::size_t growth,
              Locate locate, Rewrite rewrite) {
  out.clear();
  std::size_t candidates = 0;
  for (std::size_t p = text.find(literal); p != std::string_view::npos; p = text.find(literal, p + 1)) {
    ++candidates;
  }
  reserve_buffer(out, text.size() + candidates * growth);
  std::size_t copied = 0;  // text before this has been written
  std::size_t p = text.find(literal);
  while (p != std::string_view::npos) {
    const std::size_t after = p + literal.size();
    if (after >= text.size()) break;
    std::size_t next = p + 1;
    if (!is_word_byte(text[after])) {
      const Span span = locate(text, p);
      if (span.kind == Span::kStop) break;
      if (span.kind == Span::kSkip) {
        next = span.end;
      } else {
        const std::size_t mark = out.size();
        out.append(text.data() + copied, p - copied);
        if (rewrite(text.substr(p, span.end - p), span, out)) {
          copied = span.end;
        } else {
          out.resize(mark);
        }
        // Either way nothing else starts a match inside this span.
        next = span.end;
      }
    }
    p = text.find(literal, next);
  }
  out.append(text.data() + copied, text.size() - copied);
}

// One kind of element that tag_drawing rewrites. Every match begins with
// `literal`; `locate` gives the span a match starting at a candidate must
// cover; `rewrite` appends the new start tag for the match on that span (of
// `text`, the pass's input) or returns false when the span holds no match.
// The kinds matched by an expression name it, the attributes its groups
// 2..N+1 capture as numbers (written back shortest, joined by one space),
// and the box those numbers give.
struct ElementKind {
  std::string_view literal;
  Span (*locate)(std::string_view text, std::size_t p);
  bool (*rewrite)(const ElementKind& kind, const Tagger& tagger, std::string_view match, const Span& span,
                  std::string_view text, std::string& out);
  const RE2 Expressions::*expression = nullptr;
  std::array<std::string_view, 4> attributes{};
  std::size_t attribute_count = 0;
  BBox (*box)(const double* numbers) = nullptr;
};

// A path: its d value is read by hand (path_span, path_box) and written back
// unchanged.
bool rewrite_path(const ElementKind&, const Tagger& tagger, std::string_view match, const Span& span,
                  std::string_view text, std::string& out) {
  const std::size_t p = static_cast<std::size_t>(match.data() - text.data());
  const std::string_view lead = text.substr(p + 5, span.value_start - 3 - (p + 5));
  const std::string_view d = text.substr(span.value_start, span.value_end - span.value_start);
  const std::string_view tail = text.substr(span.value_end + 1, span.end - 1 - (span.value_end + 1));
  const std::optional<BBox> box = path_box(d);
  const std::ptrdiff_t owner = box ? tagger.hits.owner_of(*box) : -1;
  const auto [kept, closer] = split_tail(tail);
  out += "<path";
  out += lead;
  out += " d=\"";
  out += d;
  out += '"';
  out += kept;
  tagger.append_cref(out, owner);
  out += closer;
  return true;
}

// An element matched by its kind's expression: group 1 is the lead, then
// one group per number attribute, then the rest of the tag.
bool rewrite_numbered(const ElementKind& kind, const Tagger& tagger, std::string_view match, const Span&,
                      std::string_view, std::string& out) {
  constexpr std::size_t kMaxGroups = 7;
  const std::size_t groups = kind.attribute_count + 3;
  re2::StringPiece g[kMaxGroups];
  if (!(tagger.re.*kind.expression)
           .Match(re2::StringPiece(match.data(), match.size()), 0, match.size(), RE2::ANCHOR_BOTH, g,
                  static_cast<int>(groups))) {
    return false;
  }
  double numbers[4] = {0, 0, 0, 0};
  for (std::size_t i = 0; i < kind.attribute_count; ++i) numbers[i] = parse_number(piece(g[2 + i])).value_or(0);
  const std::ptrdiff_t owner = tagger.hits.owner_of(kind.box(numbers));
  const auto [tail, closer] = split_tail(piece(g[groups - 1]));
  out += kind.literal;
  out += piece(g[1]);
  for (std::size_t i = 0; i < kind.attribute_count; ++i) {
    if (i > 0) out += "\" ";
    out += kind.attributes[i];
    out += "=\"";
    append_shortest(out, numbers[i]);
  }
  out += '"';
  out += tail;
  tagger.append_cref(out, owner);
  out += closer;
  return true;
}

BBox rect_box(const double* v) { return BBox{v[0], v[1], v[0] + v[2], v[1] + v[3]}; }
BBox circle_box(const double* v) { return BBox{v[0], v[1], v[0], v[1]}; }

// The passes, in order.
const ElementKind kElementKinds[] = {
    {"<path", path_span, rewrite_path},
    {"<rect", tag_span, rewrite_numbered, &Expressions::rect, {"x", "y", "width", "height"}, 4, rect_box},
    {"<circle", tag_span, rewrite_numbered, &Expressions::circle, {"cx", "cy"}, 2, circle_box},
};

}  // namespace

std::string_view extract_drawing(std::string_view answer) {
  const std::size_t svg = answer.find("<svg");
  if (svg == std::string_view::npos) return {};
  const std::size_t gt = answer.find('>', svg);
  if (gt == std::string_view::npos) return {};
  const std::size_t start = gt + 1;
  std::size_t end = answer.rfind("</svg>");
  if (end == std::string_view::npos) end = answer.size();
  // A last end tag that begins inside the first start tag leaves nothing.
  if (end < start) return {};
  return answer.substr(start, end - start);
}

std::string tag_drawing(std::string_view drawing, const std::vector<Component>& components) {
  const Tagger tagger(expressions(), components);
  const std::size_t growth = tagger.growth_per_element();

  // Two buffers take turns: each pass reads the previous pass's output, and
  // the third pass writes into the first pass's buffer, whose pages are
  // already mapped.
  std::string buffers[2];
  std::string_view in = drawing;
  std::size_t last = 0;
  for (std::size_t k = 0; k < std::size(kElementKinds); ++k) {
    const ElementKind& kind = kElementKinds[k];
    std::string& out = buffers[k % 2];
    run_pass(in, out, kind.literal, growth, kind.locate,
             [&](std::string_view match, const Span& span, std::string& into) {
               return kind.rewrite(kind, tagger, match, span, in, into);
             });
    in = out;
    last = k % 2;
  }
  return std::move(buffers[last]);
}

std::optional<std::string_view> match_component(const BBox& element,
                                                const std::vector<Component>& components) {
  const Component* best = nullptr;
  double best_area = 0;
  for (const Component& c : components) {
    for (const BBox& h : c.boxes) {
      const bool inside = element.min_x >= h.min_x - kHitMargin && element.min_y >= h.min_y - kHitMargin &&
                          element.max_x <= h.max_x + kHitMargin && element.max_y <= h.max_y + kHitMargin;
      if (!inside) continue;
      const double area = (h.max_y - h.min_y) * (h.max_x - h.min_x);
      if (best == nullptr || area < best_area) {
        best = &c;
        best_area = area;
      }
    }
  }
  if (best == nullptr) return std::nullopt;
  return std::string_view(best->reference);
}

std::string escape_xml(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  append_escaped(out, text);
  return out;
}

std::string compose_document(const ViewBox& view_box, std::string_view tagged_drawing,
                             const std::vector<Component>& components) {
  return compose_document(view_box, tagged_drawing, components, {});
}

std::string compose_document(const ViewBox& view_box, std::string_view tagged_drawing,
                             const std::vector<Component>& components,
                             const std::vector<SheetBoxLink>& sheet_boxes) {
  std::string out;
  std::size_t refs = 0;
  for (const Component& c : components) refs += c.reference.size();
  reserve_buffer(out, tagged_drawing.size() + 400 + components.size() * 160 + refs * 6);

  const auto [x, y, w, h] = view_box;
  out += "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"";
  append_fixed3(out, x);
  out += ' ';
  append_fixed3(out, y);
  out += ' ';
  append_fixed3(out, w);
  out += ' ';
  append_fixed3(out, h);
  out += "\" preserveAspectRatio=\"xMidYMid meet\">";

  out += "<rect class=\"quor-sheet-bg\" x=\"";
  append_fixed3(out, x);
  out += "\" y=\"";
  append_fixed3(out, y);
  out += "\" width=\"";
  append_fixed3(out, w);
  out += "\" height=\"";
  append_fixed3(out, h);
  out += "\" fill=\"#fbfbf6\"/>";

  out += "<g class=\"quor-sheet\">";
  out += tagged_drawing;
  out += "</g>";

  out += "<g class=\"quor-overlay\">";
  // A box without extent (or with a NaN one) still gets a hotspot.
  const auto append_box = [&out](const BBox& b) {
    double bw = b.max_x - b.min_x;
    double bh = b.max_y - b.min_y;
    if (!(bw >= kMinHotspot)) bw = kMinHotspot;
    if (!(bh >= kMinHotspot)) bh = kMinHotspot;
    out += " x=\"";
    append_fixed3(out, b.min_x);
    out += "\" y=\"";
    append_fixed3(out, b.min_y);
    out += "\" width=\"";
    append_fixed3(out, bw);
    out += "\" height=\"";
    append_fixed3(out, bh);
  };
  for (const SheetBoxLink& s : sheet_boxes) {
    out += "<rect class=\"quor-sheet-box\"";
    append_box(s.box);
    out += "\" data-sheet=\"";
    append_escaped(out, s.path);
    out += "\" fill=\"transparent\"><title>";
    append_escaped(out, s.name);
    out += "</title></rect>";
  }
  for (const Component& c : components) {
    out += "<rect class=\"quor-comp\"";
    append_box(c.bbox);
    out += "\" data-ref=\"";
    append_escaped(out, c.reference);
    out += "\" fill=\"transparent\"/>";
  }
  out += "</g></svg>";
  return out;
}

}  // namespace quor
