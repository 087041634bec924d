// KiCad's netlist (`kicad-cli sch export netlist`, its S-expression form):
// the nets of a design with the symbol pins that form each of them. Pure
// function, thread-safe.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace quor {

// One pin of a net: (node (ref "R1") (pin "2") (pinfunction "K") (pintype "passive")).
struct NetNode {
  std::string ref, pin;
  std::string function;  // empty when the node has no pinfunction
  std::string type;
};

struct Net {
  std::string name;
  std::string net_class;
  std::vector<NetNode> nodes;  // file order
};

// The nets of a netlist text in file order, every text unescaped as KiCad
// wrote it. Fails on a text that is not a KiCad netlist (no (export ...)
// block holding a (nets ...) block).
Result<std::vector<Net>> parse_netlist(std::string_view text);

}  // namespace quor
