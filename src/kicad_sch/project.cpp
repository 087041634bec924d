#include "kicad_sch/project.h"

#include <utility>

#include "kicad_sch/compose.h"

namespace quor {

Result<ComposedProject> compose_project(Hierarchy hierarchy, const std::map<std::string, std::string>& drawings) {
  ComposedProject out;
  const std::size_t n = hierarchy.instances.size();
  out.sheets.resize(n);
  out.stems.resize(n);
  std::vector<std::vector<SheetBoxLink>> boxes(n);
  for (std::size_t i = 0; i < n; ++i) {
    out.stems[i] = kicad_plot_stem(hierarchy, i);
    const SheetInstance& inst = hierarchy.instances[i];
    if (inst.parent != SheetInstance::npos) boxes[inst.parent].push_back({inst.box, inst.path, inst.name});
  }
  for (std::size_t i = 0; i < n; ++i) {
    const SheetInstance& inst = hierarchy.instances[i];
    ComposedSheet& sheet = out.sheets[i];
    if (inst.placeholder) {
      // An empty A4 page (landscape, in millimetres), as KiCad would give a
      // sheet without content.
      sheet.meta.view_box = {0, 0, 297, 210};
      sheet.svg = compose_document(sheet.meta.view_box, "", {});
      continue;
    }
    const auto drawing = drawings.find(out.stems[i]);
    if (drawing == drawings.end()) {
      const std::string shown = inst.parent == SheetInstance::npos ? "the root sheet" : "sheet \"" + inst.name + "\"";
      return std::unexpected(Error("quor-sheet-export returned no drawing for " + shown + " (" + inst.file + ")",
                                   "the answer has no " + out.stems[i] + ".svg; the service may run another KiCad "
                                   "version that names its files differently"));
    }
    sheet = compose_sheet(hierarchy.files.at(inst.file), inst.path, drawing->second, boxes[i]);
  }
  out.hierarchy = std::move(hierarchy);
  return out;
}

}  // namespace quor
