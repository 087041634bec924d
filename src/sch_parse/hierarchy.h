// Sheet hierarchy of a KiCad project: from a root .kicad_sch file, follows
// every sheet box to the file it names, recursively, and lists the sheet
// instances as KiCad numbers them (one per placement of a sheet, so a file
// used three times gives three instances with their own paths). Files are read
// through a small reader function, so the same walk serves the disk and files
// held in memory. Pure functions over their arguments, thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "sch_parse/sch_parse.h"
#include "util/error.h"

namespace quor {

// Reads one file of the project. `path` is relative to the root's folder,
// "/"-separated and normalised (no "." or ".." parts, never absolute), for
// example "sch/Debugger.kicad_sch". Fails with the reason, for example
// "No such file or directory".
using ProjectFileReader = std::function<Result<std::string>(const std::string& path)>;

// A reader of the regular files under `folder` on disk, each up to
// `max_bytes` long (the command line's limit for one sheet).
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
};

struct HierarchyOptions {
  // A missing or unreadable sub-sheet file, a cycle, a file outside the
  // root's folder or a sheet box without a file becomes a placeholder
  // instance and a warning instead of an error.
  bool placeholders = false;
  // Upper bound on the number of instances. A few small files that each place
  // the next one many times multiply out to an unbounded tree.
  std::size_t max_instances = 4096;
};

// Reads the hierarchy of the project whose root file is `root` (a file name
// relative to the root's folder, as `read` takes it). Errors name the file:
//   read vme-wren.kicad_sch                       (cause: the reader's reason)
//   sheet "bank3" in io_driver_32x.kicad_sch: cannot read io_driver_8x.kicad_sch
//   sheet "loop" in b.kicad_sch: a.kicad_sch contains itself (a.kicad_sch > b.kicad_sch > a.kicad_sch)
//   sheet "up" in a.kicad_sch: ../x.kicad_sch lies outside the root's folder
//   sheet "empty" in a.kicad_sch names no file
//   more than 4096 sheet instances
Result<Hierarchy> read_hierarchy(const std::string& root, const ProjectFileReader& read,
                                 const HierarchyOptions& options = {});

// Reads the hierarchy of the root file at `root_file` on disk; its folder is
// the root's folder.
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
