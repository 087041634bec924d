#include "sch_parse/netlist.h"

#include <optional>

#include "sch_parse/sch_parse.h"
#include "sexpr/sexpr.h"

namespace quor {
namespace {

// The first string of the direct child block `tag` of `block`, or empty.
std::string child_text(std::string_view block, std::string_view tag) {
  const auto children = child_blocks(block, tag);
  if (children.empty()) return {};
  return quoted_string(children.front(), 0).value_or(std::string());
}

}  // namespace

Result<std::vector<Net>> parse_netlist(std::string_view text) {
  const std::size_t start = text.find_first_not_of(" \t\r\n\f");
  if (start == std::string_view::npos || !text.substr(start).starts_with("(export")) {
    return fail("not a KiCad netlist: it does not begin with (export");
  }
  const auto exports = find_blocks(text.substr(start), "export");
  if (exports.empty() || exports.front().size() < 2 || exports.front().back() != ')') {
    return fail("not a KiCad netlist: its (export block is not closed");
  }
  const auto sections = child_blocks(exports.front(), "nets");
  if (sections.empty()) {
    // KiCad writes "(nets)" for a design without nets; the block scanner
    // finds only heads followed by white space or "(".
    if (exports.front().find("(nets)") != std::string_view::npos) return std::vector<Net>{};
    return fail("not a KiCad netlist: it has no (nets block");
  }
  std::vector<Net> nets;
  for (const auto block : child_blocks(sections.front(), "net")) {
    Net net;
    net.name = child_text(block, "name");
    net.net_class = child_text(block, "class");
    for (const auto node : child_blocks(block, "node")) {
      net.nodes.push_back({child_text(node, "ref"), child_text(node, "pin"), child_text(node, "pinfunction"),
                           child_text(node, "pintype")});
    }
    nets.push_back(std::move(net));
  }
  return nets;
}

}  // namespace quor
