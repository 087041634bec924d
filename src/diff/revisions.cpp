#include "diff/revisions.h"

#include <future>
#include <nlohmann/json.hpp>
#include <system_error>
#include <utility>
#include <vector>

#include "kicad_sch/companions.h"
#include "kicad_sch/render.h"
#include "sch_parse/project_files.h"
#include "util/process.h"

namespace quor {
namespace {

namespace fs = std::filesystem;

// The one-instance tree of a sheet shown on its own: its path is the one
// the hierarchy reader gives a root ("/" + its uuid).
Hierarchy single_sheet(const std::string& name, std::string text) {
  Hierarchy h;
  auto read = read_hierarchy(name, files_in_memory({{name, text}}), HierarchyOptions{.placeholders = true});
  SheetInstance root;
  if (read && !read->instances.empty()) root = read->instances.front();
  else root.path = "/";
  root.file = name;
  root.placeholder = false;
  root.problem.clear();
  h.instances = {std::move(root)};
  h.files = {{name, std::move(text)}};
  return h;
}

// The texts a hierarchy reader gives, or its error.
Result<RevisionFiles> read_with(const std::string& name, const ProjectFileReader& read, bool whole,
                                const HierarchyOptions& options) {
  RevisionFiles files;
  files.whole = whole;
  if (whole) {
    auto h = read_hierarchy(name, read, options);
    if (!h) return std::unexpected(h.error());
    files.hierarchy = std::move(*h);
    return files;
  }
  auto text = read(name);
  if (!text) return std::unexpected(Error("read " + name, text.error().message));
  files.hierarchy = single_sheet(name, std::move(*text));
  return files;
}

struct Git {
  fs::path top;

