#include "main/cli.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iostream>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <thread>
#include <variant>
#include <vector>

#include "diff/review_page.h"
#include "diff/revisions.h"
#include "enrich/enrich.h"
#include "kicad_sch/companions.h"
#include "kicad_sch/meta.h"
#include "kicad_sch/project.h"
#include "kicad_sch/render.h"
#include "main/bom_report.h"
#include "main/sheet_check.h"
#include "page/page.h"
#include "sch_parse/bom.h"
#include "util/access.h"
#include "server/server.h"
#include "util/atomic_file.h"
#include "util/error.h"
#include "util/io.h"
#include "util/json_writer.h"
#include "util/text.h"

namespace quor {
namespace {

constexpr std::string_view kPrefix = "[quor-schematic-viewer] ";

// The parsed command line: exactly one subcommand's fields are meaningful.
struct Cli {
  std::string file;
  std::string out;
  bool meta = false;
  bool nets = false;
  bool hierarchy = false;
  bool placeholders = false;
  bool out_given = false;
  bool file_given = false;
  std::string port = "8785";
  std::string bind = "0.0.0.0";
  std::vector<std::string> allow_hosts;
  std::string mpn;
  std::string lcsc;
  // bom
  std::string group_by = "Value,Footprint";
  std::string boards = "1";
  bool prices = false;
  std::string csv;
  std::string json;
  // diff
  std::string old_path, old_rev, new_path, json_out, markdown_out;
  bool exit_code = false;
};

// The settings of the environment, read once when the program starts and
// handed to the subcommands (the modules below read no environment).
struct Settings {
  ExportOptions exporting;               // KICAD_SERVICE_API
  std::string catalogue_api;             // JLCPCB_API
  std::string container_host;            // QUOR_CONTAINER_HOST, empty when unset
  std::vector<std::string> allow_hosts;  // QUOR_ALLOW_HOSTS, comma-separated
};

// Host names of a comma-separated list, spaces around each trimmed.
std::vector<std::string> host_list(std::string_view list) {
  std::vector<std::string> hosts;
  while (!list.empty()) {
    const auto comma = list.find(',');
    std::string_view item = list.substr(0, comma);
    while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
    while (!item.empty() && item.back() == ' ') item.remove_suffix(1);
    if (!item.empty()) hosts.emplace_back(item);
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return hosts;
}

Settings read_settings() {
  Settings settings;
  settings.exporting = export_service_options(std::getenv("KICAD_SERVICE_API"));
  settings.catalogue_api = catalogue_api_base(std::getenv("JLCPCB_API"));
  if (const char* host = std::getenv("QUOR_CONTAINER_HOST")) settings.container_host = host;
  if (const char* hosts = std::getenv("QUOR_ALLOW_HOSTS")) settings.allow_hosts = host_list(hosts);
  return settings;
}

Error terminal_error(std::string_view stream, const std::string& reason) {
  return Error(ErrorKind::kTerminal, "failed printing to " + std::string(stream) + ": " + reason);
}

// A terminal line could not be written: the process must end with 101.
// Thrown from deep inside a subcommand, so nothing more is done or printed.
struct TerminalFailure {
  Error error;
};

// Says which line could not be written (on standard error, if it still
// takes it) and gives the status of a terminal failure.
int terminal_exit(const Error& error) {
  write_all(2, error.message + "\n");
  return kExitTerminal;
}

void print_line(int fd, const std::string& line) {
  if (auto err = write_all(fd, line + "\n"))
    throw TerminalFailure{terminal_error(fd == 1 ? "stdout" : "stderr", *err)};
}

void progress(const std::string& text) { print_line(2, std::string(kPrefix) + text); }

// Says what became of the nets that were asked for: why there are none, or
// which parts of the drawing could not be given one net (the first few).
void report_nets(const NetsOutcome& nets, std::string_view without) {
  if (!nets.asked) return;
  if (nets.error) progress("warning: " + std::string(without) + ": " + error_line(*nets.error));
  constexpr std::size_t kShown = 5;
  for (std::size_t i = 0; i < nets.problems.size() && i < kShown; ++i) progress("warning: nets: " + nets.problems[i]);
  if (nets.problems.size() > kShown) {
    progress("warning: nets: and " + std::to_string(nets.problems.size() - kShown) + " more such places");
  }
}

// Paths are shown as typed, with invalid UTF-8 bytes as U+FFFD.
std::string shown(std::string_view path) { return utf8_lossy(path); }

// Sheets are read whole; the export service refuses more than 16 MiB anyway,
// and a bound keeps a device such as /dev/zero from filling the memory.
constexpr std::uint64_t kMaxSheetBytes = 64 * 1024 * 1024;

// The text of an input sheet and the identity of the file it came from.
struct InputSheet {
  std::string text;
  dev_t device = 0;
  ino_t inode = 0;
};

std::string kind_of(mode_t mode) {
  if (S_ISFIFO(mode)) return "a named pipe";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  return "not a regular file";
}

std::string mebibytes(std::uint64_t bytes) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f MiB", static_cast<double>(bytes) / (1024.0 * 1024.0));
  return buf;
}

Result<InputSheet> read_sheet(const std::string& path) {
  auto failed = [&](std::string reason) {
    return std::unexpected(Error("read " + shown(path), std::move(reason)));
  };
  auto file = read_bounded(path, kMaxSheetBytes);
  if (!file) {
    const BoundedReadError& e = file.error();
    if (e.kind == BoundedReadError::Kind::kNotRegular)
      return failed("it is " + kind_of(e.mode) + ", not a regular file: give the path of a .kicad_sch file");
    if (e.kind == BoundedReadError::Kind::kTooBig)
      return failed("the file is " + mebibytes(e.size) + " (" + std::to_string(e.size) +
                    " bytes), more than the limit of 64 MiB (" + std::to_string(kMaxSheetBytes) + " bytes)");
    return failed(std::strerror(e.error));
  }
  if (!is_valid_utf8(file->text)) return failed("stream did not contain valid UTF-8");
  return InputSheet{std::move(file->text), file->device, file->inode};
}

// A file as the file system knows it, whatever name or link leads to it.
using FileId = std::pair<dev_t, ino_t>;

// The identity of the file `path` leads to (through links), if there is one.
std::optional<FileId> file_id(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return FileId{st.st_dev, st.st_ino};
}

// The drawing sheet that the project file `project` (JSON) names in
// schematic.page_layout_descr_file, as a path: a relative name and
// ${KIPRJMOD}/... lie in the root's folder `folder`, an absolute one where it
// says; a name with another variable, or none, gives nothing.
std::optional<std::filesystem::path> named_drawing_sheet(const std::filesystem::path& folder,
                                                         const std::string& project) {
  std::string name;
  try {
    const auto doc = nlohmann::json::parse(project);
    const auto& layout = doc.at("schematic").at("page_layout_descr_file");
    if (layout.is_string()) name = layout.get<std::string>();
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
  constexpr std::string_view kProjectFolder = "${KIPRJMOD}/";
  if (name.starts_with(kProjectFolder)) name.erase(0, kProjectFolder.size());
  if (name.empty() || name.find('$') != std::string::npos) return std::nullopt;
  const std::filesystem::path path(name);
  return path.is_absolute() ? path : folder / path;
}

// The identities of the files of the design whose root sheet is `root` on
// disk: the sheets `sheets` (keyed by their paths relative to the root's
// folder), the project file beside the root and the drawing sheet it names.
// Files that do not exist are left out.
std::set<FileId> design_file_ids(const std::filesystem::path& root,
                                 const std::map<std::string, std::string>& sheets) {
  std::set<FileId> ids;
  const std::filesystem::path folder = root.parent_path();
  const auto add = [&ids](const std::filesystem::path& path) {
    if (auto id = file_id(path.string())) ids.insert(*id);
  };
  add(root);
  for (const auto& [rel, text] : sheets) add(folder / rel);
  std::filesystem::path project = root;
  project.replace_extension(".kicad_pro");
  add(project);
  if (auto text = read_bounded(project.string(), kMaxSheetBytes)) {
    if (auto layout = named_drawing_sheet(folder, text->text)) add(*layout);
  }
  return ids;
}

// Refuses an output path that is one of the files `ids` of the design whose
// root sheet is `design`.
Result<void> check_not_design_file(const std::string& out, const std::set<FileId>& ids,
                                   const std::string& design) {
  if (auto id = file_id(out); id && ids.contains(*id)) {
    return std::unexpected(Error("write " + shown(out), shown(out) + " is a file of the design " +
                                                            shown(design) +
                                                            "; writing it would destroy it: choose another "
                                                            "output path"));
  }
  return {};
}

// How the outputs of one run are told apart: an existing file by its
// identity (so one file by two spellings, a hard link or a symbolic link is
// one output), a file not there yet by its absolute path with the links of
// its folders followed and "." and ".." taken out.
std::variant<FileId, std::string> output_key(const std::string& path) {
  if (auto id = file_id(path)) return *id;
  std::error_code ec;
  const std::filesystem::path absolute = std::filesystem::absolute(path, ec);
  if (ec) return path;
  const std::filesystem::path normal = std::filesystem::weakly_canonical(absolute, ec);
  return ec ? absolute.lexically_normal().string() : normal.string();
}

// An output of the command line: its option and its path (empty when the
// option was not given).
struct NamedOutput {
  std::string_view option;
  const std::string& path;
};

// Refuses two outputs of one run that are one file, before anything is
// written: only the one written last would be kept.
Result<void> check_distinct_outputs(std::initializer_list<NamedOutput> outputs) {
  std::vector<std::pair<std::variant<FileId, std::string>, const NamedOutput*>> seen;
  for (const NamedOutput& out : outputs) {
    if (out.path.empty()) continue;
    auto key = output_key(out.path);
    for (const auto& [other_key, other] : seen) {
      if (other_key != key) continue;
      return std::unexpected(
          Error("write " + shown(out.path),
                std::string(out.option) + " " + shown(out.path) + " is the same file as " +
                    std::string(other->option) + " " + shown(other->path) +
                    "; only the one written last would be kept: choose another output path"));
    }
    seen.emplace_back(std::move(key), &out);
  }
  return {};
}

// Checks an output path before the sheet is rendered: it must not be the
// input sheet itself (by device and inode, so also through links), and its
// folder must take new files.
Result<void> check_output(const std::string& out, const InputSheet& in, const std::string& file) {
  struct stat st;
  if (::stat(out.c_str(), &st) == 0 && st.st_dev == in.device && st.st_ino == in.inode) {
    return std::unexpected(Error("write " + shown(out), shown(out) + " is the input file " + shown(file) +
                                                            "; writing it would destroy the sheet: choose "
                                                            "another output path"));
  }
  return check_writable(out);
}

// ---- whole hierarchical designs ----

// A whole project takes one export of every sheet: minutes, not seconds, on
// a large design under load.
constexpr std::chrono::minutes kProjectDeadline{10};

// The design whose root is `cli.file`: its sheet tree and files, read and
// followed; each placeholder is reported on the terminal.
struct InputProject {
  Hierarchy hierarchy;
  std::map<std::string, std::string> companions;
  std::set<FileId> inputs;  // every file of the design, by identity
};

Result<InputProject> read_project(const Cli& cli) {
  auto root = read_sheet(cli.file);
  if (!root) return std::unexpected(root.error());
  InputProject project;
  project.inputs.insert({root->device, root->inode});
  const std::filesystem::path root_path(cli.file);
  auto h = read_hierarchy_file(root_path, HierarchyOptions{.placeholders = cli.placeholders});
  if (!h) return std::unexpected(h.error());
  for (const std::string& warning : h->warnings) progress("warning: " + shown(warning) + "; its page stays empty");
  project.companions = project_companions(root_path);
  project.inputs.merge(design_file_ids(root_path, h->files));
  project.hierarchy = std::move(*h);
  return project;
}

std::string counted(std::size_t n, const std::string& one, const std::string& many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

std::string reading_line(const Hierarchy& h) {
  return "read " + counted(h.instances.size(), "sheet instance", "sheet instances") + " from " +
         counted(h.files.size(), "file", "files") + "; exporting them with quor-sheet-export";
}

// Refuses an output path that is one of the design's own files.
Result<void> check_not_input(const std::string& out, const InputProject& project, const std::string& file) {
  return check_not_design_file(out, project.inputs, file);
}

std::size_t component_count(const ComposedProject& project) {
  std::size_t n = 0;
  for (const auto& sheet : project.sheets) n += sheet.meta.comp_count;
  return n;
}

Result<ComposedProject> export_project(InputProject project, const Settings& settings) {
  progress(reading_line(project.hierarchy));
  ExportOptions exporting = settings.exporting;
  exporting.deadline = kProjectDeadline;
  auto composed = render_project(std::move(project.hierarchy), project.companions, exporting, true);
  if (!composed) return composed;
  progress("composed " + std::to_string(composed->sheets.size()) + " sheets (" +
           std::to_string(component_count(*composed)) + " components)");
  return composed;
}

// The sheet tree of a rendered design, for hosts that show the files:
// every instance with its place in the tree and the names of its files.
std::string hierarchy_index(const ComposedProject& project) {
  std::string out = "{\n  \"sheets\": [";
  const auto& instances = project.hierarchy.instances;
  for (std::size_t i = 0; i < instances.size(); ++i) {
    const SheetInstance& inst = instances[i];
    out += i ? ",\n    {" : "\n    {";
    const auto field = [&out](std::string_view key, std::string_view value, bool first = false) {
      if (!first) out += ", ";
      append_json_string(out, key);
      out += ": ";
      append_json_string(out, value);
    };
    field("path", inst.path, true);
    field("name", inst.name);
    field("page", inst.page);
    field("file", inst.file);
    out += ", \"parent\": " + (inst.parent == SheetInstance::npos ? std::string("null") : std::to_string(inst.parent));
    field("svg", project.stems[i] + ".svg");
    field("meta", project.stems[i] + ".meta.json");
    if (inst.placeholder) field("problem", inst.problem);
    out += "}";
  }
  out += "\n  ]\n}\n";
  return out;
}

// Whether `name` is a plain file name of the kinds render --hierarchy
// writes per instance.
bool is_drawing_file_name(std::string_view name) {
  return name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos &&
         (name.ends_with(".svg") || name.ends_with(".meta.json")) && name != ".svg" && name != ".meta.json";
}

// The per-instance files that the hierarchy.json in the folder `dir` lists
// (only names is_drawing_file_name takes); none when there is no such
// regular file or it is not an index.
std::set<std::string> listed_drawing_files(int dir) {
  std::set<std::string> out;
  const int fd = ::openat(dir, "hierarchy.json", O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY);
  if (fd < 0) return out;
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  const auto file = read_bounded(fd, kMaxSheetBytes);
  if (!file) return out;
  const std::string& text = file->text;
  try {
    const auto index = nlohmann::json::parse(text);
    for (const auto& sheet : index.at("sheets")) {
      for (const char* key : {"svg", "meta"}) {
        const auto it = sheet.find(key);
        if (it != sheet.end() && it->is_string() && is_drawing_file_name(it->get_ref<const std::string&>()))
          out.insert(it->get<std::string>());
      }
    }
  } catch (const nlohmann::json::exception&) {
    out.clear();
  }
  return out;
}

// Removes from the folder `dir` the files of `stale`: regular files only
// (a link is never followed nor removed) and none of the design's own files.
// Returns how many were removed; a file that cannot be removed is reported.
std::size_t remove_stale_files(int dir, const std::string& folder, const std::set<std::string>& stale,
                               const std::set<FileId>& inputs) {
  std::size_t removed = 0;
  for (const std::string& name : stale) {
    struct stat st;
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) ||
        inputs.contains({st.st_dev, st.st_ino}))
      continue;
    if (::unlinkat(dir, name.c_str(), 0) == 0) {
      ++removed;
    } else {
      progress("warning: cannot remove " + shown(folder + "/" + name) +
               ", which no sheet of the design has any "
               "more: " +
               std::strerror(errno));
    }
  }
  return removed;
}

Result<void> run_render_hierarchy(const Cli& cli, const Settings& settings) {
  auto project = read_project(cli);
  if (!project) return std::unexpected(project.error());
  // The folder is made when missing (its parent must exist).
  const std::string& folder = cli.out;
  if (::mkdir(folder.c_str(), 0777) != 0 && errno != EEXIST)
    return std::unexpected(Error("write " + shown(folder), std::string("cannot make the folder: ") + std::strerror(errno)));
  struct stat st;
  if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return std::unexpected(Error("write " + shown(folder), "with --hierarchy, OUT is a folder; " + shown(folder) +
                                                             " is not one"));
  const auto in_folder = [&](const std::string& name) { return folder + (folder.ends_with('/') ? "" : "/") + name; };
  if (auto ok = check_writable(in_folder("hierarchy.json")); !ok) return ok;
  const std::string index_path = in_folder("hierarchy.json");
  const std::string nets_path = in_folder("nets.json");
  // The output names are known before the export: check them first.
  std::vector<std::string> paths{index_path, nets_path};
  for (std::size_t i = 0; i < project->hierarchy.instances.size(); ++i) {
    const std::string stem = kicad_plot_stem(project->hierarchy, i);
    paths.push_back(in_folder(stem + ".svg"));
    paths.push_back(in_folder(stem + ".meta.json"));
  }
  for (const auto& p : paths) {
    if (auto ok = check_not_input(p, *project, cli.file); !ok) return ok;
  }
  // The files of the previous run, read before its index is replaced: those
  // of sheets that are gone (renamed, say) are removed once the new files
  // are in place.
  const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  struct DirCloser {
    int fd;
    ~DirCloser() {
      if (fd >= 0) ::close(fd);
    }
  } dir_closer{dir};
  std::set<std::string> stale = dir < 0 ? std::set<std::string>() : listed_drawing_files(dir);
  const auto inputs = project->inputs;
  auto composed = export_project(std::move(*project), settings);
  if (!composed) return std::unexpected(composed.error());
  std::vector<std::string> metas;
  metas.reserve(composed->sheets.size());
  for (const auto& sheet : composed->sheets) metas.push_back(meta_to_json_pretty(sheet.meta));
  const std::string index = hierarchy_index(*composed);
  std::vector<FileWrite> files{{index_path, index}};
  report_nets(composed->nets, "nets.json is not written");
  if (!composed->nets.document.empty()) {
    composed->nets.document.push_back('\n');
    files.push_back({nets_path, composed->nets.document});
  }
  for (std::size_t i = 0; i < composed->sheets.size(); ++i) {
    files.push_back({in_folder(composed->stems[i] + ".svg"), composed->sheets[i].svg});
    files.push_back({in_folder(composed->stems[i] + ".meta.json"), metas[i]});
  }
  if (auto w = write_files_atomically(files); !w) return w;
  for (const auto& stem : composed->stems) {
    stale.erase(stem + ".svg");
    stale.erase(stem + ".meta.json");
  }
  // A nets.json of an earlier run describes another revision of the design.
  if (composed->nets.document.empty() && dir >= 0 && remove_stale_files(dir, folder, {"nets.json"}, inputs) > 0)
    progress("removed the nets.json of an earlier run");
  if (const std::size_t removed = remove_stale_files(dir, folder, stale, inputs))
    progress("removed " + counted(removed, "file", "files") +
             " of sheets the design no longer has (listed in the "
             "previous hierarchy.json)");
  progress(shown(cli.file) + " \u2192 " + shown(folder) + " (" + std::to_string(composed->sheets.size()) +
           " sheets, " + std::to_string(component_count(*composed)) + " components)");
  return {};
}

Result<void> run_embed_hierarchy(const Cli& cli, const Settings& settings) {
  auto project = read_project(cli);
  if (!project) return std::unexpected(project.error());
  const std::string path = cli.out_given ? cli.out : replace_extension(cli.file, "schview.html");
  if (auto ok = check_not_input(path, *project, cli.file); !ok) return ok;
  if (auto ok = check_writable(path); !ok) return ok;
  auto composed = export_project(std::move(*project), settings);
  if (!composed) return std::unexpected(composed.error());
  report_nets(composed->nets, "the page shows no nets");
  const std::string page = build_project_page(*composed, sheet_name(cli.file));
  if (auto w = write_file_atomically(path, page); !w) return w;
  progress("embed \u2192 " + shown(path) + " (" + std::to_string(composed->sheets.size()) + " sheets, " +
           std::to_string(component_count(*composed)) + " components, " + mebibytes(page.size()) + ")");
  return {};
}

Result<void> run_render(const Cli& cli, const Settings& settings) {
  if (cli.hierarchy) return run_render_hierarchy(cli, settings);
  auto in = read_sheet(cli.file);
  if (!in) return std::unexpected(in.error());
  const std::string meta_path = replace_extension(cli.out, "meta.json");
  const std::string nets_path = replace_extension(cli.out, "nets.json");
  if (auto ok = check_output(cli.out, *in, cli.file); !ok) return ok;
  if (cli.meta) {
    if (auto ok = check_output(meta_path, *in, cli.file); !ok) return ok;
  }
  if (cli.nets) {
    if (auto ok = check_output(nets_path, *in, cli.file); !ok) return ok;
  }
  ExportOptions exporting = settings.exporting;
  exporting.sheet_name = cli.file;
  auto sheet = render_sheet(in->text, exporting, cli.nets);
  if (!sheet) return std::unexpected(sheet.error());
  if (sheet->nets.error) return std::unexpected(Error("write " + shown(nets_path), error_line(*sheet->nets.error)));
  report_nets(sheet->nets, "");
  std::string meta;
  std::vector<FileWrite> files{{cli.out, sheet->svg}};
  if (cli.meta) {
    meta = meta_to_json_pretty(sheet->meta);
    files.push_back({meta_path, meta});
  }
  if (cli.nets) {
    sheet->nets.document.push_back('\n');
    files.push_back({nets_path, sheet->nets.document});
  }
  if (auto w = write_files_atomically(files); !w) return w;
  progress(shown(cli.file) + " \u2192 " + shown(cli.out) + " (" + std::to_string(sheet->meta.comp_count) +
           " components)");
  return {};
}

Result<void> run_embed(const Cli& cli, const Settings& settings) {
  if (cli.hierarchy) return run_embed_hierarchy(cli, settings);
  auto in = read_sheet(cli.file);
  if (!in) return std::unexpected(in.error());
  const std::string path = cli.out_given ? cli.out : replace_extension(cli.file, "schview.html");
  if (auto ok = check_output(path, *in, cli.file); !ok) return ok;
  ExportOptions exporting = settings.exporting;
  exporting.sheet_name = cli.file;
  auto sheet = render_sheet(in->text, exporting, true);
  if (!sheet) return std::unexpected(sheet.error());
  report_nets(sheet->nets, "the page shows no nets");
  const std::string page = build_page(*sheet, sheet_name(cli.file));
  if (auto w = write_file_atomically(path, page); !w) return w;
  progress("embed \u2192 " + shown(path) + " (" + std::to_string(sheet->meta.comp_count) + " components)");
  return {};
}

// Set by diff --exit-code when the revisions differ: the program then ends
// with status 1, as `git diff --exit-code` does.
bool diff_found_changes = false;

// The files on disk of the design of a revision whose root sheet is `root`:
// those it was read from and, when only its root sheet is compared, the
// other sheets of its design too, which an output must not replace either.
std::set<FileId> revision_file_ids(const std::filesystem::path& root, const RevisionFiles& files) {
  std::map<std::string, std::string> sheets = files.hierarchy.files;
  if (!files.whole) {
    if (auto h = read_hierarchy_file(root, HierarchyOptions{.placeholders = true})) sheets.merge(h->files);
  }
  return design_file_ids(root, sheets);
}

Result<void> run_diff(const Cli& cli, const Settings& settings) {
  if (auto ok = check_distinct_outputs(
          {{"--out", cli.out}, {"--json", cli.json_out}, {"--markdown", cli.markdown_out}});
      !ok)
    return ok;
  auto new_root = design_root(cli.new_path);
  if (!new_root) return std::unexpected(new_root.error());
  // A folder names a design: every sheet of it is compared.
  const bool whole = cli.hierarchy || std::filesystem::is_directory(cli.new_path);
  // The designs on disk with their files; the old revision has none when it
  // comes from git.
  std::vector<std::pair<std::string, std::set<FileId>>> designs;
  Result<RevisionFiles> old_files;
  if (!cli.old_rev.empty()) {
    old_files = read_revision_at(*new_root, cli.old_rev, whole);
  } else {
    auto old_root = design_root(cli.old_path);
    if (!old_root) return std::unexpected(old_root.error());
    old_files = read_revision(*old_root, whole);
    if (old_files) designs.emplace_back(old_root->string(), revision_file_ids(*old_root, *old_files));
  }
  if (!old_files) return std::unexpected(old_files.error());
  auto new_files = read_revision(*new_root, whole);
  if (!new_files) return std::unexpected(new_files.error());
  designs.emplace(designs.begin(), new_root->string(), revision_file_ids(*new_root, *new_files));
  for (const std::string* out : {&cli.out, &cli.json_out, &cli.markdown_out}) {
    if (out->empty()) continue;
    for (const auto& [design, ids] : designs) {
      if (auto ok = check_not_design_file(*out, ids, design); !ok) return ok;
    }
    if (auto ok = check_writable(*out); !ok) return ok;
  }
  progress("comparing " + counted(old_files->hierarchy.instances.size(), "sheet instance", "sheet instances") +
           " with " + counted(new_files->hierarchy.instances.size(), "sheet instance", "sheet instances") +
           "; exporting both with quor-sheet-export");
  ExportOptions exporting = settings.exporting;
  if (whole) exporting.deadline = kProjectDeadline;
  auto outcome = diff_revisions(std::move(*old_files), std::move(*new_files), exporting, !cli.out.empty());
  if (!outcome) return std::unexpected(outcome.error());
  const Changes& changes = outcome->changes;
  const std::string title = sheet_name(new_root->string());
  std::vector<FileWrite> files;
  std::string json, markdown, page;
  if (!cli.json_out.empty()) files.push_back({cli.json_out, json = changes_json(changes)});
  if (!cli.markdown_out.empty()) files.push_back({cli.markdown_out, markdown = changes_markdown(changes, title)});
  if (!cli.out.empty()) files.push_back({cli.out, page = build_review_page(*outcome, title)});
  if (auto w = write_files_atomically(files); !w) return w;
  if (files.empty()) {
    std::string summary = changes_markdown(changes, title);
    summary.pop_back();  // print_line ends the line
    print_line(1, summary);
  }
  progress(counted(changes.added.size() + changes.removed.size() + changes.changed.size(), "part change",
                   "part changes") +
           ", " +
           counted(changes.nets_added.size() + changes.nets_removed.size() + changes.nets_changed.size(),
                   "net change", "net changes") +
           ", " +
           counted(changes.sheets_added.size() + changes.sheets_removed.size() + changes.sheets_changed.size(),
                   "sheet", "sheets") +
           " added, removed or changed");
  diff_found_changes = cli.exit_code && !changes.empty();
  return {};
}

// The pipe through which SIGINT and SIGTERM reach StopOnSignals: a signal
// handler may only write to it.
int stop_pipe[2] = {-1, -1};

extern "C" void on_stop_signal(int) {
  const int saved = errno;
  const char byte = 1;
  [[maybe_unused]] const ssize_t n = ::write(stop_pipe[1], &byte, 1);
  errno = saved;
}

// While it lives, SIGINT and SIGTERM stop `server` as POST /shutdown does
// (it unregisters, closes and run() returns) instead of ending the process
// at once. The handlers only write to a close-on-exec pipe; a thread of its
// own reads it and stops the server. One at a time per process.
class StopOnSignals {
 public:
  explicit StopOnSignals(LiveServer& server) {
    if (::pipe2(stop_pipe, O_CLOEXEC) != 0) return;
    // A burst of signals never blocks a handler on a full pipe.
    ::fcntl(stop_pipe[1], F_SETFL, ::fcntl(stop_pipe[1], F_GETFL) | O_NONBLOCK);
    try {
      watcher_ = std::thread([&server] {
        char byte = 0;
        ssize_t n;
        while ((n = ::read(stop_pipe[0], &byte, 1)) < 0 && errno == EINTR) {
        }
        if (n == 1 && byte == 1) server.stop();
      });
    } catch (const std::system_error&) {
      close_pipe();
      return;
    }
    struct sigaction sa {};
    sa.sa_handler = on_stop_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &sa, &previous_int_);
    ::sigaction(SIGTERM, &sa, &previous_term_);
    installed_ = true;
  }
  ~StopOnSignals() {
    if (installed_) {
      ::sigaction(SIGINT, &previous_int_, nullptr);
      ::sigaction(SIGTERM, &previous_term_, nullptr);
    }
    if (watcher_.joinable()) {
      // Wakes the watcher when no signal came (the server stopped otherwise).
      const char byte = 0;
      [[maybe_unused]] const ssize_t n = ::write(stop_pipe[1], &byte, 1);
      watcher_.join();
    }
    close_pipe();
  }
  StopOnSignals(const StopOnSignals&) = delete;
  StopOnSignals& operator=(const StopOnSignals&) = delete;

