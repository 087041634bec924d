#include "kicad_sch/sheet_nets.h"

#include <utility>

#include "sch_parse/netlist.h"
#include "sch_parse/nets.h"

namespace quor {
namespace {

template <class Map>
NetsOutcome outcome_of(std::string_view netlist, Map map) {
  NetsOutcome out;
  out.asked = true;
  auto nets = parse_netlist(netlist);
  if (!nets) {
    out.error = Error("cannot read the netlist of quor-sheet-export", error_line(nets.error()));
    return out;
  }
  NetMap mapped = map(*nets);
  out.document = nets_json(mapped);
  out.problems = std::move(mapped.problems);
  return out;
}

}  // namespace

NetsOutcome sheet_nets(std::string_view sheet, std::string_view netlist) {
  return outcome_of(netlist, [&](const std::vector<Net>& nets) { return map_sheet_nets(sheet, nets); });
}

NetsOutcome design_nets(const Hierarchy& hierarchy, std::string_view netlist) {
  return outcome_of(netlist, [&](const std::vector<Net>& nets) { return map_nets(hierarchy, nets); });
}

}  // namespace quor
