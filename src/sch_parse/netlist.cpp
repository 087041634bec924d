#include "sch_parse/netlist.h"

#include <optional>

#include "sch_parse/sch_parse.h"
#include "sexpr/sexpr.h"

namespace quor {

Result<std::vector<Net>> parse_netlist(std::string_view text) {
  const std::size_t start = text.find_first_not_of(" \t\r\n\f");
  if (start == std::string_view::npos || !text.substr(start).starts_with("(export")) {
    return fail("not a KiCad netlist: it does not begin with (export");
  }
  const auto exports = find_blocks(text.substr(start), "export");
  if (exports.empty() || exports.front().size() < 2 || exports.front().back() != ')') {
    return fail("not a KiCad netlist: its (export block is not closed");
  }
  // KiCad writes "(nets)" for a design without nets.
  const auto section = Children(exports.front()).first("nets");
  if (!section) return fail("not a KiCad netlist: it has no (nets block");
  std::vector<Net> nets;
  for (const auto block : Children(*section).all("net")) {
    const Children kids(block);
    Net net;
    net.name = kids.text("name");
    net.net_class = kids.text("class");
    for (const auto node : kids.all("node")) {
      const Children n(node);
      net.nodes.push_back({n.text("ref"), n.text("pin"), n.text("pinfunction"), n.text("pintype")});
    }
    nets.push_back(std::move(net));
  }
  return nets;
}

}  // namespace quor
