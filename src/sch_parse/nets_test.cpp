/*
 * Checks the net mapping against KiCad drawings written as text in the tests themselves. Small
 * builders return S-expression pieces for symbols, wires, buses and labels, and sheet() wraps them
 * with the shared symbol library into one schematic file. A single sheet goes straight to
 * map_sheet_nets, while designs of several sheets first pass through design() to become a
 * Hierarchy for map_nets. The expected connections are stated as a netlist built from "REF.PIN"
 * strings, so a wrong join or a missing one shows up as a line in NetMap::problems, and counts,
 * paths and coordinates are compared on top of that. The last tests cover the exact JSON text and
 * the netlist parser that supplies such netlists.
 */
#include "sch_parse/nets.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "sch_parse/hierarchy.h"
#include "sch_parse/netlist.h"
#include "sch_parse/project_files.h"

namespace quor {
namespace {

// ---- small sheets -------------------------------------------------------------

// R: pin 1 at (0 3.81), pin 2 at (0 -3.81). P: one pin off both axes.
// U: two units, pin 1 with a De Morgan body of its own, pin 2 in unit 2 on
// both bodies, a hidden power input VCC shared by all units. GND and VCC
// power symbols, and a power flag (a power symbol without a power input).
constexpr const char* kLibrary = R"lib(
  (lib_symbols
    (symbol "T:R" (symbol "R_1_1"
      (pin passive line (at 0 3.81 270) (length 1.27) (name "~") (number "1"))
      (pin passive line (at 0 -3.81 90) (length 1.27) (name "~") (number "2"))))
    (symbol "T:P" (symbol "P_1_1" (pin passive line (at 5.08 2.54 180) (length 2.54) (name "A") (number "1"))))
    (symbol "T:U"
      (symbol "U_0_1" (pin power_in line (at 0 -7.62 90) (length 2.54) (hide yes) (name "VCC") (number "8")))
      (symbol "U_1_1" (pin input line (at -7.62 0 0) (length 2.54) (name "A") (number "1")))
      (symbol "U_1_2" (pin input line (at -7.62 2.54 0) (length 2.54) (name "A") (number "1")))
      (symbol "U_2_0" (pin output line (at 7.62 0 180) (length 2.54) (name "Y") (number "2"))))
    (symbol "T:GND" (power) (symbol "GND_0_1" (pin power_in line (at 0 0 270) (length 0) (hide yes) (name "GND") (number "1"))))
    (symbol "T:VCC" (power) (symbol "VCC_0_1" (pin power_in line (at 0 0 90) (length 0) (hide yes) (name "VCC") (number "1"))))
    (symbol "T:FLAG" (power) (symbol "FLAG_0_1" (pin power_out line (at 0 0 90) (length 0) (name "pwr") (number "1")))))
)lib";

// Writes a coordinate the way a schematic file does, without trailing zeros. std::to_string gives
// six decimals, so 53.81 starts as "53.810000" and ends as "53.81".
std::string num(double v) {
  std::string s = std::to_string(v);
  // The decimal point stops the search for the last non-zero character, so zeros of the whole part
  // survive: "100.000000" becomes "100." here, and the next step drops the point to leave "100".
  s.erase(s.find_last_not_of('0') + 1);
  if (s.back() == '.') s.pop_back();
  return s;
}

// The (at x y form is left open on purpose: extra must begin with the rotation and its closing
// parenthesis, as in "0)", and may go on with further forms such as (mirror x) or (unit 2). An
// empty extra would leave the parentheses unbalanced. The uuid is derived from ref, so symbols on
// one sheet need different references to have different uuids.
std::string symbol(const std::string& lib, const std::string& ref, double x, double y, const std::string& extra = "",
                   const std::string& value = "v") {
  return "(symbol (lib_id \"T:" + lib + "\") (at " + num(x) + " " + num(y) + " " + extra + " (uuid \"u-" + ref +
         "\") (property \"Reference\" \"" + ref + "\" (at 0 0 0)) (property \"Value\" \"" + value +
         "\" (at 0 0 0)))\n";
}
// A resistor whose pin 1 stands at (x, y) and pin 2 7.62 below it.
std::string resistor(const std::string& ref, double x, double y) { return symbol("R", ref, x, y + 3.81, "0)"); }
// Uses one name both as the library symbol and as the Value, which is what names the net. Tests
// that need a value of their own, such as BATN on the GND symbol, call symbol() directly. The
// number n keeps the references, and with them the uuids, apart.
std::string power(const std::string& name, int n, double x, double y) {
  return symbol(name, "#PWR" + std::to_string(n), x, y, "0)", name);
}
// The order of the two points matters when a junction lies on the wire's middle, since the part
// that stays connected is counted from the first point.
std::string wire(double x1, double y1, double x2, double y2) {
  return "(wire (pts (xy " + num(x1) + " " + num(y1) + ") (xy " + num(x2) + " " + num(y2) + ")))\n";
}
std::string bus(double x1, double y1, double x2, double y2) {
  return "(bus (pts (xy " + num(x1) + " " + num(y1) + ") (xy " + num(x2) + " " + num(y2) + ")))\n";
}
// The kind is the file's own keyword: label, global_label or hierarchical_label. The name is
// pasted in as it is, so a quote inside it must already be escaped by the caller.
std::string label(const std::string& kind, const std::string& name, double x, double y) {
  return "(" + kind + " \"" + name + "\" (at " + num(x) + " " + num(y) + " 0))\n";
}
std::string junction(double x, double y) { return "(junction (at " + num(x) + " " + num(y) + "))\n"; }

// The uuid becomes the first element of the instance path, so "root" gives "/root". The library is
// embedded in the file because the pins of a symbol are found through its lib_id among the sheet's
// own lib_symbols.
std::string sheet(const std::string& uuid, const std::string& items) {
  return "(kicad_sch (version 20250114) (uuid \"" + uuid + "\") (paper \"A4\")" + kLibrary + items + ")\n";
}

// Nets given as name -> "REF.PIN" members.
std::vector<Net> netlist(const std::vector<std::pair<std::string, std::vector<std::string>>>& nets) {
  std::vector<Net> out;
  for (const auto& [name, pins] : nets) {
    // The class and the pin type below are fixed texts and the pin function stays empty; a test
    // that needs another value sets it afterwards.
    Net net{name, "Default", {}};
    for (const std::string& p : pins) {
      // The first dot separates reference and pin number, so "U1.8" becomes U1 and 8. A reference
      // used here must not contain a dot itself.
      const std::size_t dot = p.find('.');
      net.nodes.push_back({p.substr(0, dot), p.substr(dot + 1), "", "passive"});
    }
    out.push_back(std::move(net));
  }
  return out;
}

// Returns a reference into the map, so the map must outlive it and cannot be a temporary when the
// result is kept.
const MappedNet& net_named(const NetMap& map, const std::string& name) {
  for (const MappedNet& n : map.nets) {
    if (n.net.name == name) return n;
  }
  // ADD_FAILURE marks the test as failed but does not leave it, so something must still be
  // returned. The static empty net stays valid after the return and lets the caller's checks go on
  // with zero sheets.
  static const MappedNet kNone;
  ADD_FAILURE() << "no net " << name;
  return kNone;
}

// Puts the problem lines into one text for failure messages, so that a failed emptiness check
// shows what the mapping disagreed with.
std::string problems(const NetMap& map) {
  std::string out;
  for (const std::string& p : map.problems) out += p + "\n";
  return out;
}

// ---- pins on the sheet --------------------------------------------------------

TEST(NetPins, PlacedByRotationThenMirror) {
  // The pin of P at library (5.08, 2.54), y up, on a symbol placed at (100, 100).
  struct Case {
    // The tail of the symbol's (at ...) form, handed to symbol() as extra: rotation, closing
    // parenthesis, then the mirror if there is one.
    const char* placement;
    double x, y;
  };
  // Library y points up and sheet y down, so unrotated the pin lands at (100 + 5.08, 100 - 2.54).
  // A turn by 90 degrees takes the library point to (-2.54, 5.08), on the sheet (97.46, 94.92);
  // mirror x then flips the vertical offset to give (97.46, 105.08). Mirroring before turning
  // would give (102.54, 94.92) instead, so the rows with 90 and 270 degrees are the ones that pin
  // down the order.
  const Case cases[] = {
      {"0)", 105.08, 97.46},
      {"90)", 97.46, 94.92},
      {"180)", 94.92, 102.54},
      {"270)", 102.54, 105.08},
      {"0) (mirror x)", 105.08, 102.54},
      {"0) (mirror y)", 94.92, 97.46},
      {"90) (mirror x)", 97.46, 105.08},
      {"90) (mirror y)", 102.54, 94.92},
      {"180) (mirror x)", 94.92, 97.46},
      {"270) (mirror y)", 97.46, 105.08},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.placement);
    const auto map = map_sheet_nets(sheet("root", symbol("P", "J1", 100, 100, c.placement)), netlist({{"N", {"J1.1"}}}));
    // These sizes are asserted rather than expected because the lines below index into the
    // vectors; a pin that was not placed must end the test here.
    ASSERT_EQ(map.nets[0].sheets.size(), 1u);
    ASSERT_EQ(map.nets[0].sheets[0].pins.size(), 1u);
    // The comparison allows a few units in the last place, enough for the rounding of a computed
    // rotation but not for a wrong grid point.
    EXPECT_DOUBLE_EQ(map.nets[0].sheets[0].pins[0].x, c.x);
    EXPECT_DOUBLE_EQ(map.nets[0].sheets[0].pins[0].y, c.y);
  }
}

