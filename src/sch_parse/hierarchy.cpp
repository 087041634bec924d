#include "sch_parse/hierarchy.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <initializer_list>
#include <optional>
#include <utility>

namespace quor {
namespace {

bool is_delimiter(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '('; }

// Value of the first direct child property named `name`.
std::optional<std::string> property(std::string_view block, std::initializer_list<std::string_view> names) {
  for (const auto p : child_blocks(block, "property")) {
    const std::string key = kicad_string(p, 0);
    if (std::find(names.begin(), names.end(), key) != names.end()) return kicad_string(p, 1);
  }
  return std::nullopt;
}

// The page number written for the instance of `sheet` under `parent_path`:
// (instances (project "name" (path "PARENT_PATH" (page "N")))).
std::string page_of(std::string_view sheet, std::string_view parent_path) {
  for (const auto instances : child_blocks(sheet, "instances")) {
    for (const auto project : child_blocks(instances, "project")) {
      for (const auto path : child_blocks(project, "path")) {
        if (kicad_string(path, 0) != parent_path) continue;
        const auto pages = child_blocks(path, "page");
        if (!pages.empty()) return kicad_string(pages.front(), 0);
      }
    }
  }
  return {};
}

// The first two numbers of the first direct child `tag` of `block`, e.g.
// (at 12.7 25.4 0); zeros where absent or not numbers.
std::pair<double, double> pair_of(std::string_view block, std::string_view tag) {
  const auto found = child_blocks(block, tag);
  if (found.empty()) return {0, 0};
  std::string_view rest = found.front().substr(1 + tag.size());
  double v[2] = {0, 0};
  for (double& out : v) {
    const std::size_t from = rest.find_first_not_of(" \t\r\n\f");
    if (from == std::string_view::npos) break;
    rest.remove_prefix(from);
    const std::size_t end = rest.find_first_of(" \t\r\n\f()");
    const std::string_view token = rest.substr(0, end);
    double parsed = 0;
    const auto [ptr, ec] = std::from_chars(token.data(), token.data() + token.size(), parsed);
    if (ec == std::errc() && ptr == token.data() + token.size() && std::isfinite(parsed)) out = parsed;
    rest.remove_prefix(token.size());
  }
  return {v[0], v[1]};
}

// `file` as written in a sheet box of `from` (relative to the folder of
// `from`), made relative to the root's folder; empty when it leaves it.
std::string resolve(std::string_view from, std::string_view file) {
  if (file.empty() || file.front() == '/') return {};
  std::vector<std::string_view> parts;
  const std::size_t slash = from.rfind('/');
  std::string joined(slash == std::string_view::npos ? std::string_view() : from.substr(0, slash + 1));
  joined += file;
  const std::string_view all(joined);
  std::size_t pos = 0;
  while (pos <= all.size()) {
    std::size_t end = all.find('/', pos);
    if (end == std::string_view::npos) end = all.size();
    const std::string_view part = all.substr(pos, end - pos);
    if (part == "..") {
      if (parts.empty()) return {};
      parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    pos = end + 1;
  }
  std::string out;
  for (const auto part : parts) {
    if (!out.empty()) out += '/';
    out += part;
  }
  return out;
}

std::string in_quotes(std::string_view name) { return "\"" + std::string(name) + "\""; }

class Walker {
 public:
  Walker(const ProjectFileReader& read, const HierarchyOptions& options) : read_(read), options_(options) {}

  Result<Hierarchy> run(const std::string& root) {
    const std::string file = resolve("", root);
    if (file.empty()) return fail("the root file " + in_quotes(root) + " lies outside its folder");
    auto text = read_(file);
    if (!text) return std::unexpected(Error("read " + root, text.error().message));
    out_.files.emplace(file, std::move(*text));

    SheetInstance top;
    top.file = file;
    const std::string_view body = schematic(out_.files.at(file));
    const auto uuids = child_blocks(body, "uuid");
    top.path = "/" + (uuids.empty() ? std::string() : kicad_string(uuids.front(), 0));
    // The root's page: (sheet_instances (path "/" (page "1"))).
    for (const auto list : child_blocks(body, "sheet_instances")) {
      for (const auto path : child_blocks(list, "path")) {
        const auto pages = child_blocks(path, "page");
        if (kicad_string(path, 0) == "/" && !pages.empty()) top.page = kicad_string(pages.front(), 0);
      }
    }
    out_.instances.push_back(std::move(top));
    chain_.push_back(file);
    if (auto done = follow(0); !done) return std::unexpected(std::move(done.error()));
    return std::move(out_);
  }

 private:
  // The file's text from its "(kicad_sch" head on, which child_blocks reads
  // up to the head's balancing parenthesis; the whole text when absent.
  static std::string_view schematic(std::string_view text) {
    const std::size_t head = text.find("(kicad_sch");
    return head == std::string_view::npos ? text : text.substr(head);
  }

  // The sheet boxes of a file read before, found once per file: a file
  // placed many times is walked once. Views into the texts of out_.files,
  // whose map nodes stay where they are.
  const std::vector<std::string_view>& sheets_of(const std::string& file) {
    auto it = sheets_.find(file);
    if (it == sheets_.end()) it = sheets_.emplace(file, child_blocks(schematic(out_.files.at(file)), "sheet")).first;
    return it->second;
  }

  // Adds the children of instance `index`, whose file is on top of chain_.
  Result<void> follow(std::size_t index) {
    // Copies: out_.instances grows below, which moves its elements.
    const std::string parent_path = out_.instances[index].path;
    const std::string parent_file = out_.instances[index].file;
    const std::size_t depth = out_.instances[index].depth + 1;
    for (const auto sheet : sheets_of(parent_file)) {
      if (out_.instances.size() >= options_.max_instances) {
        return fail("more than " + std::to_string(options_.max_instances) + " sheet instances");
      }
      SheetInstance child;
      child.parent = index;
      child.depth = depth;
      child.name = property(sheet, {"Sheetname", "Sheet name"}).value_or("");
      const auto uuids = child_blocks(sheet, "uuid");
      child.path = parent_path + (parent_path.ends_with('/') ? "" : "/") + (uuids.empty() ? std::string() : kicad_string(uuids.front(), 0));
      child.page = page_of(sheet, parent_path);
      const auto [x, y] = pair_of(sheet, "at");
      const auto [w, h] = pair_of(sheet, "size");
      child.box = BBox{x, y, x + w, y + h};
      const std::string written = property(sheet, {"Sheetfile", "Sheet file"}).value_or("");
      const std::string where = "sheet " + in_quotes(child.name) + " in " + parent_file;

      std::optional<Error> problem;
      if (written.empty()) {
        problem = Error(where + " names no file");
      } else if (child.file = resolve(parent_file, written); child.file.empty()) {
        child.file = written;
        problem = Error(where + ": " + written + " lies outside the root's folder");
      } else if (std::find(chain_.begin(), chain_.end(), child.file) != chain_.end()) {
        std::string loop;
        for (auto it = std::find(chain_.begin(), chain_.end(), child.file); it != chain_.end(); ++it) {
          loop += *it + " > ";
        }
        problem = Error(where + ": " + child.file + " contains itself (" + loop + child.file + ")");
      } else if (!out_.files.contains(child.file)) {
        auto text = read_(child.file);
        if (text) {
          out_.files.emplace(child.file, std::move(*text));
        } else {
          problem = Error(where + ": cannot read " + child.file, text.error().message);
        }
      }

      if (problem) {
        if (!options_.placeholders) return std::unexpected(std::move(*problem));
        child.placeholder = true;
        child.problem = problem->message;
        for (const auto& cause : problem->causes) child.problem += ": " + cause;
        out_.warnings.push_back(child.problem);
        out_.instances.push_back(std::move(child));
        continue;
      }
      out_.instances.push_back(std::move(child));
      chain_.push_back(out_.instances.back().file);
      auto done = follow(out_.instances.size() - 1);
      chain_.pop_back();
      if (!done) return done;
    }
    return {};
  }

  const ProjectFileReader& read_;
  const HierarchyOptions& options_;
  Hierarchy out_;
  std::vector<std::string> chain_;  // files from the root down to the sheet being read
  std::map<std::string, std::vector<std::string_view>> sheets_;
};

}  // namespace

std::vector<std::string_view> child_blocks(std::string_view block, std::string_view tag) {
  // One pass with a depth counter that skips quoted strings: children open
  // at depth 1, and the walk ends where the block's own parenthesis closes.
  // A child that the text ends inside runs to the end of the text.
  std::vector<std::string_view> out;
  long depth = 0;
  std::size_t start = std::string_view::npos;
  for (std::size_t i = 0; i < block.size(); ++i) {
    const char c = block[i];
    if (c == '"') {
      for (++i; i < block.size() && block[i] != '"'; ++i) {
        if (block[i] == '\\') ++i;
      }
    } else if (c == '(') {
      if (depth == 1) {
        const std::size_t e = i + 1 + tag.size();
        if (e < block.size() && block.compare(i + 1, tag.size(), tag) == 0 && is_delimiter(block[e])) start = i;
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

std::string kicad_string(std::string_view block, std::size_t n) {
  std::size_t i = 0;
  for (std::size_t k = 0;; ++k) {
    i = block.find('"', i);
    if (i == std::string_view::npos) return {};
    std::string text;
    for (++i; i < block.size() && block[i] != '"'; ++i) {
      char c = block[i];
      if (c == '\\' && i + 1 < block.size()) {
        c = block[++i];
        if (c == 'n') c = '\n';
        else if (c == 'r') c = '\r';
        else if (c == 't') c = '\t';
      }
      text += c;
    }
    if (i >= block.size()) return {};  // unterminated
    if (k == n) return text;
    ++i;
  }
}

ProjectFileReader files_in_folder(std::filesystem::path folder, std::uint64_t max_bytes) {
  return [folder = std::move(folder), max_bytes](const std::string& path) -> Result<std::string> {
    const std::string full = (folder / path).string();
    // Non-blocking, so that opening a named pipe does not wait for a writer.
    const int fd = ::open(full.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return fail(strerror(errno));
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
      const int err = errno;
      ::close(fd);
      return fail(strerror(err));
    }
    if (!S_ISREG(st.st_mode)) {
      ::close(fd);
      return fail(S_ISDIR(st.st_mode) ? strerror(EISDIR) : "not a regular file");
    }
    if (static_cast<std::uint64_t>(st.st_size) > max_bytes) {
      ::close(fd);
      return fail("the file is " + std::to_string(st.st_size) + " bytes, more than the limit of " +
                  std::to_string(max_bytes) + " bytes");
    }
    std::string text;
    char buffer[1 << 16];
    while (true) {
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n == 0) break;
      if (n < 0) {
        if (errno == EINTR) continue;
        const int err = errno;
        ::close(fd);
        return fail(strerror(err));
      }
      text.append(buffer, static_cast<std::size_t>(n));
      if (text.size() > max_bytes) {  // grew while being read
        ::close(fd);
        return fail("the file grew past the limit of " + std::to_string(max_bytes) + " bytes");
      }
    }
    ::close(fd);
    return text;
  };
}

ProjectFileReader files_in_memory(std::map<std::string, std::string> files) {
  return [files = std::move(files)](const std::string& path) -> Result<std::string> {
    const auto it = files.find(path);
    if (it == files.end()) return fail("no such file in the project");
    return it->second;
  };
}

Result<Hierarchy> read_hierarchy(const std::string& root, const ProjectFileReader& read,
                                 const HierarchyOptions& options) {
  return Walker(read, options).run(root);
}

Result<Hierarchy> read_hierarchy_file(const std::filesystem::path& root_file, const HierarchyOptions& options) {
  return read_hierarchy(root_file.filename().string(), files_in_folder(root_file.parent_path()), options);
}

std::string kicad_plot_stem(const Hierarchy& hierarchy, std::size_t index) {
  std::vector<std::size_t> chain;
  for (std::size_t i = index; i != SheetInstance::npos; i = hierarchy.instances[i].parent) chain.push_back(i);
  const std::string& root = hierarchy.instances[chain.back()].file;
  const std::string base = root.substr(root.rfind('/') + 1);
  std::string out = base.substr(0, base.rfind('.'));
  for (auto it = chain.rbegin() + 1; it != chain.rend(); ++it) {
    std::string name = hierarchy.instances[*it].name;
    std::replace(name.begin(), name.end(), '/', '_');
    std::replace(name.begin(), name.end(), '\\', '_');
    out += "-" + name;
  }
  return out;
}

}  // namespace quor
