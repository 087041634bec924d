#include "kicad_sch/project.h"

#include <utility>

namespace quor {

Result<ComposedProject> render_project(Hierarchy hierarchy, const std::map<std::string, std::string>& companions,
                                       const ExportOptions& options) {
  // The companions join the sheets' texts for the request only, so the
  // sheets (tens of MB on a large design) are sent without a copy; a sheet
  // of the same name wins, as before.
  std::vector<std::string> added;
  for (const auto& [name, text] : companions) {
    if (hierarchy.files.emplace(name, text).second) added.push_back(name);
  }
  Result<std::map<std::string, std::string>> drawings;
  if (hierarchy.root_folder.empty()) {
    drawings = export_project_svgs(hierarchy.instances.front().file, hierarchy.files, options);
  } else {
    // A sheet's path climbs above the root's folder: the files go under the
    // highest folder reached, so each path leads to its file in the
    // service's copy too. The texts move there and back, uncopied.
    std::map<std::string, std::string> posted;
    for (auto& [name, text] : hierarchy.files) posted[copied_path(hierarchy, name)] = std::move(text);
    drawings = export_project_svgs(copied_path(hierarchy, hierarchy.instances.front().file), posted, options);
    for (auto& [name, text] : hierarchy.files) text = std::move(posted[copied_path(hierarchy, name)]);
  }
  for (const auto& name : added) hierarchy.files.erase(name);
  if (!drawings) return std::unexpected(std::move(drawings.error()));
  return compose_project(std::move(hierarchy), *drawings);
}

}  // namespace quor
