// The files that travel with a design's sheets to the export service, read
// from disk beside the root sheet.
#pragma once

#include <filesystem>
#include <map>
#include <string>

namespace quor {

// The files that travel with the sheets so KiCad draws them as in the
// editor: the root's project file (root stem + ".kicad_pro", for net-class
// colours and text variables) and the drawing sheet it names when that is a
// plain relative path inside the root's folder. Keys are relative to that
// folder; files that are absent or unreadable, or whose real path lies
// outside that folder (through a symbolic link), are left out.
std::map<std::string, std::string> project_companions(const std::filesystem::path& root_file);

}  // namespace quor