 private:
  static void close_pipe() {
    for (int& fd : stop_pipe) {
      if (fd >= 0) ::close(fd);
      fd = -1;
    }
  }

  std::thread watcher_;
  struct sigaction previous_int_ {};
  struct sigaction previous_term_ {};
  bool installed_ = false;
};

Result<void> run_serve(const Cli& cli, const Settings& settings) {
  ServerOptions options;
  std::from_chars(cli.port.data(), cli.port.data() + cli.port.size(), options.port);
  options.bind = cli.bind;
  // Host names from --allow-host, then those of QUOR_ALLOW_HOSTS.
  options.allow_hosts = cli.allow_hosts;
  options.allow_hosts.insert(options.allow_hosts.end(), settings.allow_hosts.begin(),
                             settings.allow_hosts.end());
  options.exporting = settings.exporting;
  options.container_host = settings.container_host;
  options.enrichment.limits.catalogue_api = settings.catalogue_api;
  LiveServer server(std::move(options));
  if (cli.file_given && cli.hierarchy) {
    auto project = read_project(cli);
    if (!project) return std::unexpected(project.error());
    const std::size_t sheets = project->hierarchy.instances.size();
    progress(reading_line(project->hierarchy));
    if (auto loaded = server.load_design(sheet_name(cli.file), std::move(project->hierarchy), project->companions);
        !loaded)
      return loaded;
    progress("loaded " + shown(cli.file) + " (" + std::to_string(sheets) + " sheets)");
  } else if (cli.file_given) {
    auto in = read_sheet(cli.file);
    if (!in) return std::unexpected(in.error());
    if (auto loaded = server.load_sheet(sheet_name(cli.file), in->text); !loaded) return loaded;
    progress("loaded " + shown(cli.file));
  }
  // Ctrl-C and SIGTERM from here on stop the server the orderly way, so the
  // container host hears that it stopped.
  const StopOnSignals signals(server);
  // The server's own terminal line failing ends the program like ours do:
  // the driver tells it by its kind.
  return server.run();
}

// Whether `program` would be found on PATH the way the lookup starts it
// (posix_spawnp: an unset PATH means /bin:/usr/bin, an empty entry the
// current folder).
bool on_path(const std::string& program) {
  const char* env = std::getenv("PATH");
  const std::string_view dirs = env ? env : "/bin:/usr/bin";
  std::size_t start = 0;
  for (;;) {
    const std::size_t colon = dirs.find(':', start);
    std::string dir(
        dirs.substr(start, colon == std::string_view::npos ? std::string_view::npos : colon - start));
    const std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + program;
    struct stat st;
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        ::faccessat(AT_FDCWD, candidate.c_str(), X_OK, AT_EACCESS) == 0)
      return true;
    if (colon == std::string_view::npos) return false;
    start = colon + 1;
  }
}

