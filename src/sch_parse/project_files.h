// The files of a project as the hierarchy reader sees them: one small
// interface, a function from a relative path to the file's text, with a
// reader of files in a folder on disk (the one the program uses for a design
// on disk) and a reader of files held in memory. Only the disk reader
// touches the file system. Readers are safe to call from several threads.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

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

// The largest file the disk readers take: the command line's limit for one
// sheet.
constexpr std::uint64_t kMaxProjectFileBytes = 64 * 1024 * 1024;

// A reader of the regular files on disk whose real path (symbolic links
// followed) lies inside the real path of `folder`, each up to `max_bytes`
// long. Another file fails with `outside` set, without being read. Each
// file is checked as opened, so a link changed between the check and the
// read cannot lead elsewhere.
ProjectFileReader files_in_folder(std::filesystem::path folder, std::uint64_t max_bytes = kMaxProjectFileBytes);

// A reader of files held in memory, keyed by their relative paths.
ProjectFileReader files_in_memory(std::map<std::string, std::string> files);

// What the reader takes from a project file (the root's .kicad_pro, JSON).
struct ProjectSettings {
  // schematic.bus_aliases, which KiCad 10 keeps in the project instead of
  // the sheets: {"USB": ["D_P", "D_N"]} is the alias USB of the members D_P
  // and D_N. A value that is not a list, and members that are not texts,
  // are left out.
  std::map<std::string, std::vector<std::string>> bus_aliases;
  // schematic.top_level_sheets: KiCad 10's project may have several root
  // sheets, each with the file that holds it (relative to the project's
  // folder), its name and the uuid that heads its instance paths. Entries
  // without a file or a uuid are left out.
  struct TopLevelSheet {
    std::string filename, name, uuid;
    bool operator==(const TopLevelSheet&) const = default;
  };
  std::vector<TopLevelSheet> top_level_sheets;
};

// The settings of a project file's text; a text that is not a JSON object
// gives none.
ProjectSettings read_project_settings(std::string_view json);

// The files of the design whose root file is `root_file` on disk.
struct RootFolder {
  std::filesystem::path folder;  // the real, absolute path of the root's folder
  // Reads the root as named, wherever a link leads (it is the file the user
  // chose), and every other file as files_in_folder(folder) does.
  ProjectFileReader read;
};

// The root's folder and its reader; fails with the reason when the folder
// has no real path.
std::expected<RootFolder, std::string> files_of_root(const std::filesystem::path& root_file,
                                                     std::uint64_t max_bytes = kMaxProjectFileBytes);

}  // namespace quor
