#include "sexpr/sexpr.h"

#include <string.h>  // memmem

#include <algorithm>
#include <string>

namespace quor {
namespace {

// Position of the parenthesis that balances the "(" at `s`, or npos when the
// text ends first.
std::size_t closing_paren(std::string_view text, std::size_t s) {
  long depth = 0;
  const char* p = text.data();
  for (std::size_t i = s; i < text.size(); ++i) {
    if (p[i] == '(') {
      ++depth;
    } else if (p[i] == ')') {
      if (--depth == 0) return i;
    }
  }
  return std::string_view::npos;
}

// Positions, ascending, of every "(" at or after `from` that no later ")"
// balances, among those accepted by `is_head`. One backward pass: walking
// from the end, a "(" is balanced exactly when an unmatched ")" waits to its
// right.
template <typename IsHead>
std::vector<std::size_t> unbalanced_heads(std::string_view text, std::size_t from, IsHead is_head) {
  std::vector<std::size_t> out;
  std::size_t waiting = 0;
  for (std::size_t i = text.size(); i-- > from;) {
    if (text[i] == ')') {
      ++waiting;
    } else if (text[i] == '(') {
      if (waiting > 0) {
        --waiting;
      } else if (is_head(i)) {
        out.push_back(i);
      }
    }
  }
  return {out.rbegin(), out.rend()};
}

}  // namespace

std::size_t find_text(std::string_view text, std::string_view needle, std::size_t pos) {
  // glibc's memmem is linear and far faster than a memchr for the first byte
  // plus a compare when that byte is as frequent as "(" is here. It is given
  // windows that double in size, because a sanitizer's memmem checks the
  // whole haystack it is handed, which would make a search per block
  // quadratic.
  std::size_t window = std::max<std::size_t>(4096, 2 * needle.size());
  while (pos < text.size() && text.size() - pos >= needle.size()) {
    const std::size_t len = std::min(window, text.size() - pos);
    if (const void* hit = memmem(text.data() + pos, len, needle.data(), needle.size())) {
      return static_cast<std::size_t>(static_cast<const char*>(hit) - text.data());
    }
    if (len == text.size() - pos) break;
    pos += len - needle.size() + 1;
    window *= 2;
  }
  return std::string_view::npos;
}

std::vector<std::string_view> find_headed_blocks(std::string_view text, std::string_view head,
                                                 std::string_view delimiters) {
  std::vector<std::string_view> blocks;
  if (head.empty()) return blocks;
  const auto delimited = [&](std::size_t s) {
    const std::size_t e = s + head.size();
    return e < text.size() && text.compare(s, head.size(), head) == 0 &&
           delimiters.find(text[e]) != std::string_view::npos;
  };
  // Walking to the end of the text for every unterminated head would make
  // hostile input quadratic: after the first one, the unterminated heads are
  // listed once and the rest are known to close.
  bool listed = false;
  std::vector<std::size_t> unterminated;
  std::size_t next_unterminated = 0;

  std::size_t pos = 0;
  while (true) {
    const std::size_t s = find_text(text, head, pos);
    if (s == std::string_view::npos) break;
    const std::size_t e = s + head.size();
    if (e >= text.size() || delimiters.find(text[e]) == std::string_view::npos) {
      pos = e;
      continue;
    }
    std::size_t c;
    if (listed) {
      while (next_unterminated < unterminated.size() && unterminated[next_unterminated] < s) {
        ++next_unterminated;
      }
      const bool open = next_unterminated < unterminated.size() && unterminated[next_unterminated] == s;
      c = open ? std::string_view::npos : closing_paren(text, s);
    } else {
      c = closing_paren(text, s);
      if (c == std::string_view::npos) {
        unterminated = unbalanced_heads(text, s, delimited);
        listed = true;
      }
    }
    if (c == std::string_view::npos) {
      blocks.push_back(text.substr(s, 1));
      pos = e;
    } else {
      blocks.push_back(text.substr(s, c - s + 1));
      pos = c + 1;
    }
  }
  return blocks;
}

std::vector<std::string_view> find_blocks(std::string_view text, std::string_view tag) {
  std::string head = "(";
  head += tag;
  return find_headed_blocks(text, head, std::string_view("\t\n\f\r (", 6));
}

std::vector<std::string_view> child_blocks(std::string_view block, std::string_view tag) {
  // One pass with a depth counter that skips quoted strings: children open
  // at depth 1, and the walk ends where the block's own parenthesis closes.
  constexpr std::string_view kDelimiters("\t\n\f\r (", 6);
  std::vector<std::string_view> out;
  long depth = 0;
  std::size_t start = std::string_view::npos;
  for (std::size_t i = 0; i < block.size(); ++i) {
    const char c = block[i];
    if (c == '"') {
      i = closing_quote(block, i);
      if (i == std::string_view::npos) break;
    } else if (c == '(') {
      if (depth == 1) {
        const std::size_t e = i + 1 + tag.size();
        if (e < block.size() && block.compare(i + 1, tag.size(), tag) == 0 &&
            kDelimiters.find(block[e]) != std::string_view::npos)
          start = i;
      }
      ++depth;
    } else if (c == ')') {
      if (--depth < 1) return out;
      if (depth == 1 && start != std::string_view::npos) {
        out.push_back(block.substr(start, i - start + 1));
        start = std::string_view::npos;
      }
    }
  }
  if (start != std::string_view::npos) out.push_back(block.substr(start));
  return out;
}

std::size_t closing_quote(std::string_view text, std::size_t open) {
  for (std::size_t i = open + 1; i < text.size(); ++i) {
    if (text[i] == '\\') {
      ++i;
    } else if (text[i] == '"') {
      return i;
    }
  }
  return std::string_view::npos;
}

std::string kicad_unescape(std::string_view raw) {
  if (raw.find('\\') == std::string_view::npos) return std::string(raw);
  std::string out;
  out.reserve(raw.size());
  const auto hex = [](char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != '\\' || i + 1 == raw.size()) {
      out.push_back(raw[i]);
      continue;
    }
    const char c = raw[++i];
    switch (c) {
      case 'a': out.push_back('\a'); break;
      case 'b': out.push_back('\b'); break;
      case 'f': out.push_back('\f'); break;
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      case 'v': out.push_back('\v'); break;
      case 'x': {
        int value = 0, digits = 0;
        while (digits < 2 && i + 1 < raw.size() && hex(raw[i + 1]) >= 0) value = value * 16 + hex(raw[++i]), ++digits;
        if (digits == 0) {
          out.push_back('x');
        } else {
          out.push_back(static_cast<char>(value));
        }
        break;
      }
      default:
        if (c >= '0' && c <= '7') {
          int value = c - '0';
          for (int digits = 1; digits < 3 && i + 1 < raw.size() && raw[i + 1] >= '0' && raw[i + 1] <= '7'; ++digits) {
            value = value * 8 + (raw[++i] - '0');
          }
          out.push_back(static_cast<char>(value & 0xff));
        } else {
          out.push_back(c);  // \" \\ \' and any other byte stand for themselves
        }
    }
  }
  return out;
}