Result<void> run_enrich(const Cli& cli, const Settings& settings) {
  // The answer stays as it is; a missing tool only explains on standard
  // error why keys are missing.
  const bool catalogue = is_lcsc_number(cli.lcsc);
  const bool catalogue_found = catalogue && on_path("quor-jlcpcb");
  if (catalogue && !catalogue_found)
    progress(
        "quor-jlcpcb was not found on PATH, so stock, price and tier are missing: install it or add "
        "its folder to PATH");
  if ((cli.mpn.size() >= 3 || catalogue_found) && !on_path("quor-wiki"))
    progress(
        "quor-wiki was not found on PATH, so the wiki link is missing: install it or add its folder to "
        "PATH");
  print_line(1, enrich_part(cli.mpn, cli.lcsc, EnrichLimits{.catalogue_api = settings.catalogue_api}));
  return {};
}

// The field names of a comma-separated --group-by list, spaces around each trimmed.
std::vector<std::string> field_list(std::string_view list) { return host_list(list); }

// Refuses a sheet that is not one whole schematic (cut short, damaged, left
// with merge-conflict markers): the parts read from it would be a wrong list.
// `path` names the file as the user sees it.
Result<void> check_whole_sheet(const std::string& path, std::string_view text) {
  if (!is_valid_utf8(text))
    return std::unexpected(Error("read " + shown(path), "stream did not contain valid UTF-8"));
  if (auto reason = unreadable_sheet_reason(text))
    return std::unexpected(Error("read " + shown(path), *reason));
  return {};
}