TEST(NetPins, UnitsAndBodyStylesPlaceTheirOwnPins) {
  // U at (100, 100): pin 1 at x 92.38 (y 100, or 97.46 on the De Morgan
  // body), pin 2 only in unit 2 at x 107.62 on both bodies, the hidden pin 8
  // in every unit of the normal body (U_0_1).
  struct Case {
    const char* placement;
    // Pin number to sheet position, listing the complete set of pins the unit and body style
    // should place.
    std::map<std::string, std::pair<double, double>> pins;
  };
  const Case cases[] = {
      {"0) (unit 1)", {{"1", {92.38, 100}}, {"8", {100, 107.62}}}},
      {"0) (unit 1) (convert 2)", {{"1", {92.38, 97.46}}}},
      {"0) (unit 1) (body_style 2)", {{"1", {92.38, 97.46}}}},
      {"0) (unit 2)", {{"2", {107.62, 100}}, {"8", {100, 107.62}}}},
      {"0) (unit 2) (convert 2)", {{"2", {107.62, 100}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.placement);
    // The netlist names all three pins in each case although no case draws them all. The absent
    // ones are therefore reported as problems, which is expected here, so this test does not look
    // at map.problems.
    const auto map = map_sheet_nets(sheet("root", symbol("U", "U1", 100, 100, c.placement)),
                                    netlist({{"A", {"U1.1"}}, {"Y", {"U1.2"}}, {"VCC", {"U1.8"}}}));
    std::map<std::string, std::pair<double, double>> placed;
    for (const MappedNet& n : map.nets) {
      for (const NetOnSheet& s : n.sheets) {
        for (const NetPinPosition& p : s.pins) placed[p.pin] = {p.x, p.y};
      }
    }
    // Comparing whole maps catches a pin of another unit or body that is placed by mistake as well
    // as one that is missing.
    EXPECT_EQ(placed, c.pins);
  }
}

// ---- connections --------------------------------------------------------------

struct Expect {
  // How many drawn items the named net should hold, summed over its sheets. Power symbols count
  // under labels through their connection points, not under pins, because the netlist does not
  // list their pins.
  std::string net;
  std::size_t segments, junctions, labels, pins;
};

struct ConnectionCase {
  // Doubles as the trace text of a failure, so it states the rule in words.
  const char* rule;
  std::string items;
  std::vector<std::pair<std::string, std::vector<std::string>>> nets;  // as kicad-cli lists them
  std::vector<Expect> expect;
};

// Places each case's items on a sheet of its own and checks two things: that the joined groups
// agree with the netlist, and that the right number of wires, junctions and anchors went to each
// net. The second check is needed because a stray wire or label without a netlist pin would not
// show up as a problem.
TEST(NetConnections, FollowKicadsRules) {
  // The numbers in the last list are segments, junctions, labels and pins. In the case of the cut
  // wire, the wire runs from x 90 to 110 with a junction at 100: the part from 90 to 100 stays
  // connected, so R2 at 100 gets the wire and the junction {1, 1, 0, 1}, while R1 at 110 is left
  // with its pin alone {0, 0, 0, 1}. The next case draws the same wire from 110 to 90, which puts
  // R1 on the connected part and joins both pins.
  const ConnectionCase cases[] = {
      {"a label joins a wire anywhere along it, and labels join by name",
       resistor("R1", 100, 110) + wire(100, 110, 120, 110) + label("label", "LX", 110, 110) + resistor("R2", 200, 110) +
           label("label", "LX", 200, 110),
       {{"/LX", {"R1.1", "R2.1"}}},
       {{"/LX", 1, 0, 2, 2}}},
      {"a label on a slanted wire's middle joins it",
       resistor("R1", 100, 110) + wire(100, 110, 120, 130) + label("label", "LS", 110, 120) + resistor("R2", 200, 110) +
           label("label", "LS", 200, 110) + label("label", "LT", 130, 140),
       {{"/LS", {"R1.1", "R2.1"}}},
       {{"/LS", 1, 0, 2, 2}}},
      {"a pin on a wire's middle is not connected to it",
       resistor("R1", 100, 110) + wire(100, 110, 120, 110) + resistor("R2", 110, 110),
       {{"N1", {"R1.1"}}, {"N2", {"R2.1"}}},
       {{"N1", 1, 0, 0, 1}, {"N2", 0, 0, 0, 1}}},
      {"a wire ending on another wire's middle is not connected to it",
       resistor("R1", 100, 110) + wire(100, 110, 120, 110) + wire(110, 110, 110, 130) + resistor("R2", 110, 130),
       {{"N1", {"R1.1"}}, {"N2", {"R2.1"}}},
       {{"N1", 1, 0, 0, 1}, {"N2", 1, 0, 0, 1}}},
      {"a junction joins a wire ending on another wire's middle",
       resistor("R1", 100, 110) + wire(100, 110, 120, 110) + wire(110, 110, 110, 130) + resistor("R2", 110, 130) +
           junction(110, 110),
       {{"N", {"R1.1", "R2.1"}}},
       {{"N", 2, 1, 0, 2}}},
      {"a junction cuts a wire: the part after it connects nothing",
       wire(90, 110, 110, 110) + junction(100, 110) + resistor("R1", 110, 110) + resistor("R2", 100, 110),
       {{"N1", {"R1.1"}}, {"N2", {"R2.1"}}},
       {{"N1", 0, 0, 0, 1}, {"N2", 1, 1, 0, 1}}},
      {"the part before the junction is the wire's start",
       wire(110, 110, 90, 110) + junction(100, 110) + resistor("R1", 110, 110) + resistor("R2", 100, 110),
       {{"N", {"R1.1", "R2.1"}}},
       {{"N", 1, 1, 0, 2}}},
      {"power symbols join by their value, as global labels by their name",
       resistor("R1", 100, 110) + power("GND", 1, 100, 110) + resistor("R2", 200, 110) + wire(200, 110, 200, 100) +
           power("GND", 2, 200, 100) + resistor("R3", 300, 110) + label("global_label", "GND", 300, 110),
       {{"GND", {"R1.1", "R2.1", "R3.1"}}},
       {{"GND", 1, 0, 3, 3}}},
      // kicad-cli 9.0.8 and 10.0.7 agree: BATN {R1.1 R2.1}, SIG {R3.1 R4.1},
      // VCC {R5.1 U1.8}; with nothing but the name between them.
      {"power symbols, global labels and hidden power inputs meet the local labels of their name",
       resistor("R1", 100, 110) + symbol("GND", "#PWR1", 100, 110, "0)", "BATN") + resistor("R2", 120, 110) +
           label("label", "BATN", 120, 110) + resistor("R3", 140, 110) +
           label("global_label", "SIG", 140, 110) + resistor("R4", 160, 110) +
           label("label", "SIG", 160, 110) + symbol("U", "U1", 100, 200, "0) (unit 1)") +
           resistor("R5", 180, 110) + label("label", "VCC", 180, 110),
       {{"BATN", {"R1.1", "R2.1"}}, {"SIG", {"R3.1", "R4.1"}}, {"VCC", {"R5.1", "U1.8"}}},
       {{"BATN", 0, 0, 2, 2}, {"SIG", 0, 0, 2, 2}, {"VCC", 0, 0, 1, 2}}},
      {"a power flag names no net",
       resistor("R1", 100, 110) + power("FLAG", 1, 100, 110) + resistor("R2", 200, 110) + power("FLAG", 2, 200, 110),
       {{"N1", {"R1.1"}}, {"N2", {"R2.1"}}},
       {{"N1", 0, 0, 0, 1}, {"N2", 0, 0, 0, 1}}},
      {"hidden power inputs join the net named like the pin",
       symbol("U", "U1", 100, 100, "0) (unit 1)") + symbol("U", "U2", 200, 100, "0) (unit 1)") +
           resistor("R1", 300, 110) + power("VCC", 1, 300, 110),
       {{"VCC", {"R1.1", "U1.8", "U2.8"}}},
       {{"VCC", 0, 0, 1, 3}}},
      {"a no-connect flag joins nothing",
       resistor("R1", 100, 110) + "(no_connect (at 100 110))\n" + resistor("R2", 100, 90),
       {{"N1", {"R1.1"}}, {"N2", {"R2.2"}}},
       {{"N1", 0, 0, 0, 1}, {"N2", 0, 0, 0, 1}}},
      {"bus entries join nothing; bus members join the nets of their names",
       resistor("R1", 100, 110) + wire(100, 110, 120, 110) + label("label", "D0", 110, 110) +
           "(bus_entry (at 120 110) (size 2.54 -2.54))\n" + resistor("R2", 100, 130) + wire(100, 130, 120, 130) +
           "(bus_entry (at 120 130) (size 2.54 -2.54))\n" + bus(122.54, 100, 122.54, 140) +
           label("label", "D[0..1]", 122.54, 120) + resistor("R3", 200, 110) + label("label", "D0", 200, 110),
       {{"/D0", {"R1.1", "R3.1"}}, {"N", {"R2.1"}}},
       {{"/D0", 1, 0, 2, 2}, {"N", 1, 0, 0, 1}}},
  };
  for (const ConnectionCase& c : cases) {
    SCOPED_TRACE(c.rule);
    const auto map = map_sheet_nets(sheet("root", c.items), netlist(c.nets));
    // An empty list shows that no group mixes two nets, no net falls apart and no listed pin is
    // missing. Drawn pins that the netlist does not name, such as the second pins of the
    // resistors, raise no problem.
    EXPECT_TRUE(map.problems.empty()) << problems(map);
    for (const Expect& e : c.expect) {
      SCOPED_TRACE(e.net);
      const MappedNet& n = net_named(map, e.net);
      // Starting from zero and summing lets a net that reaches no sheet fail on the counts below
      // instead of on an index.
      std::size_t segments = 0, junctions = 0, labels = 0, pins = 0;
      for (const NetOnSheet& s : n.sheets) {
        // A sheet mapped on its own is its own root, so the path is a slash and the uuid given to
        // sheet().
        EXPECT_EQ(s.path, "/root");
        segments += s.segments.size();
        junctions += s.junctions.size();
        labels += s.labels.size();
        pins += s.pins.size();
      }
      EXPECT_EQ(segments, e.segments);
      EXPECT_EQ(junctions, e.junctions);
      EXPECT_EQ(labels, e.labels);
      EXPECT_EQ(pins, e.pins);
    }
  }
}

// Pin 1 of R1 stands on the wire's start and pin 1 of R2 on its end, so the drawing joins what the
// netlist keeps apart. R9 is never drawn, which gives the second line. Both the wording and the
// order of the problems are compared.
TEST(NetConnections, PinsOfTwoNetsInOneGroupAreAProblem) {
  const auto map = map_sheet_nets(sheet("root", resistor("R1", 100, 110) + wire(100, 110, 120, 110) +
                                                    resistor("R2", 120, 110)),
                                  netlist({{"A", {"R1.1"}}, {"B", {"R2.1"}}, {"C", {"R9.1"}}}));
  EXPECT_EQ(map.problems, (std::vector<std::string>{"group on /root holds pins of nets \"A\" and \"B\"",
                                                    "pin R9.1 of net \"C\" is not on the drawing"}));
}

// ---- over the hierarchy -------------------------------------------------------

std::string sheet_box(const std::string& uuid, const std::string& file, double y, const std::string& pins) {
  // The box's left edge is at x 150 and it is 20 high, so pins passed in should have x 150 and a y
  // between y and y + 20. The uuid is also used as the sheet name: it forms the instance path
  // "/root/a", and the name gives nets like "/a/LOCAL".
  return "(sheet (at 150 " + num(y) + ") (size 20 20) (uuid \"" + uuid + "\") (property \"Sheetname\" \"" + uuid +
         "\" (at 150 " + num(y - 1) + " 0)) (property \"Sheetfile\" \"" + file + "\" (at 150 " + num(y + 21) +
         " 0)) " + pins + ")\n";
}
// Goes inside a sheet box, not directly on a sheet. The name must equal that of a hierarchical
// label in the child file for the two to meet.
std::string sheet_pin(const std::string& name, double x, double y) {
  return "(pin \"" + name + "\" bidirectional (at " + num(x) + " " + num(y) + " 180))";
}

// The files are keyed by name, and one of them must be "root.kicad_sch", where the reading starts.
// Child names must match the Sheetfile texts of the boxes.
Hierarchy design(const std::map<std::string, std::string>& files) {
  auto h = read_hierarchy("root.kicad_sch", files_in_memory(files));
  // An ASSERT cannot be used in a function that returns a value, so the failure is only recorded
  // and an empty hierarchy is returned below. The message is read from the error only when the
  // check fails.
  EXPECT_TRUE(h) << h.error().message;
  return h ? *h : Hierarchy{};
}

TEST(NetHierarchy, ReusedSheetsKeepTheirOwnReferencesAndMeetThroughSheetPins) {
  // The child, placed twice, holds one resistor named R1 on /root/a and R2
  // on /root/b; its pin 1 carries the hierarchical label IN. On the root a
  // wire joins both sheet pins IN and the pin of R9.
  const std::string child =
      sheet("child", "(symbol (lib_id \"T:R\") (at 50 53.81 0) (unit 1) (uuid \"r\")"
                     " (property \"Reference\" \"R?\" (at 0 0 0)) (instances (project \"p\""
                     " (path \"/root/a\" (reference \"R1\") (unit 1)) (path \"/root/b\" (reference \"R2\") (unit 1)))))\n" +
                         wire(50, 50, 40, 50) + label("hierarchical_label", "IN", 40, 50) +
                         label("label", "LOCAL", 50, 57.62));
  // The vertical connection is drawn as two wires that both end at (130, 125), where pin 1 of R9
  // stands. One long wire would pass the pin with its middle and leave R9 unconnected.
  const std::string root = sheet("root", sheet_box("a", "child.kicad_sch", 100, sheet_pin("IN", 150, 105)) +
                                             sheet_box("b", "child.kicad_sch", 140, sheet_pin("IN", 150, 145)) +
                                             wire(150, 105, 130, 105) + wire(130, 105, 130, 125) +
                                             wire(130, 125, 130, 145) + wire(130, 145, 150, 145) +
                                             resistor("R9", 130, 125) + junction(130, 125));
  const Hierarchy h = design({{"root.kicad_sch", root}, {"child.kicad_sch", child}});
  // The root and the two placements of the child. The order root, a, b is relied on by the sheet
  // indexes below.
  ASSERT_EQ(h.instances.size(), 3u);
  // IN joins across all three instances through the sheet pins, while LOCAL is the same label in
  // the same file and must still give two separate nets, one per instance.
  const auto map = map_nets(h, netlist({{"/IN", {"R1.1", "R2.1", "R9.1"}},
                                        {"/a/LOCAL", {"R1.2"}},
                                        {"/b/LOCAL", {"R2.2"}}}));
  EXPECT_TRUE(map.problems.empty()) << problems(map);
  const MappedNet& in = net_named(map, "/IN");
  ASSERT_EQ(in.sheets.size(), 3u);
  EXPECT_EQ(in.sheets[0].path, "/root");
  EXPECT_EQ(in.sheets[0].segments.size(), 4u);
  EXPECT_EQ(in.sheets[0].labels.size(), 2u);  // the sheet pins
  EXPECT_EQ(in.sheets[1].path, "/root/a");
  ASSERT_EQ(in.sheets[1].pins.size(), 1u);
  EXPECT_EQ(in.sheets[1].pins[0].ref, "R1");
  EXPECT_EQ(in.sheets[2].path, "/root/b");
  ASSERT_EQ(in.sheets[2].pins.size(), 1u);
  EXPECT_EQ(in.sheets[2].pins[0].ref, "R2");
  // Only its own instance may appear here; a second sheet would mean that the local label had
  // leaked into the other placement of the file.
  const MappedNet& local = net_named(map, "/b/LOCAL");
  ASSERT_EQ(local.sheets.size(), 1u);
  EXPECT_EQ(local.sheets[0].path, "/root/b");
}

// A power symbol meets the local labels of its name on its own sheet
// instance only. kicad-cli 9.0.8 and 10.0.7: BATN {R1.1}, /a/BATN {R6.1},
// SUBP {R7.1 R8.1 R9.1}.
TEST(NetHierarchy, GlobalNamesMeetLocalLabelsOnTheirOwnInstance) {
  // BATN stands here only as a local label, without a power symbol, so it must stay apart from the
  // root's BATN. SUBP has both a local label at R7 and a power symbol at R8, so the two meet on
  // this instance and reach the root's SUBP through the power symbol.
  const std::string child =
      sheet("child", resistor("R6", 100, 110) + label("label", "BATN", 100, 110) + resistor("R7", 120, 110) +
                         label("label", "SUBP", 120, 110) + resistor("R8", 140, 110) +
                         symbol("GND", "#PWR3", 140, 110, "0)", "SUBP"));
  // The box has no sheet pins, so names are the only thing that could connect the two sheets.
  const std::string root =
      sheet("root", sheet_box("a", "child.kicad_sch", 50, "") + resistor("R1", 100, 110) +
                        symbol("GND", "#PWR1", 100, 110, "0)", "BATN") + resistor("R9", 200, 110) +
                        symbol("GND", "#PWR2", 200, 110, "0)", "SUBP"));
  const Hierarchy h = design({{"root.kicad_sch", root}, {"child.kicad_sch", child}});
  const auto map =
      map_nets(h, netlist({{"/a/BATN", {"R6.1"}}, {"BATN", {"R1.1"}}, {"SUBP", {"R7.1", "R8.1", "R9.1"}}}));
  EXPECT_TRUE(map.problems.empty()) << problems(map);
  const MappedNet& subp = net_named(map, "SUBP");
  ASSERT_EQ(subp.sheets.size(), 2u);
  EXPECT_EQ(subp.sheets[0].pins.size(), 1u);
  EXPECT_EQ(subp.sheets[1].path, "/root/a");
  EXPECT_EQ(subp.sheets[1].pins.size(), 2u);
  // One anchor is the local label at R7, the other the connection point of the power symbol at R8.
  EXPECT_EQ(subp.sheets[1].labels.size(), 2u);
  const MappedNet& local = net_named(map, "/a/BATN");
  ASSERT_EQ(local.sheets.size(), 1u);
  EXPECT_EQ(local.sheets[0].path, "/root/a");
}

// A sheet of a design exported on its own: kicad-cli names its symbols by
// one instance's entries; the mapping follows whichever names the netlist
// uses, the Reference fields included.
TEST(NetHierarchy, ASheetOnItsOwnTakesTheReferencesItsNetlistUses) {
  const std::string child =
      sheet("child", "(symbol (lib_id \"T:R\") (at 50 53.81 0) (unit 1) (uuid \"r\")"
                     " (property \"Reference\" \"R?\" (at 0 0 0)) (instances (project \"p\""
                     " (path \"/root/a\" (reference \"R1\") (unit 1)) (path \"/root/b\" (reference \"R2\") (unit 1)))))\n" +
                         wire(50, 50, 40, 50) + label("label", "IN", 40, 50));
  // R1 and R2 come from the two recorded instance paths, and R? matches neither, so it can only
  // come from the Reference field.
  for (const char* ref : {"R1", "R2", "R?"}) {
    SCOPED_TRACE(ref);
    const auto map = map_sheet_nets(child, netlist({{"/IN", {std::string(ref) + ".1"}}}));
    EXPECT_TRUE(map.problems.empty()) << problems(map);
    const MappedNet& in = net_named(map, "/IN");
    ASSERT_EQ(in.sheets.size(), 1u);
    // The path is built from the sheet's own uuid and does not change with the recorded instance
    // whose references were taken.
    EXPECT_EQ(in.sheets[0].path, "/child");
    ASSERT_EQ(in.sheets[0].pins.size(), 1u);
    EXPECT_EQ(in.sheets[0].pins[0].ref, ref);
    EXPECT_EQ(in.sheets[0].segments.size(), 1u);
  }
}

TEST(NetHierarchy, VectorBusMembersMeetByPlace) {
  // The root's bus DATA[4..5] meets the sheet pin D[0..1]: DATA4 is D0 below.
  const std::string child =
      sheet("child", resistor("R1", 50, 50) + label("label", "D0", 50, 50) + resistor("R2", 60, 50) +
                         label("label", "D1", 60, 50) + bus(40, 30, 40, 60) +
                         label("hierarchical_label", "D[0..1]", 40, 30));
  // The bus carries DATA[4..5] to the sheet pin D[0..1], so the first members DATA4 and D0 meet
  // and so do the second ones, DATA5 and D1. R9 is attached to DATA4 by its label alone, away from
  // the bus.
  const std::string root = sheet("root", sheet_box("a", "child.kicad_sch", 100, sheet_pin("D[0..1]", 150, 105)) +
                                             bus(150, 105, 120, 105) + label("label", "DATA[4..5]", 130, 105) +
                                             resistor("R9", 100, 100) + label("label", "DATA4", 100, 100));
  const Hierarchy h = design({{"root.kicad_sch", root}, {"child.kicad_sch", child}});
  // DATA5 has a pin only in the child, so R2 checks the second place of the vector and not just
  // the first.
  const auto map = map_nets(h, netlist({{"/DATA4", {"R1.1", "R9.1"}}, {"/DATA5", {"R2.1"}}}));
  EXPECT_TRUE(map.problems.empty()) << problems(map);
  EXPECT_EQ(net_named(map, "/DATA4").sheets.size(), 2u);
}

// A file cannot make the mapping hold billions of bus members: aliases of
// aliases of wide vectors, and indexes beyond any int, stay bounded.
TEST(NetHierarchy, HostileBusNamesStayBounded) {
  std::string aliases;
  const char* levels[] = {"A", "B", "C", "D"};
  for (int l = 0; l < 4; ++l) {
    aliases += std::string("(bus_alias \"") + levels[l] + "\" (members";
    // A holds B 64 times, B holds C, C holds D, and D holds 64 vectors of 1024 members, so a full
    // expansion of one {A} would give 64 * 64 * 64 * 64 * 1024, about 17 billion members. levels[l
    // + 1] is read only while l is below 3, which keeps the index inside the array.
    for (int k = 0; k < 64; ++k) aliases += l < 3 ? std::string(" \"") + levels[l + 1] + "\"" : " \"E[0..1023]\"";
    aliases += "))\n";
  }
  std::string labels;
  for (int k = 0; k < 4; ++k) labels += label("label", "{A}", 40, 30 + k);
  // All of these labels lie on one bus, and the upper index of W does not fit even a 64-bit
  // integer.
  const std::string text = sheet("s", aliases + bus(40, 30, 40, 100) + labels +
                                          label("label", "W[0..99999999999999999999]", 40, 100) +
                                          resistor("R1", 50, 50));
  const auto map = map_sheet_nets(text, netlist({{"/X", {"R1.1"}}}));
  // Reaching this line in reasonable time and memory is the main check; R1, which has nothing to
  // do with the bus, must still be mapped as usual.
  EXPECT_EQ(net_named(map, "/X").sheets.size(), 1u);
}

// ---- the JSON text ------------------------------------------------------------

TEST(NetJson, WritesTheExactForm) {
  // R1 turned by 90 degrees: its pin 1 lands 3.81 left of it, computed
  // through a rotation and written as the grid point it is.
  const std::string text = sheet("root", symbol("R", "R1", 100, 104.14, "90)") + wire(96.19, 104.14, 90, 104.14) +
                                             label("label", "A\\\"x", 90, 104.14) + junction(96.19, 104.14));
  // The quote in the name is escaped again in the JSON. The second net has no pins, and must still
  // be written, with empty arrays.
  std::vector<Net> nets = netlist({{"/A\"x", {"R1.1"}}, {"empty", {}}});
  // The netlist helper leaves the function empty, so it is set by hand to show that it reaches the
  // output.
  nets[0].nodes[0].function = "K";
  const auto map = map_sheet_nets(text, nets);
  // Whole numbers keep one decimal, so 90 is written as 90.0, and the computed 96.19 appears
  // without any rounding residue.
  EXPECT_EQ(nets_json(map),
            "{\"nets\":[{\"name\":\"/A\\\"x\",\"class\":\"Default\",\"pins\":[{\"ref\":\"R1\",\"pin\":\"1\","
            "\"function\":\"K\",\"type\":\"passive\"}],\"sheets\":[{\"path\":\"/root\",\"segments\":[[96.19,104.14,"
            "90.0,104.14]],\"junctions\":[[96.19,104.14]],\"labels\":[[90.0,104.14]],\"pins\":[{\"ref\":\"R1\","
            "\"pin\":\"1\",\"x\":96.19,\"y\":104.14}]}]},{\"name\":\"empty\",\"class\":\"Default\",\"pins\":[],"
            "\"sheets\":[]}]}");
}

// ---- the netlist text ---------------------------------------------------------

TEST(Netlist, ReadsNetsInOrderWithUnescapedTexts) {
  // The first node has no pinfunction and must yield an empty function rather than be refused, the
  // backslashes before the quotes must vanish from the name, and the net without nodes must be
  // kept.
  const auto nets = parse_netlist(R"net((export (version "E")
  (components (comp (ref "R1")))
  (nets
    (net (code "1") (name "/A \"q\"") (class "Default")
      (node (ref "R1") (pin "1") (pintype "passive"))
      (node (ref "U1") (pin "3") (pinfunction "IN(+)") (pintype "input")))
    (net (code "2") (name "GND") (class "power")))))net");
  // Asserted because the lines below dereference the result, which holds no netlist after a
  // failure.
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
  // An empty nets list is a valid result and differs from a text that has no nets form at all,
  // which the next test expects to be refused.
  EXPECT_TRUE(nets->empty());
}

// The four texts fail in different ways: nothing to read, another kind of KiCad file, a missing
// closing parenthesis, and a well-formed export without a nets form.
TEST(Netlist, RefusesTextsThatAreNotNetlists) {
  for (const char* text : {"", "(kicad_sch (version 1))", "(export (version \"E\")", "(export (version \"E\"))"}) {
    EXPECT_FALSE(parse_netlist(text)) << text;
  }
}

}  // namespace
}  // namespace quor
