// A whole hierarchical design composed for the screen and for files: KiCad
// draws every sheet instance in one export of the root, and each drawing is
// composed with the components as they stand on that instance (their own
// references and units) and with a hotspot per sheet box that opens the
// sheet it places. compose_project is a pure function; render_project
// (project_export.cpp) blocks on the export service; nothing is shared
// between calls. The files that travel with the sheets are read by
// project_companions (companions.h).
#pragma once

#include <map>
#include <string>
#include <vector>

#include "kicad_sch/compose_sheet.h"
#include "kicad_sch/export_client.h"
#include "sch_parse/hierarchy.h"
#include "util/error.h"

namespace quor {

struct ComposedProject {
  Hierarchy hierarchy;
  // By instance index: the composed sheet and the name kicad-cli gives its
  // drawing (kicad_plot_stem), which also names the instance's output files.
  std::vector<ComposedSheet> sheets;
  std::vector<std::string> stems;
  // The design's nets, when asked for (render_project's `with_nets`).
  NetsOutcome nets;
};

// Composes every instance of `hierarchy` from kicad-cli's drawings, keyed by
// kicad_plot_stem, on as many threads as the machine has cores; the drawings
// are consumed. A placeholder instance becomes an empty page. Error: a
// drawing is missing for an instance ("quor-sheet-export returned no drawing
// for sheet ...").
Result<ComposedProject> compose_project(Hierarchy hierarchy, std::map<std::string, std::string> drawings);

// Exports the hierarchy's files and `companions` in one request and composes
// the answer. When a sheet's path climbs above the root's folder, every file
// is posted under copied_path (the root as "design/top.kicad_sch"), which
// leaves the drawings' names as they are. `options.deadline` bounds the
// exchange. With `with_nets`, KiCad's netlist of the same files is asked for
// at the same time and mapped onto the instances (`nets`); its failure does
// not fail the render.
Result<ComposedProject> render_project(Hierarchy hierarchy, const std::map<std::string, std::string>& companions,
                                       const ExportOptions& options, bool with_nets = false);

}  // namespace quor