Result<void> run_bom(const Cli& cli, const Settings& settings) {
  if (auto ok = check_distinct_outputs({{"--csv", cli.csv}, {"--json", cli.json}}); !ok) return ok;
  std::vector<Component> parts;
  std::vector<std::string> outputs;
  for (const std::string* out : {&cli.csv, &cli.json}) {
    if (!out->empty()) outputs.push_back(*out);
  }
  if (cli.hierarchy) {
    auto project = read_project(cli);
    if (!project) return std::unexpected(project.error());
    // Every file once, in the order of the sheet tree, the root first.
    const std::filesystem::path folder = std::filesystem::path(cli.file).parent_path();
    std::set<std::string> checked;
    for (const SheetInstance& inst : project->hierarchy.instances) {
      const auto text = project->hierarchy.files.find(inst.file);
      if (text == project->hierarchy.files.end() || !checked.insert(inst.file).second) continue;
      const std::string path = inst.parent == SheetInstance::npos ? cli.file : (folder / inst.file).string();
      if (auto ok = check_whole_sheet(path, text->second); !ok) return ok;
    }
    for (const auto& out : outputs) {
      if (auto ok = check_not_input(out, *project, cli.file); !ok) return ok;
      if (auto ok = check_writable(out); !ok) return ok;
    }
    parts = design_parts(project->hierarchy);
  } else {
    auto in = read_sheet(cli.file);
    if (!in) return std::unexpected(in.error());
    if (auto ok = check_whole_sheet(cli.file, in->text); !ok) return ok;
    for (const auto& out : outputs) {
      if (auto ok = check_output(out, *in, cli.file); !ok) return ok;
    }
    parts = sheet_parts(in->text);
  }
  const Bom bom = group_bom(parts, field_list(cli.group_by));
  std::optional<BomPricing> pricing;
  if (cli.prices) {
    if (!on_path("quor-jlcpcb"))
      progress("quor-jlcpcb was not found on PATH, so stock and prices are missing: install it or add its folder "
               "to PATH");
    std::uint64_t boards = 1;
    std::from_chars(cli.boards.data(), cli.boards.data() + cli.boards.size(), boards);
    progress("looking up stock and prices of " + counted(bom.lines.size(), "line", "lines"));
    pricing = look_up_prices(bom, boards, EnrichLimits{.catalogue_api = settings.catalogue_api});
  }
  const BomPricing* priced = pricing ? &*pricing : nullptr;
  // The texts outlive the writes, which only view them.
  const std::string csv = cli.csv.empty() ? std::string() : bom_csv(bom, priced);
  const std::string json = cli.json.empty() ? std::string() : bom_json(bom, priced);
  std::vector<FileWrite> files;
  if (!cli.csv.empty()) files.push_back({cli.csv, csv});
  if (!cli.json.empty()) files.push_back({cli.json, json});
  if (files.empty()) {
    std::string table = bom_table(bom, priced);
    table.pop_back();
    print_line(1, table);
    return {};
  }
  if (auto w = write_files_atomically(files); !w) return w;
  std::size_t count = 0;
  for (const BomLine& line : bom.lines) count += line.qty;
  for (const FileWrite& f : files)
    progress(shown(cli.file) + " \u2192 " + shown(f.path) + " (" + counted(bom.lines.size(), "line", "lines") +
             ", " + counted(count, "part", "parts") + ", " +
             counted(bom.excluded.size(), "excluded line", "excluded lines") + ")");
  return {};
}