  Result<RunResult> run(std::vector<std::string> args, std::size_t max_output = 1 << 20) const {
    std::vector<std::string> argv{"git", "-C", top.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    RunOptions options;
    options.max_output = max_output;
    options.env = {{"GIT_OPTIONAL_LOCKS", "0"}, {"LC_ALL", "C"}};
    auto r = run_process(argv, options);
    if (!r) return std::unexpected(Error("run git", error_line(r.error())));
    return r;
  }
};

std::string first_line(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  const auto nl = text.find('\n');
  return nl == std::string::npos ? text : text.substr(0, nl);
}

// Parses the nets of a nets document (kicad_sch/sheet_nets.h) back into
// KiCad's nets with their members.
std::vector<Net> nets_of_document(const std::string& document) {
  std::vector<Net> out;
  const auto doc = nlohmann::json::parse(document, nullptr, false);
  if (!doc.is_object() || !doc.contains("nets")) return out;
  for (const auto& n : doc["nets"]) {
    Net net;
    net.name = n.value("name", "");
    for (const auto& p : n.value("pins", nlohmann::json::array()))
      net.nodes.push_back({p.value("ref", ""), p.value("pin", ""), "", ""});
    out.push_back(std::move(net));
  }
  return out;
}

Result<std::vector<Net>> netlist_of(const RevisionFiles& files, const ExportOptions& options) {
  const Hierarchy& h = files.hierarchy;
  const std::string& root = h.instances.front().file;
  Result<std::string> text;
  if (!files.whole) {
    ExportOptions named = options;
    named.sheet_name = root;
    text = export_sheet_netlist(h.files.at(root), named);
  } else {
    std::map<std::string, std::string> posted;
    for (const auto& [name, t] : h.files) posted[copied_path(h, name)] = t;
    for (const auto& [name, t] : files.companions) posted.emplace(copied_path(h, name), t);
    text = export_project_netlist(copied_path(h, root), posted, options);
  }
  if (!text) return std::unexpected(text.error());
  auto nets = parse_netlist(*text);
  if (!nets) return std::unexpected(Error("cannot read the netlist of quor-sheet-export", error_line(nets.error())));
  return nets;
}

Result<ComposedProject> drawing_of(RevisionFiles files, const ExportOptions& options) {
  if (files.whole) return render_project(std::move(files.hierarchy), files.companions, options, true);
  Hierarchy& h = files.hierarchy;
  ExportOptions named = options;
  named.sheet_name = h.instances.front().file;
  auto sheet = render_sheet(h.files.at(h.instances.front().file), named, true);
  if (!sheet) return std::unexpected(sheet.error());
  ComposedProject project;
  project.stems = {kicad_plot_stem(h, 0)};
  project.nets = std::move(sheet->nets);
  project.sheets.push_back(std::move(*sheet));
  project.hierarchy = std::move(h);
  return project;
}

Result<ExportedRevision> export_revision(RevisionFiles files, const ExportOptions& options, bool drawings) {
  ExportedRevision out;
  if (!drawings) {
    auto nets = netlist_of(files, options);
    if (!nets) return std::unexpected(nets.error());
    out.revision = make_revision(files.hierarchy, std::move(*nets));
    return out;
  }
  auto drawn = drawing_of(std::move(files), options);
  if (!drawn) return std::unexpected(drawn.error());
  if (drawn->nets.error) return std::unexpected(*drawn->nets.error);
  out.revision = make_revision(drawn->hierarchy, nets_of_document(drawn->nets.document));
  out.drawn = std::move(*drawn);
  return out;
}

Error on_side(const char* side, Error e) {
  e.message = std::string("the ") + side + " revision: " + e.message;
  return e;
}

}  // namespace

Result<fs::path> design_root(const fs::path& path) {
  std::error_code ec;
  if (!fs::is_directory(path, ec)) return path;
  std::vector<fs::path> projects, sheets;
  for (const auto& entry : fs::directory_iterator(path, ec)) {
    if (entry.path().extension() == ".kicad_pro") projects.push_back(entry.path());
    if (entry.path().extension() == ".kicad_sch") sheets.push_back(entry.path());
  }
  if (ec) return std::unexpected(Error("read " + path.string(), ec.message()));
  if (projects.size() == 1) {
    fs::path root = projects.front();
    root.replace_extension(".kicad_sch");
    return root;
  }
  if (projects.empty() && sheets.size() == 1) return sheets.front();
  return std::unexpected(Error("read " + path.string(),
                               "the folder holds " + std::to_string(projects.size()) + " .kicad_pro and " +
                                   std::to_string(sheets.size()) +
                                   " .kicad_sch files: name the root sheet itself"));
}

Result<RevisionFiles> read_revision(const fs::path& root, bool whole) {
  std::error_code ec;
  const auto status = fs::status(root, ec);
  if (!fs::exists(status))
    return std::unexpected(Error("read " + root.string(), "No such file or directory"));
  if (!fs::is_regular_file(status))
    return std::unexpected(Error("read " + root.string(), "not a regular file: give a .kicad_sch file or a design's folder"));
  auto files = files_of_root(root);
  if (!files) return std::unexpected(Error("read " + root.string(), files.error()));
  auto out = read_with(root.filename().string(), files->read, whole,
                       HierarchyOptions{.folder = files->folder});
  if (!out) return out;
  if (whole) out->companions = project_companions(root);
  return out;
}

Result<RevisionFiles> read_revision_at(const fs::path& root, const std::string& rev, bool whole) {
  std::error_code ec;
  const fs::path file = fs::weakly_canonical(fs::absolute(root, ec), ec);
  const Git here{file.parent_path()};
  auto top = here.run({"rev-parse", "--show-toplevel"});
  if (!top) return std::unexpected(top.error());
  if (top->exit_code != 0)
    return std::unexpected(Error("read " + root.string() + " at " + rev,
                                 file.parent_path().string() + " is not in a git repository (" +
                                     first_line(top->err) + ")"));
  const Git git{fs::canonical(first_line(top->out), ec)};
  auto commit = git.run({"rev-parse", "--verify", "--quiet", "--end-of-options", rev + "^{commit}"});
  if (!commit) return std::unexpected(commit.error());
  if (commit->exit_code != 0 || rev.empty())
    return std::unexpected(Error("read " + root.string() + " at " + rev,
                                 "'" + rev + "' names no commit of the repository at " + git.top.string()));
  const std::string id = first_line(commit->out);
  const fs::path folder = file.parent_path().lexically_relative(git.top);
  const std::string shown_rev = rev;
  const ProjectFileReader read = [git, folder, id, shown_rev](const std::string& rel)
      -> std::expected<std::string, ReadFailure> {
    const fs::path in_repo = (folder / rel).lexically_normal();
    const std::string path = in_repo.generic_string();
    if (path.empty() || path.starts_with("..") || in_repo.is_absolute())
      return std::unexpected(ReadFailure{"it lies outside the repository", true});
    auto blob = git.run({"cat-file", "blob", id + ":" + path}, kMaxProjectFileBytes);
    if (!blob) return std::unexpected(ReadFailure{error_line(blob.error())});
    if (blob->output_truncated) return std::unexpected(ReadFailure{"the file is larger than 64 MiB"});
    if (blob->exit_code != 0)
      return std::unexpected(ReadFailure{path + " does not exist at " + shown_rev + " (" + id.substr(0, 12) + ")"});
    return std::move(blob->out);
  };
  auto out = read_with(file.filename().string(), read, whole, HierarchyOptions{});
  if (!out) return out;
  if (whole) {
    const std::string project = file.stem().string() + ".kicad_pro";
    if (auto text = read(project)) out->companions[project] = std::move(*text);
  }
  return out;
}

Result<DiffOutcome> diff_revisions(RevisionFiles old_files, RevisionFiles new_files, const ExportOptions& options,
                                   bool drawings) {
  // The two exports run side by side on the service.
  auto pending = std::async(std::launch::async, [&] { return export_revision(std::move(old_files), options, drawings); });
  auto new_side = export_revision(std::move(new_files), options, drawings);
  auto old_side = pending.get();
  if (!old_side) return std::unexpected(on_side("old", std::move(old_side.error())));
  if (!new_side) return std::unexpected(on_side("new", std::move(new_side.error())));
  DiffOutcome out;
  out.changes = compare_revisions(old_side->revision, new_side->revision);
  out.old_side = std::move(*old_side);
  out.new_side = std::move(*new_side);
  return out;
}

}  // namespace quor
