#include "kicad_sch/sheets_answer.h"

#include <cstdint>
#include <cstring>

#include "util/text.h"

namespace quor {
namespace {

// A recursive-descent reader of one JSON document in the shape above. Every
// failure records its reason in `problem` (the first one wins) and unwinds by
// returning false.
class Reader {
 public:
  explicit Reader(std::string_view text, SheetsAnswer& out) : s_(text), out_(out) {}

  bool document() {
    space();
    if (at_end() || s_[i_] != '{') {
      if (!at_end() && (s_[i_] == '[' || s_[i_] == '"' || s_[i_] == '-' || (s_[i_] >= '0' && s_[i_] <= '9') ||
                        s_[i_] == 't' || s_[i_] == 'f' || s_[i_] == 'n')) {
        // A valid value of another kind is named as such, an invalid one as invalid.
        std::size_t depth = 0;
        if (!skip_value(depth)) return false;
        space();
        if (!at_end()) return invalid();
        return fail("not a JSON object");
      }
      return invalid();
    }
    const bool read = members([&](std::string name) {
      if (name != "sheets") {
        std::size_t depth = 0;
        return skip_value(depth);
      }
      if (out_.has_sheets) return fail("\"sheets\" appears twice");
      out_.has_sheets = true;
      return sheets();
    });
    return read && end();
  }

 private:
  static constexpr std::size_t kMaxDepth = 64;

  bool at_end() const { return i_ >= s_.size(); }
  bool peek(char c) const { return i_ < s_.size() && s_[i_] == c; }
  void space() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) ++i_;
  }
  bool fail(std::string why) {
    if (out_.problem.empty()) out_.problem = std::move(why);
    return false;
  }
  bool invalid() { return fail("not valid JSON (at byte " + std::to_string(i_) + ")"); }
  bool end() {
    space();
    return at_end() || invalid();
  }

  // What the value at i_ is, for messages.
  const char* kind() const {
    if (at_end()) return nullptr;
    switch (s_[i_]) {
      case '{': return "an object";
      case '[': return "an array";
      case '"': return "a string";
      case 't':
      case 'f': return "a boolean";
      case 'n': return "null";
      default: return "a number";
    }
  }

  bool sheets() {
    if (!peek('{')) {
      const char* what = kind();
      std::size_t depth = 0;
      if (!what || !skip_value(depth)) return false;
      return fail(std::string("\"sheets\" is ") + what + ", not an object");
    }
    return members([&](std::string name) {
      if (!peek('"')) {
        const char* what = kind();
        std::size_t depth = 0;
        if (!what || !skip_value(depth)) return false;
        return fail("the drawing of " + name + " is " + what + ", not a string");
      }
      if (out_.sheets.contains(name)) return fail("sheet " + name + " appears twice");
      std::string drawing;
      if (!string(drawing)) return false;
      out_.sheets.emplace(std::move(name), std::move(drawing));
      return true;
    });
  }

  // The object opening at i_ (a '{'): `member(name)` reads each member's
  // value, which starts at i_; i_ moves past the closing '}'.
  template <class Member>
  bool members(Member&& member) {
    ++i_;
    space();
    if (peek('}')) {
      ++i_;
      return true;
    }
    while (true) {
      std::string name;
      if (!peek('"')) return invalid();
      if (!string(name)) return false;
      space();
      if (!peek(':')) return invalid();
      ++i_;
      space();
      if (!member(std::move(name))) return false;
      space();
      if (peek(',')) {
        ++i_;
        space();
        continue;
      }
      if (peek('}')) {
        ++i_;
        return true;
      }
      return invalid();
    }
  }

  // Four hex digits at i_, as a number; i_ moves past them.
  bool hex4(std::uint32_t& v) {
    if (s_.size() - i_ < 4) {
      i_ = s_.size();
      return invalid();
    }
    v = 0;
    for (int k = 0; k < 4; ++k, ++i_) {
      const char c = s_[i_];
      v <<= 4;
      if (c >= '0' && c <= '9') v |= static_cast<std::uint32_t>(c - '0');
      else if (c >= 'a' && c <= 'f') v |= static_cast<std::uint32_t>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') v |= static_cast<std::uint32_t>(c - 'A' + 10);
      else return invalid();
    }
    return true;
  }