std::string format_error(const Error& e) {
  std::string s = "Error: " + e.message + "\n";
  if (!e.causes.empty()) {
    s += "\nCaused by:\n";
    for (std::size_t i = 0; i < e.causes.size(); ++i) {
      s += "    ";
      if (e.causes.size() > 1) s += std::to_string(i) + ": ";
      s += e.causes[i] + "\n";
    }
  }
  return s;
}

// Accepts 1 to 5 ASCII digits up to 65535 and rewrites them as plain decimal,
// so CLI11's base-0 integer conversion never sees "010" or "0x10".
std::string check_port(std::string& value) {
  unsigned v = 0;
  const bool digits =
      !value.empty() && value.size() <= 5 && value.find_first_not_of("0123456789") == std::string::npos;
  if (digits) std::from_chars(value.data(), value.data() + value.size(), v);
  if (!digits || v > 65535) return "PORT must be an integer from 0 to 65535, got '" + value + "'";
  value = std::to_string(v);
  return {};
}

std::string check_nonempty(const std::string& value) {
  return value.empty() ? std::string("the path is empty") : std::string();
}

std::string check_bind(const std::string& value) {
  return is_ip_literal(value) ? std::string() : "ADDR must be an IPv4 or IPv6 address, got '" + value + "'";
}

