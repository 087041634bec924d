// Sheet hierarchy of a KiCad project: from a root .kicad_sch file, follows
// every sheet box to the file it names, recursively, and lists the sheet
// instances as KiCad numbers them (one per placement of a sheet, so a file
// used three times gives three instances with their own paths). Files are read
// through a small reader function, so the same walk serves the disk and files
// held in memory. Pure functions over their arguments, thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "sch_parse/sch_parse.h"
#include "util/error.h"

namespace quor {

// Why a reader gave no text for a file.
struct ReadFailure {
  std::string message;  // the reason, for example "No such file or directory"
  // The path leads out of the reader's folder through a symbolic link;
  // nothing was read.
  bool outside = false;
};

// Reads one file of the project. `path` is relative to the root's folder,
// "/"-separated and normalised (no "." parts, never absolute, ".." only at
// the start and only for a folder on disk, see HierarchyOptions::folder),
// for example "sch/Debugger.kicad_sch". Fails with the reason.
using ProjectFileReader = std::function<std::expected<std::string, ReadFailure>(const std::string& path)>;

// A reader of the regular files on disk whose real path (symbolic links
// followed) lies inside the real path of `folder`, each up to `max_bytes`
// long (the command line's limit for one sheet). Another file fails with
// `outside` set, without being read. Each file is checked as opened, so a
// link changed between the check and the read cannot lead elsewhere.
ProjectFileReader files_in_folder(std::filesystem::path folder, std::uint64_t max_bytes = 64 * 1024 * 1024);

// A reader of files held in memory, keyed by their relative paths.
ProjectFileReader files_in_memory(std::map<std::string, std::string> files);

struct SheetInstance {
  // KiCad's instance path: "/" + root uuid for the root, then "/" + the uuid
  // of each sheet box on the way down ("/root-uuid/sheet-uuid/sheet-uuid").
  // Symbols name their references per instance under this path.
  std::string path;
  std::string name;  // the sheet box's Sheetname; empty for the root
  std::string file;  // relative to the root's folder, normalised
  std::string page;  // page number as written ("3"); empty when absent
  std::size_t parent = npos;  // index into Hierarchy::instances; npos for the root
  std::size_t depth = 0;      // 0 for the root
  // The sheet box on the parent's page, in sheet millimetres: (at X Y) and
  // (size W H) of its block; all zero for the root.
  BBox box{};
  // With `placeholders`, a sheet whose file could not be followed: `problem`
  // says why, and the instance has no children and no text in `files`.
  bool placeholder = false;
  std::string problem;

  static constexpr std::size_t npos = static_cast<std::size_t>(-1);
};

struct Hierarchy {
  // Root first, then depth first in the order the sheet boxes stand in their
  // files: every instance comes after its parent.
  std::vector<SheetInstance> instances;
  // The text of every file read, by relative path (each read once).
  std::map<std::string, std::string> files;
  // One line per placeholder, in instance order (only with `placeholders`).
  std::vector<std::string> warnings;
  // The root's folder as seen from the highest folder that a sheet's path
  // climbs to on the way to its file, "/"-separated: empty when no path
  // climbs above the root's folder, "design" when design/top.kicad_sch names
  // ../design/sub.kicad_sch or ../lib/x.kicad_sch. A copy of the design in
  // which every path leads where it leads here holds each file at
  // copied_path(hierarchy, file).
  std::string root_folder;
};

// `file` (a key of Hierarchy::files, relative to the root's folder) as a
// path relative to the highest folder any sheet's path climbs to:
// "design/top.kicad_sch" for "top.kicad_sch" and "lib/x.kicad_sch" for
// "../lib/x.kicad_sch" when root_folder is "design"; `file` itself when
// root_folder is empty.
std::string copied_path(const Hierarchy& hierarchy, const std::string& file);

struct HierarchyOptions {
  // A missing or unreadable sub-sheet file, a cycle, a file outside the
  // root's folder or a sheet box without a file becomes a placeholder
  // instance and a warning instead of an error.
  bool placeholders = false;
  // Upper bound on the number of instances. A few small files that each place
  // the next one many times multiply out to an unbounded tree.
  std::size_t max_instances = 4096;
  // The real, absolute path of the root's folder when the files are on disk
  // (read_hierarchy_file sets it). A sheet's path may then climb above that
  // folder, and whether the file lies inside is the reader's to decide by
  // its real path: ../design/sub.kicad_sch from design/ is sub.kicad_sch.
  // Empty: a path that climbs above the folder the reader's paths start
  // from lies outside.
  std::filesystem::path folder{};
};

// Reads the hierarchy of the project whose root file is `root` (a file name
// relative to the root's folder, as `read` takes it). Errors name the file:
//   read vme-wren.kicad_sch                       (cause: the reader's reason)
//   sheet "bank3" in io_driver_32x.kicad_sch: cannot read io_driver_8x.kicad_sch
//   sheet "loop" in b.kicad_sch: a.kicad_sch contains itself (a.kicad_sch > b.kicad_sch > a.kicad_sch)
//   sheet "up" in a.kicad_sch: ../x.kicad_sch lies outside the root's folder
//   sheet "empty" in a.kicad_sch names no file
//   more than 4096 sheet instances
//   sheets "p/q" and "p_q" in top.kicad_sch would both be drawn as top-p_q.svg: rename one of them (...)
// The last: two instances whose drawings kicad-cli would give one name
// (kicad_plot_stem), an error with `placeholders` too.
Result<Hierarchy> read_hierarchy(const std::string& root, const ProjectFileReader& read,
                                 const HierarchyOptions& options = {});

// Reads the hierarchy of the root file at `root_file` on disk; its folder is
// the root's folder. Sheet files are read through files_in_folder(that
// folder): one whose real path lies outside it is refused like a path that
// lies outside. The root itself is read as named.
Result<Hierarchy> read_hierarchy_file(const std::filesystem::path& root_file,
                                      const HierarchyOptions& options = {});

// The name, without extension, that `kicad-cli sch export svg` gives the
// drawing of instance `index` when it exports the whole hierarchy: the root
// file's name without extension, then "-" and the sheet name of every sheet
// on the way down, each with "/" and "\" turned into "_".
// Example: "vme-wren-io_drivers_fp-bank3-io56".
std::string kicad_plot_stem(const Hierarchy& hierarchy, std::size_t index);

// The text of the (n+1)-th double-quoted string of `block` with KiCad's
// escapes resolved (a backslash takes the next byte literally; "\n", "\r",
// "\t" are the control characters). Empty when there is none.
std::string kicad_string(std::string_view block, std::size_t n = 0);

// The blocks headed by "(" + `tag` that are direct children of `block` (a
// view from "(" to its balancing ")"), in order. Quoted strings are skipped,
// so a parenthesis inside a name does not count.
std::vector<std::string_view> child_blocks(std::string_view block, std::string_view tag);

}  // namespace quor
