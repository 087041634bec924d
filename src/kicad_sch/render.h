// The render pipeline: schematic text -> composed interactive SVG and the
// sheet's meta record. Blocks during the export request; shares no state.
#pragma once

#include <string_view>

#include "kicad_sch/compose_sheet.h"
#include "kicad_sch/export_client.h"
#include "util/error.h"

namespace quor {

// Errors are those of export_sheet_svg, unchanged. With `with_nets`, KiCad's
// netlist of the sheet is asked for at the same time and mapped onto the
// drawing (ComposedSheet::nets); its failure does not fail the render.
Result<ComposedSheet> render_sheet(std::string_view sheet, const ExportOptions& options = {},
                                   bool with_nets = false);

}  // namespace quor
