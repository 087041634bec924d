// Sheet hierarchy of a KiCad project: from a root .kicad_sch file, follows
// every sheet box to the file it names, recursively, and lists the sheet
// instances as KiCad numbers them (one per placement of a sheet, so a file
// used three times gives three instances with their own paths). A KiCad 10
// project may have several top-level sheets (its .kicad_pro lists them):
// given the one named like the project as the root, the walk follows them
// all, as kicad-cli does. Files are read only through a ProjectFileReader
// (project_files.h), so the same walk serves the disk and files held in
// memory: read_hierarchy is a pure function of its arguments and of what the
// reader answers; read_hierarchy_file runs it over the disk reader.
// Thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "sch_parse/project_files.h"
#include "sch_parse/sch_parse.h"
#include "util/error.h"

namespace quor {

struct SheetInstance {
  // KiCad's instance path: "/" + root uuid for the root, then "/" + the uuid
  // of each sheet box on the way down ("/root-uuid/sheet-uuid/sheet-uuid").
  // Symbols name their references per instance under this path. A top-level
  // sheet of a project with several starts with "/" + the uuid the project
  // gives it (kicad-cli 10 takes references by that path, not by the file's
  // own uuid).
  std::string path;
  // The sheet box's Sheetname; empty for the root. A top-level sheet of a
  // project with several has the name the project gives it, which heads
  // KiCad's names of its local nets ("/Second/L").
  std::string name;
  std::string file;  // relative to the root's folder, normalised
  std::string page;  // page number as written ("3"); empty when absent
  std::size_t parent = npos;  // index into Hierarchy::instances; npos for a root
  std::size_t depth = 0;      // 0 for a root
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
  // files: every instance comes after its parent. In a project with several
  // top-level sheets, each further one follows with its subtree, in the
  // project's order (kicad-cli's netlist and drawings go by page number).
  std::vector<SheetInstance> instances;
  // The text of every file read, by relative path (each read once).
  std::map<std::string, std::string> files;
  // One line per placeholder, in instance order (only with `placeholders`).
  std::vector<std::string> warnings;
  // The settings of the root's project file (the root file's name with
  // .kicad_pro for .kicad_sch, beside it), read through the same reader;
  // none when the reader has no such file.
  ProjectSettings project;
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
// relative to the root's folder, as `read` takes it), with the project file
// named like it. The project's top-level sheets are followed when it lists
// several whose files can be read, `root` among them, and `root` is of
// KiCad 10's formats (kFormatKicad10 on; KiCad 9 reads a single root); one
// whose file cannot be read is left out, as kicad-cli leaves it out. Errors
// name the file:
//   read vme-wren.kicad_sch                       (cause: the reader's reason)
//   sheet "bank3" in io_driver_32x.kicad_sch: cannot read io_driver_8x.kicad_sch
//   sheet "loop" in b.kicad_sch: a.kicad_sch contains itself (a.kicad_sch > b.kicad_sch > a.kicad_sch)
//   sheet "up" in a.kicad_sch: ../x.kicad_sch lies outside the root's folder
//   sheet "empty" in a.kicad_sch names no file
//   more than 4096 sheet instances
//   sheets "p/q" and "p_q" in top.kicad_sch would both be drawn as top-p_q.svg: rename one of them (...)
// The last: two instances whose drawings kicad-cli would give one name
// (kicad_plot_stem), an error with `placeholders` too; a top-level sheet is
// named there as "the top-level sheet power-a.kicad_sch".
Result<Hierarchy> read_hierarchy(const std::string& root, const ProjectFileReader& read,
                                 const HierarchyOptions& options = {});

// Reads the hierarchy of the root file at `root_file` on disk; its folder is
// the root's folder. Files are read through files_of_root(root_file): a sheet
// file whose real path lies outside that folder is refused like a path that
// lies outside; the root itself is read as named.
Result<Hierarchy> read_hierarchy_file(const std::filesystem::path& root_file,
                                      const HierarchyOptions& options = {});

// The name, without extension, that `kicad-cli sch export svg` gives the
// drawing of instance `index` when it exports the whole hierarchy: the name
// without extension of the file of its root (of its top-level sheet, in a
// project with several), then "-" and the sheet name of every sheet on the
// way down, each with "/" and "\" turned into "_".
// Example: "vme-wren-io_drivers_fp-bank3-io56"; "second-child" for the sheet
// "child" on the top-level sheet of second.kicad_sch.
std::string kicad_plot_stem(const Hierarchy& hierarchy, std::size_t index);

}  // namespace quor