// A number of boards: 1 to 1000000 in plain ASCII digits.
std::string check_boards(std::string& value) {
  unsigned long v = 0;
  const bool digits =
      !value.empty() && value.size() <= 7 && value.find_first_not_of("0123456789") == std::string::npos;
  if (digits) std::from_chars(value.data(), value.data() + value.size(), v);
  if (!digits || v < 1 || v > 1000000)
    return "N must be a whole number of boards from 1 to 1000000, got '" + value + "'";
  value = std::to_string(v);
  return {};
}

std::string check_utf8(const std::string& value) {
  return is_valid_utf8(value) ? std::string() : "value is not valid UTF-8";
}

struct Subcommand {
  const char* name;
  const char* description;
  Result<void> (*run)(const Cli&, const Settings&);
};

constexpr Subcommand kSubcommands[] = {
    {"render", "Render a `.kicad_sch` to a composed interactive SVG (+ optional -meta.json)", run_render},
    {"embed", "Export a self-contained INTERACTIVE HTML for embedding as a schematic view", run_embed},
    {"serve", "Run the live app server (the embeddable live schematic view)", run_serve},
    {"enrich",
     "Look up stock / price / MPN / wiki for one part, as JSON on stdout. Lets a HOST app (e.g. "
     "quor-project-manager) serve `/enrich` for an embedded view, which has no server of its own",
     run_enrich},
    {"bom",
     "Print or write the bill of materials of a `.kicad_sch` or a whole design, grouped as KiCad's BOM groups it "
     "(JSON / CSV for scripts and CI), optionally with stock and prices for N boards",
     run_bom},
    {"diff",
     "Compare two revisions of a sheet or design: parts, nets and sheets added, removed or changed (as JSON, "
     "Markdown and a review page)",
     run_diff},
};

