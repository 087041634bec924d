// KiCad's nets laid onto the drawing: for every sheet instance of a design,
// the wire segments, junctions, label anchors and symbol pins that belong to
// each net of KiCad's netlist (netlist.h).
//
// Each sheet file is read once and its items joined into connected groups as
// KiCad joins them: items whose connection points coincide; a label anywhere
// along a wire, a pin or another wire's end only at its ends; a junction on
// a wire's middle cuts it, so that only the part from its first point to the
// junction stays connected. On every instance of the file the groups are
// then joined over the design: local and hierarchical labels by name within
// the instance, global labels, power symbols (by Value) and hidden power
// input pins (by pin name) everywhere and with the local labels of their
// name on their own instance, hierarchical labels with the sheet pin of the
// same name on the instance's box in the parent. Bus wires join
// the bus labels and sheet pins on them; their members meet by place in a
// vector (D0 of D[0..7] is DATA8 of DATA[8..15]) and by name in a group
// (UART{TX RX}), bus aliases expanded: those of the sheets, and where a
// sheet is of KiCad 10's formats (kFormatKicad10 on) those of the project
// file for names no sheet defines. A joined set takes the net of the
// netlist pins it holds (instance reference, pin number); a set holding no
// netlist pin belongs to no net. Pure functions, thread-safe.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "sch_parse/hierarchy.h"
#include "sch_parse/netlist.h"

namespace quor {

struct NetPinPosition {
  std::string ref, pin;
  double x = 0, y = 0;  // the pin's connection point in sheet millimetres
};

// What one net holds on one sheet instance, in the sheet file's millimetres.
struct NetOnSheet {
  std::string path;  // SheetInstance::path
  std::vector<std::array<double, 4>> segments;  // wires: x1 y1 x2 y2 as written in the file
  std::vector<std::array<double, 2>> junctions;
  // Anchors of the texts that name the net: local, global and hierarchical
  // labels, the pins of sheet boxes and the connection points of power symbols.
  std::vector<std::array<double, 2>> labels;
  std::vector<NetPinPosition> pins;  // netlist pins placed on this instance
};

struct MappedNet {
  Net net;
  std::vector<NetOnSheet> sheets;  // hierarchy instance order, only those the net reaches
};

struct NetMap {
  std::vector<MappedNet> nets;  // every net of the netlist, in its order
  // Disagreements between the drawing and the netlist, one line each:
  //   group on /a/b holds pins of nets "/X" and "/Y"   (joined here, apart in the netlist)
  //   net "/X" falls apart on the drawing              (apart here, joined in the netlist)
  //   pin R7.2 of net "/X" is not on the drawing       (no pin of the net is placed)
  std::vector<std::string> problems;
};

NetMap map_nets(const Hierarchy& hierarchy, const std::vector<Net>& netlist);

// One sheet on its own, as the root of a design: its path is "/" + the file's
// top-level uuid. Its symbols are named as the netlist names them: kicad-cli
// gives a sheet file of a design, exported alone, the references of one of
// the instances its symbols record, so the instance path whose references
// match the netlist's best is taken, else the Reference fields.
NetMap map_sheet_nets(std::string_view sheet_text, const std::vector<Net>& netlist);

// The map as JSON, without spaces:
//   {"nets":[{"name":"/A0","class":"Default","pins":[{"ref":"U1","pin":"3","function":"A0","type":"input"}],
//     "sheets":[{"path":"/r/s","segments":[[x1,y1,x2,y2]],"junctions":[[x,y]],"labels":[[x,y]],
//     "pins":[{"ref":"U1","pin":"3","x":12.7,"y":25.4}]}]}]}
// Coordinates rounded to 1e-4 mm.
std::string nets_json(const NetMap& map);

}  // namespace quor
