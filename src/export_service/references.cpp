#include "export_service/references.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>

#include "export_service/project_body.h"

namespace quor {
namespace {

constexpr std::string_view kProjectVariable = "${KIPRJMOD}";

// KiCad's lexer takes these bytes (and no others) for blanks.
bool is_blank(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t' || c == '\0'; }

bool ends_token(const char* p, const char* limit) {
  return p == limit || is_blank(*p) || *p == '(' || *p == ')';
}

// A quoted string as KiCad's lexer reads it, from just after the opening
// quote: `p` ends after the closing quote, and the text with its escapes
// resolved goes to `text` when given. False when the string does not end
// within the line (KiCad refuses the file then).
bool quoted(const char*& p, const char* limit, std::string* text) {
  while (p < limit) {
    char c = *p++;
    if (c == '"') return true;
    if (c == '\\') {
      if (p >= limit) return false;
      const char e = *p++;
      switch (e) {
        case '"':
        case '\\':
          c = e;
          break;
        case 'a':
          c = '\x07';
          break;
        case 'b':
          c = '\x08';
          break;
        case 'f':
          c = '\x0c';
          break;
        case 'n':
          c = '\n';
          break;
        case 'r':
          c = '\r';
          break;
        case 't':
          c = '\t';
          break;
        case 'v':
          c = '\x0b';
          break;
        case 'x': {  // one or two hex digits; none gives "x"
          char digits[3] = {};
          int n = 0;
          while (n < 2 && p + n < limit && std::isxdigit(static_cast<unsigned char>(p[n])))
            digits[n] = p[n], ++n;
          c = n > 0 ? static_cast<char>(std::strtoul(digits, nullptr, 16)) : 'x';
          p += n;
          break;
        }
        default: {  // one to three octal digits; none keeps the backslash
          --p;
          char digits[4] = {};
          int n = 0;
          while (n < 3 && p + n < limit && p[n] >= '0' && p[n] <= '7') digits[n] = p[n], ++n;
          c = n > 0 ? static_cast<char>(std::strtoul(digits, nullptr, 8)) : '\\';
          p += n;
          break;
        }
      }
    }
    if (text) *text += c;
  }
  return false;
}

// One token that is not a parenthesis: a symbol or number as written, or a
// quoted string (`raw` from just after its opening quote).
struct Atom {
  std::string_view raw;
  bool is_string = false;
  std::string text() const {
    if (!is_string) return std::string(raw);
    std::string out;
    const char* p = raw.data();
    quoted(p, raw.data() + raw.size(), &out);
    return out;
  }
};

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

// The folders of `member` ("sub/a.kicad_sch" -> {"sub"}).
std::vector<std::string> folder_parts(std::string_view member) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (std::size_t slash = member.find('/'); slash != std::string_view::npos;
       slash = member.find('/', start)) {
    parts.emplace_back(member.substr(start, slash - start));
    start = slash + 1;
  }
  return parts;
}

// Whether `path`, followed from `depth` folders below the top, climbs above
// it; `separators` are the bytes that split it into parts.
bool climbs_out(std::string_view path, std::size_t depth, std::string_view separators) {
  long level = static_cast<long>(depth);
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find_first_of(separators, start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view part = path.substr(start, end - start);
    if (part == "..") {
      if (--level < 0) return true;
    } else if (!part.empty() && part != ".") {
      ++level;
    }
    start = end + 1;
  }
  return false;
}

std::string member_problem(std::string_view member, std::string_view what, std::string_view path,
                           std::string_view why) {
  return "file " + shown_quoted(member) + ": " + std::string(what) + " names " + shown_quoted(path) +
         ", which " + std::string(why);
}

}  // namespace

std::optional<std::string> outside_path_problem(std::string_view member, std::string_view path) {
  constexpr const char* kOutside = "lies outside the project";
  if (path.empty()) return std::nullopt;
  std::size_t depth = folder_parts(member).size();
  std::string_view rest = path;
  const bool from_top = rest.starts_with(kProjectVariable);
  if (from_top) {
    rest.remove_prefix(kProjectVariable.size());
    // "${KIPRJMOD}x" is a sibling of the folder, not a file in it.
    if (!rest.empty() && rest.front() != '/' && rest.front() != '\\') return kOutside;
    depth = 0;
  }
  if (rest.find('$') != std::string_view::npos) return "uses a variable other than ${KIPRJMOD}";
  if (!from_top) {
    if (rest.front() == '/' || rest.front() == '\\' || rest.front() == '~') return kOutside;
    if (rest.size() >= 2 && std::isalpha(static_cast<unsigned char>(rest[0])) && rest[1] == ':')
      return kOutside;
  }
  // KiCad turns backslashes into slashes; the path must stay inside read
  // either way.
  if (climbs_out(rest, depth, "/") || climbs_out(rest, depth, "/\\")) return kOutside;
  return std::nullopt;
}

std::vector<SheetBox> sheet_boxes(std::string_view text) {
  struct Frame {
    std::size_t items = 0;
    bool is_sheet = false;
    std::size_t sheet = 0;     // index in `out` when is_sheet
    bool of_sheet = false;     // a property of the sheet `sheet`
    bool names_sheet = false;  // a "Sheetname" property
  };
  std::vector<SheetBox> out;
  std::vector<bool> named;  // the sheet's name came from a "Sheetname" property
  std::vector<Frame> stack;

  // Only heads and the names and values of sheet properties are decoded.
  auto atom = [&](const Atom& token) {
    if (stack.empty()) return;
    Frame& top = stack.back();
    const std::size_t at = top.items++;
    if (at == 0) {
      const std::string head = token.is_string ? token.text() : std::string();
      const std::string_view word = token.is_string ? std::string_view(head) : token.raw;
      if (word == "sheet") {
        top.is_sheet = true;
        top.sheet = out.size();
        out.emplace_back();
        named.push_back(false);
      } else if (word == "property" && stack.size() >= 2 && stack[stack.size() - 2].is_sheet) {
        top.of_sheet = true;
        top.sheet = stack[stack.size() - 2].sheet;
      }
    } else if (at == 1 && top.of_sheet) {
      const std::string name = token.text();
      top.names_sheet = equals_ignoring_case(name, "Sheetname") || equals_ignoring_case(name, "Sheet name");
    } else if (at == 2 && top.of_sheet) {
      SheetBox& box = out[top.sheet];
      std::string value = token.text();
      if ((top.names_sheet && !named[top.sheet]) || (box.values.empty() && !named[top.sheet])) {
        box.name = value;
        named[top.sheet] = top.names_sheet;
      }
      box.values.push_back(std::move(value));
    }
  };

  bool after_string_quote = false;
  std::size_t line_start = 0;
  while (line_start < text.size()) {
    std::size_t line_end = text.find('\n', line_start);
    line_end = line_end == std::string_view::npos ? text.size() : line_end + 1;
    const char* start = text.data() + line_start;
    const char* limit = text.data() + line_end;
    line_start = line_end;
    const char* p = start;
    while (p < limit && is_blank(*p)) ++p;
    if (p < limit && *p == '#') continue;  // a comment line
    while (p < limit) {
      if (is_blank(*p)) {
        ++p;
        continue;
      }
      const char* cur = p;
      const bool quote_definition = after_string_quote;
      after_string_quote = false;
      if (*cur == '(') {
        stack.emplace_back();
        ++p;
      } else if (*cur == ')') {
        if (!stack.empty()) stack.pop_back();
        if (!stack.empty()) ++stack.back().items;
        ++p;
      } else if ((quote_definition && (*cur == '"' || *cur == '\'' || *cur == '$')) ||
                 (*cur == '-' && cur > start && !is_blank(cur[-1]))) {
        // A new string delimiter after "string_quote", or a dash right after
        // another token: a token of one byte.
        atom(Atom{std::string_view(cur, 1)});
        ++p;
      } else {
        if (std::strchr("+-.0123456789", *cur)) {
          const char* head = cur + 1;
          while (head < limit && std::strchr(".0123456789", *head) && *head) ++head;
          if (ends_token(head, limit)) {
            atom(Atom{std::string_view(cur, static_cast<std::size_t>(head - cur))});
            p = head;
            continue;
          }
        }
        if (*cur == '"') {
          ++p;
          if (!quoted(p, limit, nullptr)) return out;  // KiCad refuses the whole file
          atom(Atom{std::string_view(cur + 1, static_cast<std::size_t>(p - cur - 2)), true});
          continue;
        }
        const char* head = cur + 1;
        while (!ends_token(head, limit)) ++head;
        const std::string_view symbol(cur, static_cast<std::size_t>(head - cur));
        after_string_quote = symbol == "string_quote";
        atom(Atom{symbol});
        p = head;
      }
    }
  }
  return out;
}

std::string reference_problem(std::string_view member, std::string_view text) {
  if (member.ends_with(".kicad_sch")) {
    for (const SheetBox& box : sheet_boxes(text)) {
      for (const std::string& value : box.values) {
        if (auto why = outside_path_problem(member, value)) {
          return member_problem(member, "sheet " + shown_quoted(box.name), value, *why);
        }
      }
    }
  } else if (member.ends_with(".kicad_pro")) {
    // Parsed as leniently as KiCad reads it (comments allowed), so nothing
    // KiCad would take slips past unread.
    const auto project = nlohmann::json::parse(text, nullptr, false, true);
    if (project.is_discarded()) return "file " + shown_quoted(member) + ": not a project file (invalid JSON)";
    const auto schematic = project.find("schematic");
    if (project.is_object() && schematic != project.end() && schematic->is_object()) {
      const auto sheet = schematic->find("page_layout_descr_file");
      if (sheet != schematic->end() && sheet->is_string()) {
        const std::string& path = sheet->get_ref<const std::string&>();
        if (auto why = outside_path_problem(member, path)) {
          return member_problem(member, "the drawing sheet", path, *why);
        }
      }
    }
  }
  return {};
}

}  // namespace quor