// Builds the parser: every option long-only, once at most, value names and
// defaults shown in the help.
void define(CLI::App& app, Cli& cli) {
  app.set_version_flag("--version,-V", "quor-schematic-viewer 0.1.0");
  app.require_subcommand(1);
  app.option_defaults()->always_capture_default();

  auto* render = app.add_subcommand(kSubcommands[0].name, kSubcommands[0].description);
  render->add_option("--file", cli.file, "the `.kicad_sch` file to read")->type_name("FILE")->required();
  render->add_option("--out", cli.out, "where the composed SVG is written")->type_name("OUT")->required();
  render->add_flag("--meta", cli.meta, "also write the meta document next to OUT")
      ->disable_flag_override()
      ->multi_option_policy(CLI::MultiOptionPolicy::Throw);
  render
      ->add_flag("--nets", cli.nets,
                 "also write KiCad's nets mapped onto the drawing next to OUT (OUT.nets.json; with --hierarchy "
                 "nets.json is always written)")
      ->disable_flag_override()
      ->multi_option_policy(CLI::MultiOptionPolicy::Throw);

  auto* embed = app.add_subcommand(kSubcommands[1].name, kSubcommands[1].description);
  embed->add_option("--file", cli.file, "the `.kicad_sch` file to read")->type_name("FILE")->required();
  embed
      ->add_option("--out", cli.out,
                   "where the page is written [default: FILE with its extension replaced by schview.html]")
      ->type_name("OUT")
      ->each([&cli](const std::string&) { cli.out_given = true; });

  auto* serve = app.add_subcommand(kSubcommands[2].name, kSubcommands[2].description);
  auto* serve_file = serve->add_option("--file", cli.file, "a schematic to show from the start")
                         ->type_name("FILE")
                         ->each([&cli](const std::string&) { cli.file_given = true; });
  serve->add_flag("--hierarchy", cli.hierarchy, "FILE is the root of a hierarchical design: show every sheet instance")
      ->needs(serve_file)
      ->disable_flag_override()
      ->multi_option_policy(CLI::MultiOptionPolicy::Throw);
  serve->add_option("--port", cli.port, "TCP port of the live server (0 to 65535)")
      ->type_name("PORT")
      ->transform(CLI::Validator(check_port, "", "PORT"));
  serve->add_option("--bind", cli.bind, "address to listen on (an IP address; 127.0.0.1 for this machine only)")
      ->type_name("ADDR")
      ->check(CLI::Validator(check_bind, "", "ADDR"));
  serve
      ->add_option("--allow-host", cli.allow_hosts,
                   "a host name the server answers to besides IP addresses and localhost (repeatable; also "
                   "QUOR_ALLOW_HOSTS, comma-separated)")
      ->type_name("NAME")
      ->check(CLI::Validator(check_utf8, "", "NAME"));

  auto* enrich = app.add_subcommand(kSubcommands[3].name, kSubcommands[3].description);
  const CLI::Validator utf8(check_utf8, "", "UTF-8");
  enrich->add_option("--mpn", cli.mpn, "the part's manufacturer part number or value text")
      ->type_name("MPN")
      ->check(utf8);
  enrich->add_option("--lcsc", cli.lcsc, "the part's LCSC part number")->type_name("LCSC")->check(utf8);

  auto* bom = app.add_subcommand(kSubcommands[4].name, kSubcommands[4].description);
  bom->add_option("--file", cli.file, "the `.kicad_sch` file to read")->type_name("FILE")->required();
  bom->add_flag("--hierarchy", cli.hierarchy,
                "FILE is the root of a hierarchical design: list the parts of every sheet instance")
      ->disable_flag_override()
      ->multi_option_policy(CLI::MultiOptionPolicy::Throw);
  bom->add_option("--group-by", cli.group_by,
                  "comma-separated fields whose equal values put parts on one line (empty: one line per reference)")
      ->type_name("FIELDS")
      ->check(utf8);
  auto* prices = bom->add_flag("--prices", cli.prices,
                               "look up stock and unit prices (quor-jlcpcb, quor-wiki) and add them per line")
                     ->disable_flag_override()
                     ->multi_option_policy(CLI::MultiOptionPolicy::Throw);
  bom->add_option("--boards", cli.boards, "with --prices: the number of boards to price (quantity = qty x N)")
      ->type_name("N")
      ->needs(prices)
      ->transform(CLI::Validator(check_boards, "", "N"));
  bom->add_option("--csv", cli.csv, "write the BOM as CSV to OUT.csv")
      ->type_name("OUT.csv")
      ->check(CLI::Validator(check_nonempty, "", "OUT.csv"));
  bom->add_option("--json", cli.json, "write the BOM as JSON to OUT.json")
      ->type_name("OUT.json")
      ->check(CLI::Validator(check_nonempty, "", "OUT.json"));
  auto* diff = app.add_subcommand(kSubcommands[5].name, kSubcommands[5].description);
  auto* diff_old = diff->add_option("--old", cli.old_path, "the old revision: a `.kicad_sch` file or a design's folder")
                       ->type_name("OLD");
  auto* diff_rev = diff->add_option("--old-rev", cli.old_rev,
                                    "instead of --old: the same files as they stood in git at revision REV")
                       ->type_name("REV")
                       ->excludes(diff_old);
  diff_old->excludes(diff_rev);
  diff->add_option("--new", cli.new_path, "the new revision: a `.kicad_sch` file or a design's folder")
      ->type_name("NEW")
      ->required();
  diff->add_flag("--hierarchy", cli.hierarchy, "NEW (and OLD) are roots of hierarchical designs: compare every sheet")
      ->disable_flag_override()
      ->multi_option_policy(CLI::MultiOptionPolicy::Throw);
  diff->add_option("--out", cli.out, "write the review page (a self-contained HTML file) here")->type_name("PAGE");
  diff->add_option("--json", cli.json_out, "write the change list as JSON here")->type_name("FILE");
  diff->add_option("--markdown", cli.markdown_out, "write the change list as Markdown here (without --out, --json "
                                                   "and --markdown it goes to standard output)")
      ->type_name("FILE");
  diff->add_flag("--exit-code", cli.exit_code, "exit with status 1 when the revisions differ")
      ->disable_flag_override()
      ->multi_option_policy(CLI::MultiOptionPolicy::Throw);

  for (CLI::App* sub : {render, embed}) {
    auto* hierarchy = sub->add_flag("--hierarchy", cli.hierarchy,
                  "FILE is the root of a hierarchical design: show every sheet instance (render: OUT is a "
                  "folder that gets one SVG and one meta file per instance)")
        ->disable_flag_override()
        ->multi_option_policy(CLI::MultiOptionPolicy::Throw);
    sub->add_flag("--placeholders", cli.placeholders,
                  "with --hierarchy: a sub-sheet that cannot be read gets an empty page and a warning "
                  "instead of failing")
        ->needs(hierarchy)
        ->disable_flag_override()
        ->multi_option_policy(CLI::MultiOptionPolicy::Throw);
  }
  for (CLI::App* sub : {render, embed, serve, enrich, bom, diff}) sub->allow_extras();
  app.add_subcommand("help", "Print this message or the help of the given subcommand(s)")->allow_extras();
}

