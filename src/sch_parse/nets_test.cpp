#include "sch_parse/nets.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sch_parse/netlist.h"

namespace quor {
namespace {

TEST(Netlist, ReadsNetsInOrderWithUnescapedTexts) {
  const auto nets = parse_netlist(R"net((export (version "E")
  (components (comp (ref "R1")))
  (nets
    (net (code "1") (name "/A \"q\"") (class "Default")
      (node (ref "R1") (pin "1") (pintype "passive"))
      (node (ref "U1") (pin "3") (pinfunction "IN(+)") (pintype "input")))
    (net (code "2") (name "GND") (class "power")))))net");
  ASSERT_TRUE(nets) << nets.error().message;
  ASSERT_EQ(nets->size(), 2u);
  EXPECT_EQ((*nets)[0].name, "/A \"q\"");
  EXPECT_EQ((*nets)[0].net_class, "Default");
  ASSERT_EQ((*nets)[0].nodes.size(), 2u);
  EXPECT_EQ((*nets)[0].nodes[0].ref, "R1");
  EXPECT_EQ((*nets)[0].nodes[0].pin, "1");
  EXPECT_EQ((*nets)[0].nodes[0].function, "");
  EXPECT_EQ((*nets)[0].nodes[0].type, "passive");
  EXPECT_EQ((*nets)[0].nodes[1].function, "IN(+)");
  EXPECT_EQ((*nets)[1].name, "GND");
  EXPECT_EQ((*nets)[1].net_class, "power");
  EXPECT_TRUE((*nets)[1].nodes.empty());
}

// What kicad-cli writes for a sheet without pins.
TEST(Netlist, ReadsADesignWithoutNets) {
  const auto nets = parse_netlist("(export (version \"E\")\n  (components)\n  (libparts)\n  (libraries)\n  (nets))");
  ASSERT_TRUE(nets) << nets.error().message;
  EXPECT_TRUE(nets->empty());
}

TEST(Netlist, RefusesTextsThatAreNotNetlists) {
  for (const char* text : {"", "(kicad_sch (version 1))", "(export (version \"E\")", "(export (version \"E\"))"}) {
    EXPECT_FALSE(parse_netlist(text)) << text;
  }
}

}  // namespace
}  // namespace quor
