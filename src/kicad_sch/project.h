// A whole hierarchical design composed for the screen and for files: KiCad
// draws every sheet instance in one export of the root, and each drawing is
// composed with the components as they stand on that instance (their own
// references and units) and with a hotspot per sheet box that opens the
// sheet it places. Pure functions except render_project, which blocks on
// the export service; nothing is shared between calls.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "kicad_sch/export_client.h"
#include "kicad_sch/render.h"
#include "sch_parse/hierarchy.h"
#include "util/error.h"

namespace quor {

struct ComposedProject {
  Hierarchy hierarchy;
  // By instance index: the composed sheet and the name kicad-cli gives its
  // drawing (kicad_plot_stem), which also names the instance's output files.
  std::vector<ComposedSheet> sheets;
  std::vector<std::string> stems;
};

// The files that travel with the sheets so KiCad draws them as in the
// editor: the root's project file (root stem + ".kicad_pro", for net-class
// colours and text variables) and the drawing sheet it names when that is a
// plain relative path inside the root's folder. Keys are relative to that
// folder; files that are absent or unreadable, or whose real path lies
// outside that folder (through a symbolic link), are left out.
std::map<std::string, std::string> project_companions(const std::filesystem::path& root_file);

// Composes every instance of `hierarchy` from kicad-cli's drawings, keyed by
// kicad_plot_stem. A placeholder instance becomes an empty page. Error: a
// drawing is missing for an instance ("quor-sheet-export returned no drawing
// for sheet ...").
Result<ComposedProject> compose_project(Hierarchy hierarchy, const std::map<std::string, std::string>& drawings);

// Exports the hierarchy's files and `companions` in one request and composes
// the answer. When a sheet's path climbs above the root's folder, every file
// is posted under copied_path (the root as "design/top.kicad_sch"), which
// leaves the drawings' names as they are. `options.deadline` bounds the
// exchange.
Result<ComposedProject> render_project(Hierarchy hierarchy, const std::map<std::string, std::string>& companions,
                                       const ExportOptions& options);

// The design as one JSON object, as the viewer takes it (in a page and from
// the live server): {"name", "sheets": [{"path", "name", "page", "file",
// "stem", "parent", "problem", "svgz", "meta"}, ...]}, instances in the
// hierarchy's order (root first). "parent" is the index of the parent
// instance, -1 for the root; "svgz" the instance's drawing prepared for the
// screen (screen_drawing.h), gzip-compressed and base64-encoded, so the
// text stays small and the browser parses a drawing only when its sheet is
// opened; "meta" the compact meta document.
//
// With `blobs`, each drawing goes there instead (index i for sheet i) and
// the sheet has "svgzId": "quor-sheet-i" in place of "svgz": a page carries
// them in elements of their own, which the browser's script engine never
// parses.
std::string design_json(const ComposedProject& project, std::string_view name,
                        std::vector<std::string>* blobs = nullptr);

}  // namespace quor