// Prints a command-line error with the usage line of the (sub)command it
// concerns and a hint, and gives status 2.
int usage_error(const CLI::App& app, const std::string& message) {
  const CLI::App* at = &app;
  std::string name = app.get_name();
  for (const CLI::App* sub : app.get_subcommands()) {
    at = sub;
    name += " " + sub->get_name();
  }
  std::string text = "error: " + message + "\n\n" + CLI::Formatter().make_usage(at, name);
  text += "\nFor more information, try '--help'.\n";
  write_all(2, text);
  return kExitUsage;
}

// An argument the chosen subcommand does not know (subcommands collect
// them instead of failing, so this is reported ahead of a missing option).
std::optional<std::string> unexpected_argument(const CLI::App& app) {
  for (const CLI::App* sub : app.get_subcommands()) {
    if (sub->get_name() == "help") continue;
    const auto extras = sub->remaining();
    if (!extras.empty()) return "unexpected argument '" + extras.front() + "'";
  }
  return std::nullopt;
}

}  // namespace

std::string replace_extension(std::string_view path, std::string_view suffix) {
  std::string_view base = path;
  while (base.size() > 1 && base.back() == '/') base.remove_suffix(1);
  const auto slash = base.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? base : base.substr(slash + 1);
  std::string_view stem_end = base;
  const auto dot = name.rfind('.');
  if (name != ".." && name != "." && dot != std::string_view::npos && dot != 0)
    stem_end = base.substr(0, base.size() - (name.size() - dot));
  std::string out(stem_end);
  out += '.';
  out += suffix;
  return out;
}

std::string sheet_name(std::string_view path) {
  const std::string with_dot = replace_extension(path, "");
  std::string_view stem(with_dot);
  stem.remove_suffix(1);
  const auto slash = stem.rfind('/');
  if (slash != std::string_view::npos) stem = stem.substr(slash + 1);
  if (stem.empty() || stem == "." || stem == ".." || !is_valid_utf8(stem)) return "sheet";
  return std::string(stem);
}

int run_cli(int argc, char** argv) {
  // A closed pipe makes writes fail with EPIPE instead of killing us.
  ::signal(SIGPIPE, SIG_IGN);
  // Likewise a file-size limit makes a write fail with EFBIG, so the output
  // writer can clean up and report it.
  ::signal(SIGXFSZ, SIG_IGN);

  CLI::App app(
      "Interactive schematic viewer (.kicad_sch): KiCad-native render + per-component hover with "
      "stock & price",
      "quor-schematic-viewer");
  Cli cli;
  define(app, cli);

  if (argc <= 1) {
    write_all(2, app.help());
    return kExitUsage;
  }
  const std::string_view first = argv[1];
  if (first.starts_with('-') && first != "-h" && first != "--help" && first != "-V" && first != "--version")
    return usage_error(app, "unexpected argument '" + shown(first) + "'");
  if (!first.starts_with('-')) {
    try {
      app.get_subcommand(argv[1]);
    } catch (const CLI::OptionNotFound&) {
      return usage_error(app, "unrecognized subcommand '" + shown(argv[1]) + "'");
    }
  }
  try {
    app.parse(argc, argv);
    if (auto unexpected = unexpected_argument(app)) return usage_error(app, *unexpected);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e, std::cout, std::cerr);
  } catch (const CLI::CallForAllHelp& e) {
    return app.exit(e, std::cout, std::cerr);
  } catch (const CLI::CallForVersion& e) {
    return app.exit(e, std::cout, std::cerr);
  } catch (const CLI::ParseError& e) {
    return usage_error(app, unexpected_argument(app).value_or(e.what()));
  }
  if (app.got_subcommand("diff") && cli.old_path.empty() && cli.old_rev.empty())
    return usage_error(app, "the old revision is missing: give --old OLD or --old-rev REV");
  // A flag takes no value; CLI11 lets "--meta=" and "--meta=true" through.
  for (int i = 2; i < argc; ++i) {
    const std::string_view arg = argv[i];
    for (const std::string_view name :
         {"--meta", "--nets", "--hierarchy", "--placeholders", "--prices", "--exit-code"}) {
      if (arg.starts_with(name) && arg.substr(name.size()).starts_with('='))
        return usage_error(app, std::string(name) + ": a flag takes no value");
    }
    if (arg == "--file" || arg == "--out" || arg == "--csv" || arg == "--json" || arg == "--group-by" ||
        arg == "--old" || arg == "--new" || arg == "--markdown") {
      ++i;  // its value may be any text, "--meta=" included
    }
  }

  try {
    const CLI::App* chosen = app.get_subcommands().front();
    if (chosen->get_name() == "help") {
      const auto extras = chosen->remaining();
      const CLI::App* target = &app;
      std::string name = app.get_name();
      if (!extras.empty()) {
        try {
          target = app.get_subcommand(extras.front());
          name += " " + target->get_name();
        } catch (const CLI::OptionNotFound&) {
          return usage_error(app, "unrecognized subcommand '" + shown(extras.front()) + "'");
        }
      }
      // App::help would describe the selected "help" subcommand itself.
      print_line(1, app.get_formatter()->make_help(target, name, CLI::AppFormatMode::Normal));
      return kExitOk;
    }
    const Settings settings = read_settings();
    for (const Subcommand& sub : kSubcommands) {
      if (chosen->get_name() != sub.name) continue;
      auto result = sub.run(cli, settings);
      if (result) return diff_found_changes ? kExitFailed : kExitOk;
      if (result.error().is_terminal()) return terminal_exit(result.error());
      if (auto err = write_all(2, format_error(result.error())))
        return terminal_exit(terminal_error("stderr", *err));
      return sub.run == run_diff ? kExitDiffTrouble : kExitFailed;
    }
    return kExitFailed;
  } catch (const TerminalFailure& f) {
    return terminal_exit(f.error);
  }
}

}  // namespace quor
