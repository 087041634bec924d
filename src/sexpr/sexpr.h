// Block scanner: cuts balanced parenthesised blocks out of S-expression text
// by their head word, without building a tree, and reads KiCad's quoted
// strings. find_blocks counts every parenthesis byte, including those inside
// quoted strings; child_blocks skips quoted strings. Pure functions,
// thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quor {

// Every block headed by "(" + tag followed by tab, LF, FF, CR, space or "(",
// in document order, as views into `text` from the opening parenthesis to the
// one that balances it. An unterminated block is the one-byte view of its
// "(" and the search resumes just past the head. Blocks nested in a reported
// block are not reported.
std::vector<std::string_view> find_blocks(std::string_view text, std::string_view tag);

// The blocks headed by "(" + tag (followed by the same bytes as for
// find_blocks) that are direct children of `block`, a view from "(" to its
// balancing ")", in order. Quoted strings are skipped, so a parenthesis
// inside a name does not count. The walk ends where the block's own
// parenthesis closes; a child that the text ends inside runs to the end.
//   (a (b 1) (c (b 2)) (b ")"))   tag b  ->  (b 1)  (b ")")
std::vector<std::string_view> child_blocks(std::string_view block, std::string_view tag);

// The direct child blocks of `block` (a view from "(" to its balancing ")"),
// found in one pass and looked up by their head word: "(tag ...)" and
// "(tag)" alike. Quoted strings are skipped, so a parenthesis inside a name
// does not count. A child that the text ends inside is not listed. Cheaper
// than child_blocks when several tags of one block are asked for.
//   Children((a (b 1) (c (b 2)) (b ")") (d)))  all("b") -> (b 1)  (b ")");  has("d")
class Children {
 public:
  explicit Children(std::string_view block);

  std::optional<std::string_view> first(std::string_view tag) const;
  std::vector<std::string_view> all(std::string_view tag) const;
  bool has(std::string_view tag) const { return first(tag).has_value(); }
  // The first string of the first child `tag`, escapes resolved; empty when
  // there is none.
  std::string text(std::string_view tag) const;

 private:
  std::vector<std::pair<std::string_view, std::string_view>> nodes_;  // head word, block
};

// Position of the first occurrence of `needle` (not empty) in `text` at or
// after `pos`, or npos. Linear time; the cost grows with the distance to the
// occurrence, not with the length of the text.
std::size_t find_text(std::string_view text, std::string_view needle, std::size_t pos);

// The scanner behind find_blocks: every block starting with the literal
// `head` (which begins with "(") whose next byte is one of `delimiters`.
std::vector<std::string_view> find_headed_blocks(std::string_view text, std::string_view head,
                                                 std::string_view delimiters);

// Where the double-quoted string that opens at `text[open]` (a '"') ends:
// the position of its closing quote, or npos when it is not closed. A
// backslash escapes the byte after it, so `"Conn 0.1\" 2x5"` is one string.
std::size_t closing_quote(std::string_view text, std::size_t open);

// The text KiCad means by a quoted string's body `raw` (the bytes between its
// quotes): backslash escapes resolved as KiCad's reader does. `\"` and `\\`
// are the quote and the backslash; `\a \b \f \n \r \t \v` the control
// characters; `\x` with one or two hex digits and `\` with one to three octal
// digits a byte; any other escaped byte stands for itself. A body without a
// backslash comes back unchanged.
//   Conn 0.1\" 2x5   ->  Conn 0.1" 2x5
//   C:\\lib          ->  C:\lib
std::string kicad_unescape(std::string_view raw);

}  // namespace quor