  static void append_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }

  // The length of the string's text from i_ to its closing quote (a quote
  // after an even number of backslashes), or to the end of the text: an upper
  // bound of its unescaped length, so that it is written without regrowing.
  std::size_t encoded_length() const {
    std::size_t j = i_;
    while (true) {
      const void* q = std::memchr(s_.data() + j, '"', s_.size() - j);
      if (!q) return s_.size() - i_;
      const std::size_t at = static_cast<std::size_t>(static_cast<const char*>(q) - s_.data());
      std::size_t slashes = 0;
      while (at - slashes > i_ && s_[at - slashes - 1] == '\\') ++slashes;
      if (slashes % 2 == 0) return at - i_;
      j = at + 1;
    }
  }

  // The string opening at i_ (a '"'), unescaped into `out`; i_ moves past
  // its closing quote. The whole text was checked to be UTF-8 beforehand.
  bool string(std::string& out) {
    ++i_;
    out.reserve(out.size() + encoded_length());
    while (true) {
      const std::size_t run = i_;
      while (i_ < s_.size()) {
        const unsigned char c = static_cast<unsigned char>(s_[i_]);
        if (c == '"' || c == '\\' || c < 0x20) break;
        ++i_;
      }
      out.append(s_.data() + run, i_ - run);
      if (at_end()) return invalid();
      const char c = s_[i_];
      if (c == '"') {
        ++i_;
        return true;
      }
      if (c != '\\') return invalid();  // a control character
      ++i_;
      if (at_end()) return invalid();
      switch (s_[i_++]) {
        case '"': out.push_back('"'); break;
        case '\\': out.push_back('\\'); break;
        case '/': out.push_back('/'); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'u': {
          std::uint32_t cp = 0;
          if (!hex4(cp)) return false;
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            // A high surrogate must be followed by an escaped low one.
            if (s_.size() - i_ < 2 || s_[i_] != '\\' || s_[i_ + 1] != 'u') return invalid();
            i_ += 2;
            std::uint32_t low = 0;
            if (!hex4(low)) return false;
            if (low < 0xDC00 || low > 0xDFFF) return invalid();
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
            return invalid();
          }
          append_utf8(out, cp);
          break;
        }
        default:
          --i_;
          return invalid();
      }
    }
  }

  bool literal(std::string_view word) {
    for (const char c : word) {
      if (at_end() || s_[i_] != c) return invalid();
      ++i_;
    }
    return true;
  }

  bool digits() {
    if (at_end() || s_[i_] < '0' || s_[i_] > '9') return invalid();
    while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
    return true;
  }

  bool number() {
    if (peek('-')) ++i_;
    if (peek('0')) {
      ++i_;
    } else if (!digits()) {
      return false;
    }
    if (peek('.')) {
      ++i_;
      if (!digits()) return false;
    }
    if (peek('e') || peek('E')) {
      ++i_;
      if (peek('+') || peek('-')) ++i_;
      if (!digits()) return false;
    }
    return true;
  }

  // Checks and passes over one value of any kind, nested at most kMaxDepth deep.
  bool skip_value(std::size_t& depth) {
    if (at_end()) return invalid();
    const char c = s_[i_];
    if (c == '"') {
      std::string ignored;
      return string(ignored);
    }
    if (c == 't') return literal("true");
    if (c == 'f') return literal("false");
    if (c == 'n') return literal("null");
    if (c == '-' || (c >= '0' && c <= '9')) return number();
    if (c != '{' && c != '[') return invalid();
    if (++depth > kMaxDepth) return fail("nested too deeply");
    const bool read = c == '{' ? members([&](std::string) { return skip_value(depth); }) : elements(depth);
    --depth;
    return read;
  }

  // The array opening at i_ (a '['), each element checked and passed over.
  bool elements(std::size_t& depth) {
    ++i_;
    space();
    if (peek(']')) {
      ++i_;
      return true;
    }
    while (true) {
      if (!skip_value(depth)) return false;
      space();
      if (peek(',')) {
        ++i_;
        space();
        continue;
      }
      if (peek(']')) {
        ++i_;
        return true;
      }
      return invalid();
    }
  }

  std::string_view s_;
  SheetsAnswer& out_;
  std::size_t i_ = 0;
};

}  // namespace

SheetsAnswer read_sheets_answer(std::string_view text) {
  SheetsAnswer answer;
  if (!is_valid_utf8(text)) {
    answer.problem = "not valid JSON (it is not UTF-8)";
    return answer;
  }
  Reader reader(text, answer);
  answer.valid = reader.document();
  if (!answer.valid) answer.sheets.clear();
  return answer;
}

}  // namespace quor