Children::Children(std::string_view block) {
  const auto special = [](char c) { return c == '(' || c == ')' || c == '"'; };
  const auto ends_head = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '(' || c == ')';
  };
  int depth = 0;
  std::size_t start = 0;
  const char* const data = block.data();
  for (std::size_t i = 0; i < block.size(); ++i) {
    while (i < block.size() && !special(data[i])) ++i;
    if (i >= block.size()) break;
    const char c = data[i];
    if (c == '"') {
      const std::size_t close = closing_quote(block, i);
      if (close == std::string_view::npos) break;
      i = close;
    } else if (c == '(') {
      if (++depth == 2) start = i;
    } else if (depth == 2) {  // the ")" that closes a child
      const std::string_view child = block.substr(start, i + 1 - start);
      std::size_t end = 1;
      while (end < child.size() && !ends_head(child[end])) ++end;
      nodes_.emplace_back(child.substr(1, end - 1), child);
      --depth;
    } else if (--depth <= 0) {
      break;
    }
  }
}

std::optional<std::string_view> Children::first(std::string_view tag) const {
  for (const auto& [t, block] : nodes_) {
    if (t == tag) return block;
  }
  return std::nullopt;
}

std::vector<std::string_view> Children::all(std::string_view tag) const {
  std::vector<std::string_view> out;
  for (const auto& [t, block] : nodes_) {
    if (t == tag) out.push_back(block);
  }
  return out;
}

std::string Children::text(std::string_view tag) const {
  const auto block = first(tag);
  if (!block) return {};
  const std::size_t open = block->find('"');
  if (open == std::string_view::npos) return {};
  const std::size_t close = closing_quote(*block, open);
  if (close == std::string_view::npos) return {};
  return kicad_unescape(block->substr(open + 1, close - open - 1));
}

}  // namespace quor
