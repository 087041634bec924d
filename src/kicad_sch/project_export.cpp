#include "kicad_sch/project.h"

#include <future>
#include <utility>

#include "kicad_sch/sheet_nets.h"

namespace quor {

Result<ComposedProject> render_project(Hierarchy hierarchy, const std::map<std::string, std::string>& companions,
                                       const ExportOptions& options, bool with_nets) {
  // The companions join the sheets' texts for the request only, so the
  // sheets (tens of MB on a large design) are sent without a copy; a sheet
  // of the same name wins, as before.
  std::vector<std::string> added;
  for (const auto& [name, text] : companions) {
    if (hierarchy.files.emplace(name, text).second) added.push_back(name);
  }
  // One request body serves both exports.
  Result<ProjectRequest> request;
  if (hierarchy.root_folder.empty()) {
    request = project_request(hierarchy.instances.front().file, hierarchy.files, options);
  } else {
    // A sheet's path climbs above the root's folder: the files go under the
    // highest folder reached, so each path leads to its file in the
    // service's copy too. The texts move there and back, uncopied.
    std::map<std::string, std::string> posted;
    for (auto& [name, text] : hierarchy.files) posted[copied_path(hierarchy, name)] = std::move(text);
    request = project_request(copied_path(hierarchy, hierarchy.instances.front().file), posted, options);
    for (auto& [name, text] : hierarchy.files) text = std::move(posted[copied_path(hierarchy, name)]);
  }
  for (const auto& name : added) hierarchy.files.erase(name);
  if (!request) return std::unexpected(std::move(request.error()));

  // The netlist is a second kicad-cli run on the service: asked for at the
  // same time as the drawings, so the two run side by side, and the
  // drawings are composed while it may still run.
  std::future<Result<std::string>> pending;
  if (with_nets) {
    pending = std::async(std::launch::async, [&request, &options] { return export_project_netlist(*request, options); });
  }
  auto drawings = export_project_svgs(*request, options);
  Result<ComposedProject> composed = drawings ? compose_project(std::move(hierarchy), std::move(*drawings))
                                              : Result<ComposedProject>(std::unexpected(std::move(drawings.error())));
  if (!with_nets) return composed;
  Result<std::string> netlist = pending.get();
  if (composed) {
    if (netlist) {
      composed->nets = design_nets(composed->hierarchy, *netlist);
    } else {
      composed->nets.asked = true;
      composed->nets.error = std::move(netlist.error());
    }
  }
  return composed;
}

}  // namespace quor
