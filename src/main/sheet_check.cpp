#include "main/sheet_check.h"

#include <algorithm>
#include <vector>

#include "sexpr/sexpr.h"

namespace quor {
namespace {

constexpr std::string_view kRoot = "(kicad_sch";

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

// Ends an atom or a block's head word.
bool is_delimiter(char c) { return is_blank(c) || c == '(' || c == ')' || c == '"'; }

std::size_t line_at(std::string_view text, std::size_t pos) {
  return 1 + static_cast<std::size_t>(
                 std::count(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(pos), '\n'));
}

std::string at_line(std::string_view text, std::size_t pos, const std::string& what) {
  return "line " + std::to_string(line_at(text, pos)) + ": " + what;
}

// The head word of the block opening at `open` ("(property"), at most 40 bytes.
std::string head_of(std::string_view text, std::size_t open) {
  std::size_t end = open + 1;
  while (end < text.size() && end - open <= 40 && !is_delimiter(text[end])) ++end;
  return std::string(text.substr(open, end - open));
}

// The marker git writes on a line of its own around each side of a
// conflict: seven or more of '<', '|', '=' or '>' and then a blank or the
// end of the line.
std::optional<std::string_view> conflict_marker(std::string_view text, std::size_t pos) {
  const char c = text[pos];
  if (c != '<' && c != '|' && c != '=' && c != '>') return std::nullopt;
  std::size_t end = pos;
  while (end < text.size() && text[end] == c) ++end;
  if (end - pos < 7 || (end < text.size() && !is_blank(text[end]))) return std::nullopt;
  return text.substr(pos, 7);
}

constexpr std::string_view kDamaged = ": the file is cut short or damaged";

}  // namespace

std::optional<std::string> unreadable_sheet_reason(std::string_view text) {
  std::vector<std::size_t> open;  // positions of the blocks not closed yet, innermost last
  bool root_seen = false;
  bool line_start = true;
  for (std::size_t i = 0; i < text.size();) {
    const char c = text[i];
    if (line_start) {
      if (const auto marker = conflict_marker(text, i))
        return at_line(text, i,
                       "a merge-conflict marker (" + std::string(*marker) +
                           "): resolve the conflict, then read the file again");
    }
    line_start = c == '\n';
    if (is_blank(c)) {
      ++i;
      continue;
    }
    if (!root_seen) {
      const bool root = text.substr(i).starts_with(kRoot) &&
                        (i + kRoot.size() == text.size() || is_delimiter(text[i + kRoot.size()]));
      if (!root) return at_line(text, i, "not a KiCad schematic: the file does not begin with (kicad_sch");
      root_seen = true;
    } else if (open.empty()) {
      return at_line(text, i, "text after the end of the (kicad_sch block");
    }
    if (c == '(') {
      if (open.size() == kMaxSheetDepth)
        return at_line(text, i,
                       "blocks nested more than " + std::to_string(kMaxSheetDepth) +
                           " deep, deeper than KiCad writes them");
      open.push_back(i);
      ++i;
    } else if (c == ')') {
      open.pop_back();  // never empty here: a ")" after the root block is refused above
      ++i;
    } else if (c == '"') {
      const std::size_t close = closing_quote(text, i);
      if (close == std::string_view::npos)
        return at_line(text, i, "a quoted text opens there and is never closed" + std::string(kDamaged));
      i = close + 1;
    } else {
      ++i;
    }
  }
  if (!root_seen) return at_line(text, 0, "not a KiCad schematic: the file does not begin with (kicad_sch");
  if (!open.empty())
    return at_line(text, open.back(),
                   "the " + head_of(text, open.back()) + " block that opens there is never closed" +
                       std::string(kDamaged));
  return std::nullopt;
}

}  // namespace quor
