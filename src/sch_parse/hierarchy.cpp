#include "sch_parse/hierarchy.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <initializer_list>
#include <optional>
#include <utility>

#include "sexpr/sexpr.h"

namespace quor {
namespace {

// The (n+1)-th quoted string of `block`, escapes resolved; empty when absent.
std::string text_of(std::string_view block, std::size_t n = 0) { return quoted_string(block, n).value_or(""); }

// Value of the first direct child property named `name`.
std::optional<std::string> property(std::string_view block, std::initializer_list<std::string_view> names) {
  for (const auto p : child_blocks(block, "property")) {
    const std::string key = text_of(p, 0);
    if (std::find(names.begin(), names.end(), key) != names.end()) return text_of(p, 1);
  }
  return std::nullopt;
}

// The page number written for the instance of `sheet` under `parent_path`:
// (instances (project "name" (path "PARENT_PATH" (page "N")))).
std::string page_of(std::string_view sheet, std::string_view parent_path) {
  for (const auto instances : child_blocks(sheet, "instances")) {
    for (const auto project : child_blocks(instances, "project")) {
      for (const auto path : child_blocks(project, "path")) {
        if (text_of(path, 0) != parent_path) continue;
        const auto pages = child_blocks(path, "page");
        if (!pages.empty()) return text_of(pages.front(), 0);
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

// The parts of a "/"-separated path, without empty and "." parts.
std::vector<std::string_view> parts_of(std::string_view path) {
  std::vector<std::string_view> out;
  std::size_t pos = 0;
  while (pos <= path.size()) {
    std::size_t end = path.find('/', pos);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view part = path.substr(pos, end - pos);
    if (!part.empty() && part != ".") out.push_back(part);
    pos = end + 1;
  }
  return out;
}

std::string joined(const std::vector<std::string_view>& parts, std::size_t from = 0) {
  std::string out;
  for (std::size_t i = from; i < parts.size(); ++i) {
    if (!out.empty()) out += '/';
    out += parts[i];
  }
  return out;
}

// Where a path written in a sheet box leads.
struct Resolved {
  std::string file;       // relative to the root's folder, normalised; empty when it leads nowhere allowed
  std::size_t climb = 0;  // how many folders above the root's folder the way there reaches
};

std::string in_quotes(std::string_view name) { return "\"" + std::string(name) + "\""; }

// The path from the root down to instance `index` by sheet names ("io/bank0").
std::string names_path(const Hierarchy& h, std::size_t index) {
  std::string out;
  for (std::size_t i = index; h.instances[i].parent != SheetInstance::npos; i = h.instances[i].parent) {
    out = h.instances[i].name + (out.empty() ? "" : "/") + out;
  }
  return out;
}

// Fails when two instances would get one drawing's name: kicad-cli would
// write one file over the other, and both would show the same drawing.
Result<void> check_drawing_names(const Hierarchy& h) {
  std::map<std::string, std::size_t> seen;
  for (std::size_t i = 0; i < h.instances.size(); ++i) {
    const auto [it, fresh] = seen.emplace(kicad_plot_stem(h, i), i);
    if (fresh) continue;
    const SheetInstance& a = h.instances[it->second];
    const SheetInstance& b = h.instances[i];
    std::string message;
    if (a.parent == SheetInstance::npos || b.parent == SheetInstance::npos) {
      // A top-level sheet of a project with several.
      const auto shown = [&](std::size_t k) {
        const SheetInstance& s = h.instances[k];
        return s.parent == SheetInstance::npos
                   ? "the top-level sheet " + s.file
                   : "sheet " + in_quotes(names_path(h, k)) + " in " + h.instances[s.parent].file;
      };
      message = shown(it->second) + " and " + shown(i);
    } else {
      const std::string& in_a = h.instances[a.parent].file;
      const std::string& in_b = h.instances[b.parent].file;
      const std::string first = in_quotes(names_path(h, it->second)), second = in_quotes(names_path(h, i));
      message = in_a == in_b ? "sheets " + first + " and " + second + " in " + in_a
                             : "sheet " + first + " in " + in_a + " and sheet " + second + " in " + in_b;
    }
    message += " would both be drawn as " + it->first + ".svg: rename one of them";
    if (a.parent == b.parent && a.parent != SheetInstance::npos)
      message += " (KiCad's own checker rejects duplicate sheet names under one parent)";
    return fail(message);
  }
  return {};
}

// The project file of the root file `root`: "design/top.kicad_pro" for
// "design/top.kicad_sch"; KiCad names both after the project.
std::string project_file(std::string_view root) {
  const std::size_t slash = root.rfind('/');
  const std::size_t dot = root.rfind('.');
  const std::size_t stem_end =
      dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash) ? root.size() : dot;
  return std::string(root.substr(0, stem_end)) + ".kicad_pro";
}

class Walker {
 public:
  Walker(const ProjectFileReader& read, const HierarchyOptions& options) : read_(read), options_(options) {
    for (const auto& part : options.folder.relative_path()) {
      if (!part.empty()) folder_.push_back(part.string());
    }
    base_.assign(folder_.begin(), folder_.end());
  }

  Result<Hierarchy> run(const std::string& root) {
    const std::string file = resolve("", root).file;
    if (file.empty() || file.starts_with("../"))
      return fail("the root file " + in_quotes(root) + " lies outside its folder");
    auto text = read_(file);
    if (!text) return std::unexpected(Error("read " + root, text.error().message));
    out_.files.emplace(file, std::move(*text));
    if (auto project = read_(project_file(file))) out_.project = read_project_settings(*project);

    const auto tops = top_level_sheets(file);
    if (tops.empty()) {
      const auto uuids = child_blocks(schematic(out_.files.at(file)), "uuid");
      if (auto done = add_top(file, "/" + (uuids.empty() ? std::string() : text_of(uuids.front(), 0)), "");
          !done)
        return std::unexpected(std::move(done.error()));
    }
    for (const auto& [top, top_file] : tops) {
      if (auto done = add_top(top_file, "/" + top->uuid, top->name); !done)
        return std::unexpected(std::move(done.error()));
    }
    if (auto names = check_drawing_names(out_); !names) return std::unexpected(std::move(names.error()));
    for (std::size_t i = base_.size() - climb_; i < base_.size(); ++i) {
      out_.root_folder += (out_.root_folder.empty() ? "" : "/") + std::string(base_[i]);
    }
    return std::move(out_);
  }

 private:
  // `written` (a path in a sheet box of `from`, relative to the folder of
  // `from`) made relative to the root's folder. The way is followed from the
  // root folder's absolute path when there is one, so it may climb above
  // that folder and come back ("../design/sub.kicad_sch" from design/ is
  // "sub.kicad_sch"); without one, climbing above it leads nowhere.
  Resolved resolve(std::string_view from, std::string_view written) const {
    if (written.empty() || written.front() == '/') return {};
    const std::size_t slash = from.rfind('/');
    std::string way(slash == std::string_view::npos ? std::string_view() : from.substr(0, slash + 1));
    way += written;
    std::vector<std::string_view> parts = base_;
    std::size_t lowest = parts.size();
    for (const auto part : parts_of(way)) {
      if (part != "..") {
        parts.push_back(part);
      } else if (parts.empty()) {
        return {};
      } else {
        parts.pop_back();
        lowest = std::min(lowest, parts.size());
      }
    }
    std::size_t common = 0;
    while (common < base_.size() && common < parts.size() && parts[common] == base_[common]) ++common;
    Resolved out;
    for (std::size_t i = common; i < base_.size(); ++i) out.file += "../";
    out.file += joined(parts, common);
    if (out.file.empty() || out.file.ends_with('/')) return {};
    out.climb = base_.size() - lowest;
    return out;
  }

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

  // The top-level sheets of the project, each with its file relative to the
  // root's folder, when it lists several whose files can be read and `root`
  // is one of them: `root`'s first, then the others in the project's order.
  // None otherwise, and none when the root's format is older than KiCad 10
  // (KiCad 9 reads no project's top-level sheets). So kicad-cli 10 does:
  // given the file named like the project it draws every top-level sheet
  // with its subtree, and leaves out those whose files it cannot read (one
  // left is a design with one root); given any other file, that file alone
  // is the root. Reads the files of the top-level sheets into out_.files.
  std::vector<std::pair<const ProjectSettings::TopLevelSheet*, std::string>> top_level_sheets(
      const std::string& root) {
    std::vector<std::pair<const ProjectSettings::TopLevelSheet*, std::string>> out;
    const auto& listed = out_.project.top_level_sheets;
    if (listed.size() < 2 || sheet_format_version(out_.files.at(root)) < kFormatKicad10) return out;
    const auto is_root = [&](const ProjectSettings::TopLevelSheet& top) {
      return resolve("", top.filename).file == root;
    };
    const auto first = std::find_if(listed.begin(), listed.end(), is_root);
    if (first == listed.end()) return out;
    out.emplace_back(&*first, root);
    for (const auto& top : listed) {
      if (&top == &*first) continue;
      const Resolved to = resolve("", top.filename);
      if (to.file.empty()) continue;
      if (!out_.files.contains(to.file)) {
        auto text = read_(to.file);
        if (!text) continue;
        out_.files.emplace(to.file, std::move(*text));
      }
      climb_ = std::max(climb_, to.climb);
      out.emplace_back(&top, to.file);
    }
    if (out.size() < 2) out.clear();
    return out;
  }

  // Adds a top-level sheet of `file` (read before) on `path`, then its subtree.
  Result<void> add_top(const std::string& file, std::string path, std::string name) {
    if (!out_.instances.empty() && out_.instances.size() >= options_.max_instances) {
      return fail("more than " + std::to_string(options_.max_instances) + " sheet instances");
    }
    SheetInstance top;
    top.file = file;
    top.path = std::move(path);
    top.name = std::move(name);
    // The page: (sheet_instances (path "/" (page "1"))).
    for (const auto list : child_blocks(schematic(out_.files.at(file)), "sheet_instances")) {
      for (const auto entry : child_blocks(list, "path")) {
        const auto pages = child_blocks(entry, "page");
        if (text_of(entry, 0) == "/" && !pages.empty()) top.page = text_of(pages.front(), 0);
      }
    }
    out_.instances.push_back(std::move(top));
    chain_.push_back(file);
    auto done = follow(out_.instances.size() - 1);
    chain_.pop_back();
    return done;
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
      child.path = parent_path + (parent_path.ends_with('/') ? "" : "/") + (uuids.empty() ? std::string() : text_of(uuids.front(), 0));
      child.page = page_of(sheet, parent_path);
      const auto [x, y] = pair_of(sheet, "at");
      const auto [w, h] = pair_of(sheet, "size");
      child.box = BBox{x, y, x + w, y + h};
      const std::string written = property(sheet, {"Sheetfile", "Sheet file"}).value_or("");
      const std::string where = "sheet " + in_quotes(child.name) + " in " + parent_file;

      std::optional<Error> problem;
      const Resolved to = resolve(parent_file, written);
      if (written.empty()) {
        problem = Error(where + " names no file");
      } else if (child.file = to.file; child.file.empty()) {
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
        } else if (text.error().outside) {
          problem = Error(where + ": " + written + " lies outside the root's folder");
        } else {
          problem = Error(where + ": cannot read " + child.file, text.error().message);
        }
      }

      // kicad-cli follows this path too, also where the file turns out
      // missing or is left out as lying outside: a copy of the design must
      // reach as high as it climbs, so that the path leads to nothing in the
      // copy (an empty page) instead of out of it.
      climb_ = std::max(climb_, to.climb);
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
  std::vector<std::string> folder_;     // the parts of options_.folder
  std::vector<std::string_view> base_;  // views of folder_ when there is one
  std::size_t climb_ = 0;               // the most any path climbs above the root's folder
  Hierarchy out_;
  std::vector<std::string> chain_;  // files from the root down to the sheet being read
  std::map<std::string, std::vector<std::string_view>> sheets_;
};

}  // namespace

Result<Hierarchy> read_hierarchy(const std::string& root, const ProjectFileReader& read,
                                 const HierarchyOptions& options) {
  return Walker(read, options).run(root);
}

Result<Hierarchy> read_hierarchy_file(const std::filesystem::path& root_file, const HierarchyOptions& options) {
  const std::string root = root_file.filename().string();
  auto disk = files_of_root(root_file);
  if (!disk) return std::unexpected(Error("read " + root, disk.error()));
  HierarchyOptions on_disk = options;
  on_disk.folder = disk->folder;
  return read_hierarchy(root, disk->read, on_disk);
}

std::string copied_path(const Hierarchy& hierarchy, const std::string& file) {
  if (hierarchy.root_folder.empty()) return file;
  std::vector<std::string_view> parts;
  const std::string way = hierarchy.root_folder + "/" + file;
  for (const auto part : parts_of(way)) {
    if (part != "..") {
      parts.push_back(part);
    } else if (!parts.empty()) {
      parts.pop_back();
    }
  }
  return joined(parts);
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
