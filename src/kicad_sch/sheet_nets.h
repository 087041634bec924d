// KiCad's nets of a sheet or a design, as the viewer and nets.json take
// them: the netlist kicad-cli made of the same files (its nets, classes and
// members) mapped onto the drawing of every sheet instance (see
// sch_parse/nets.h). Pure functions, thread-safe.
#pragma once
#include <string_view>

#include "kicad_sch/compose_sheet.h"
#include "sch_parse/hierarchy.h"

namespace quor {

// The nets document of one sheet shown on its own, from its text and
// kicad-cli's netlist of it. Error: the netlist cannot be read.
NetsOutcome sheet_nets(std::string_view sheet, std::string_view netlist);

// The same for every instance of a design.
NetsOutcome design_nets(const Hierarchy& hierarchy, std::string_view netlist);

}  // namespace quor
