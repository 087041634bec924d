// Sheets in KiCad 10's file formats, each read as kicad-cli 10.0.7 reads it
// (its netlist and BOM of the same sheet are written down beside each case),
// and the same text at KiCad 9's last format read as before.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "sch_parse/bom.h"
#include "sch_parse/hierarchy.h"
#include "sch_parse/netlist.h"
#include "sch_parse/nets.h"
#include "sch_parse/part_fields.h"
#include "sch_parse/project_files.h"
#include "sch_parse/sch_parse.h"

namespace quor {
namespace {

constexpr int kKicad9 = 20250114;
constexpr int kKicad10 = 20260306;

// R: pins 1 at (0 3.81) and 2 at (0 -3.81). GND and VLOC: global and local
// power symbols of a library other than "power". JP: pins 1 and 2 joined
// by a jumper group, 3 apart. DJ: two pins numbered 1, joined as jumpers.
// ST: a stacked pin [1-3] and a pin 4. DM: De Morgan bodies whose pins
// stand apart, with a pin numbered "~".
constexpr const char* kLibrary = R"lib(
  (lib_symbols
    (symbol "T:R" (symbol "R_0_1" (rectangle (start -1.016 -2.54) (end 1.016 2.54)))
      (symbol "R_1_1"
        (pin passive line (at 0 3.81 270) (length 1.27) (name "") (number "1"))
        (pin passive line (at 0 -3.81 90) (length 1.27) (name "") (number "2"))))
    (symbol "L:GND" (power global)
      (symbol "GND_1_1" (pin power_in line (at 0 0 270) (length 0) (hide yes) (name "GND") (number "1"))))
    (symbol "L:VLOC" (power local)
      (symbol "VLOC_1_1" (pin power_in line (at 0 0 270) (length 0) (hide yes) (name "VLOC") (number "1"))))
    (symbol "L:JP" (duplicate_pin_numbers_are_jumpers no) (jumper_pin_groups ("1" "2"))
      (symbol "JP_1_1"
        (pin passive line (at -5.08 0 0) (length 2.54) (name "") (number "1"))
        (pin passive line (at 5.08 0 180) (length 2.54) (name "") (number "2"))
        (pin passive line (at 0 -5.08 90) (length 2.54) (name "") (number "3"))))
    (symbol "L:DJ" (duplicate_pin_numbers_are_jumpers yes)
      (symbol "DJ_1_1"
        (pin passive line (at -5.08 0 0) (length 2.54) (name "") (number "1"))
        (pin passive line (at 5.08 0 180) (length 2.54) (name "") (number "1"))))
    (symbol "L:ST"
      (symbol "ST_1_1"
        (pin passive line (at -5.08 0 0) (length 2.54) (name "") (number "[1-3]"))
        (pin passive line (at 5.08 0 180) (length 2.54) (name "") (number "4"))))
    (symbol "L:DM" (body_styles demorgan)
      (symbol "DM_0_1" (rectangle (start -2.54 -2.54) (end 2.54 2.54)))
      (symbol "DM_0_2" (rectangle (start -5.08 -5.08) (end 5.08 5.08)))
      (symbol "DM_1_1"
        (pin passive line (at -5.08 0 0) (length 2.54) (name "") (number "1"))
        (pin passive line (at 5.08 0 180) (length 2.54) (name "") (number "~")))
      (symbol "DM_1_2"
        (pin passive line (at -7.62 2.54 0) (length 2.54) (name "") (number "1"))
        (pin passive line (at 7.62 2.54 180) (length 2.54) (name "") (number "~")))))
)lib";

std::string sheet(int version, const std::string& uuid, const std::string& items) {
  return "(kicad_sch (version " + std::to_string(version) +
         ") (generator \"eeschema\") (generator_version \"10.0\")"
         " (uuid \"" +
         uuid + "\") (paper \"A4\")" + kLibrary + items + ")\n";
}

// A placed symbol of library symbol `lib`, named `ref` on the instance `path`.
std::string placed(const std::string& lib, const std::string& ref, const std::string& value,
                   const std::string& at, const std::string& path, const std::string& extra = "",
                   const std::string& instance_extra = "") {
  return "(symbol (lib_id \"" + lib + "\") (at " + at + ") (unit 1) " + extra + " (uuid \"u-" + ref +
         "\")\n (property \"Reference\" \"" + ref + "\" (at 0 0 0) (hide yes))\n (property \"Value\" \"" +
         value + "\" (at 0 0 0) (hide yes))\n (instances (project \"t\" (path \"" + path +
         "\" (reference \"" + ref + "\") (unit 1) " + instance_extra + "))))\n";
}

std::string label(const std::string& name, const std::string& at) {
  return "(label \"" + name + "\" (at " + at + " 0))\n";
}

std::vector<std::string> references(const std::vector<Component>& parts) {
  std::vector<std::string> out;
  for (const Component& c : parts) out.push_back(c.reference);
  return out;
}

// Nets given as name -> "REF.PIN" members.
std::vector<Net> netlist(const std::vector<std::pair<std::string, std::vector<std::string>>>& nets) {
  std::vector<Net> out;
  for (const auto& [name, pins] : nets) {
    Net net{name, "Default", {}};
    for (const std::string& p : pins) {
      const std::size_t dot = p.find('.');
      net.nodes.push_back({p.substr(0, dot), p.substr(dot + 1), "", "passive"});
    }
    out.push_back(std::move(net));
  }
  return out;
}

// Every net as "NAME: REF.PIN@X,Y ..." over the sheets it reaches, then the problems.
std::string dump(const NetMap& map) {
  std::string out;
  for (const MappedNet& n : map.nets) {
    out += n.net.name + ":";
    for (const NetOnSheet& s : n.sheets) {
      for (const NetPinPosition& p : s.pins) {
        char xy[64];
        std::snprintf(xy, sizeof xy, "@%g,%g", p.x, p.y);
        out += " " + p.ref + "." + p.pin + xy;
      }
    }
    out += "\n";
  }
  for (const std::string& p : map.problems) out += "problem: " + p + "\n";
  return out;
}

constexpr const char* kRoot = "11111111-1111-1111-1111-111111111111";
const std::string kRootPath = std::string("/") + kRoot;

// ---- power symbols ----------------------------------------------------------

// kicad-cli 10 lists R1 alone in the BOM of this sheet and makes the power
// symbols no parts; at KiCad 9's format the reader keeps them, as before.
TEST(Kicad10Power, SymbolsWhoseDefinitionIsPowerAreNoParts) {
  const std::string items = placed("T:R", "R1", "1k", "100 100 0", kRootPath) +
                            placed("L:GND", "#PWR01", "GND", "100 103.81 0", kRootPath) +
                            placed("L:VLOC", "#PWR02", "VLOC", "100 96.19 0", kRootPath);
  EXPECT_EQ(references(parse_schematic(sheet(kKicad10, kRoot, items)).components),
            (std::vector<std::string>{"R1"}));
  EXPECT_EQ(references(parse_schematic(sheet(20250222, kRoot, items)).components),
            (std::vector<std::string>{"R1"}));
  EXPECT_EQ(references(parse_schematic(sheet(kKicad9, kRoot, items)).components),
            (std::vector<std::string>{"R1", "#PWR01", "#PWR02"}));
}

// A sub-sheet placed twice, each with a local and a global power symbol.
// kicad-cli 10's netlist: /VLOC {R1.1}, /sub/VLOC {R2.1}, /sub2/VLOC {R3.1},
// GND {R1.2 R2.2 R3.2}: a local power net stays on its sheet instance.
TEST(Kicad10Power, LocalPowerNetsStayOnTheirSheetInstance) {
  const std::string s1 = "22222222-2222-2222-2222-222222222222", s2 = "33333333-3333-3333-3333-333333333333";
  const auto sheet_box = [&](const std::string& name, const std::string& uuid, const std::string& y) {
    return "(sheet (at 150 " + y + ") (size 20 20) (uuid \"" + uuid + "\") (property \"Sheetname\" \"" +
           name + "\" (at 0 0 0)) (property \"Sheetfile\" \"sub.kicad_sch\" (at 0 0 0)))\n";
  };
  const std::string root = sheet(kKicad10, kRoot,
                                 placed("T:R", "R1", "1k", "100 100 0", kRootPath) +
                                     placed("L:GND", "#PWR01", "GND", "100 103.81 0", kRootPath) +
                                     placed("L:VLOC", "#PWR02", "VLOC", "100 96.19 0", kRootPath) +
                                     sheet_box("sub", s1, "50") + sheet_box("sub2", s2, "90"));
  // Each symbol of the sub-sheet names itself on both instances.
  const auto twice = [&](const std::string& lib, const std::string& ref1, const std::string& ref2,
                         const std::string& value, const std::string& at) {
    std::string s = placed(lib, ref1, value, at, kRootPath + "/" + s1);
    s.insert(s.find("(path"),
             "(path \"" + kRootPath + "/" + s2 + "\" (reference \"" + ref2 + "\") (unit 1)) ");
    return s;
  };
  const std::string sub = sheet(kKicad10, "44444444-4444-4444-4444-444444444444",
                                twice("T:R", "R2", "R3", "2k", "100 100 0") +
                                    twice("L:GND", "#PWR03", "#PWR05", "GND", "100 103.81 0") +
                                    twice("L:VLOC", "#PWR04", "#PWR06", "VLOC", "100 96.19 0"));
  const auto design =
      read_hierarchy("root.kicad_sch", files_in_memory({{"root.kicad_sch", root}, {"sub.kicad_sch", sub}}));
  ASSERT_TRUE(design.has_value());
  const auto map = map_nets(*design, netlist({{"/VLOC", {"R1.1"}},
                                              {"/sub/VLOC", {"R2.1"}},
                                              {"/sub2/VLOC", {"R3.1"}},
                                              {"GND", {"R1.2", "R2.2", "R3.2"}}}));
  EXPECT_EQ(dump(map),
            "/VLOC: R1.1@100,96.19\n"
            "/sub/VLOC: R2.1@100,96.19\n"
            "/sub2/VLOC: R3.1@100,96.19\n"
            "GND: R1.2@100,103.81 R2.2@100,103.81 R3.2@100,103.81\n");
  EXPECT_EQ(references(design_parts(*design)), (std::vector<std::string>{"R1", "R2", "R3"}));
}

// ---- "~" as a text ------------------------------------------------------------

// kicad-cli 10 names the pin "~" of DM in its netlist (/B: U1.~), and
// KiCad 10 itself writes an empty text as "" and a "~" as a "~".
TEST(Kicad10Tilde, IsATextFromItsFormatOn) {
  const std::string shown = "(property \"MPN\" \"~\" (at 10 10 0) (effects (font (size 1.27 1.27))))";
  for (const int version : {kKicad9, 20250227, kFormatTildeIsText, kKicad10}) {
    const bool text = version >= kFormatTildeIsText;
    const auto parts =
        parse_schematic(sheet(version, kRoot, placed("T:R", "R1", "1k", "100 100 0", kRootPath, shown)));
    ASSERT_EQ(parts.components.size(), 1u) << version;
    EXPECT_EQ(parts.components[0].boxes.size(), text ? 2u : 1u) << version;
    EXPECT_EQ(manufacturer_part_number(parts.components[0]), text ? "~" : "") << version;

    const std::string nets_sheet =
        sheet(version, kRoot,
              placed("L:DM", "U1", "DM", "50 100 0", kRootPath, "(body_style 1)") + label("B", "55.08 100"));
    const auto map = map_sheet_nets(nets_sheet, netlist({{"/B", {"U1.~"}}}));
    EXPECT_EQ(dump(map),
              text ? "/B: U1.~@55.08,100\n" : "/B:\nproblem: pin U1.~ of net \"/B\" is not on the drawing\n")
        << version;
  }
}

// ---- properties written the KiCad 10 way ---------------------------------------

TEST(Kicad10Properties, HideShowNameAndAutoplaceBesideTheEffects) {
  const std::string props =
      "(property \"A\" \"a\" (at 1 1 0) (hide yes) (show_name no) (do_not_autoplace no) (effects (font (size "
      "1 1))))"
      "(property \"B\" \"b\" (at 1 1 0) (show_name yes) (do_not_autoplace yes) (effects (font (size 1 1))))"
      "(property \"C\" \"c\" (at 1 1 0) (show_name) (do_not_autoplace) (effects (font (size 1 1)) (hide "
      "yes)))";
  const auto parts =
      parse_schematic(sheet(kKicad10, kRoot, placed("T:R", "R1", "1k", "100 100 0", kRootPath, props)));
  ASSERT_EQ(parts.components.size(), 1u);
  const auto& f = parts.components[0].fields;
  ASSERT_EQ(f.size(), 5u);
  EXPECT_EQ(f[0], (Field{"A", "a", true}));
  EXPECT_EQ(f[1], (Field{"B", "b", false}));
  EXPECT_EQ(f[2], (Field{"C", "c", true}));
  EXPECT_EQ(parts.components[0].boxes.size(), 2u);  // the body and B
}

// ---- body styles ----------------------------------------------------------------

// kicad-cli 10's netlist of U1 (body style 1) and U2 (body style 2) with
// labels on the pins of each one's own body: /A U1.1, /B U1.~, /C U2.1, /D U2.~.
TEST(Kicad10BodyStyle, APlacedSymbolHasTheDrawingAndPinsOfItsBody) {
  const std::string items = placed("L:DM", "U1", "DM", "50 100 0", kRootPath, "(body_style 1)") +
                            placed("L:DM", "U2", "DM", "100 100 0", kRootPath, "(body_style 2)") +
                            label("A", "44.92 100") + label("B", "55.08 100") + label("C", "92.38 97.46") +
                            label("D", "107.62 97.46");
  const auto kicad10 = parse_schematic(sheet(kKicad10, kRoot, items)).components;
  ASSERT_EQ(kicad10.size(), 2u);
  EXPECT_EQ(kicad10[0].bbox, (BBox{44.92, 97.46, 55.08, 102.54}));
  EXPECT_EQ(kicad10[1].bbox, (BBox{92.38, 94.92, 107.62, 105.08}));
  EXPECT_EQ(kicad10[0].pin_count, 2u);
  EXPECT_EQ(kicad10[1].pin_count, 2u);
  // At KiCad 9's format every body's drawing and pins count, as before.
  const auto kicad9 = parse_schematic(sheet(kKicad9, kRoot, items)).components;
  ASSERT_EQ(kicad9.size(), 2u);
  EXPECT_EQ(kicad9[0].bbox, (BBox{42.38, 94.92, 57.62, 105.08}));
  EXPECT_EQ(kicad9[0].pin_count, 4u);

  const auto map =
      map_sheet_nets(sheet(kKicad10, kRoot, items),
                     netlist({{"/A", {"U1.1"}}, {"/B", {"U1.~"}}, {"/C", {"U2.1"}}, {"/D", {"U2.~"}}}));
  EXPECT_EQ(dump(map),
            "/A: U1.1@44.92,100\n/B: U1.~@55.08,100\n/C: U2.1@92.38,97.46\n/D: U2.~@107.62,97.46\n");
}

// ---- stacked pins and jumpers ------------------------------------------------------

// kicad-cli 10 expands these numbers so; a malformed one stays one pin.
TEST(StackedPinNumbers, Cases) {
  struct Case {
    const char* number;
    std::vector<std::string> pins;
  };
  const std::vector<Case> cases = {
      {"[1-3,5]", {"1", "2", "3", "5"}},
      {"[A1-A3]", {"A1", "A2", "A3"}},
      {"[7]", {"7"}},
      {"[B2,C4-C5]", {"B2", "C4", "C5"}},
      {"[10-12]", {"10", "11", "12"}},
      {"[ 1 - 2 , 4 ]", {"1", "2", "4"}},
      {"[9-8]", {"[9-8]"}},
      {"[x", {"[x"}},
      {"[A1-B2]", {"[A1-B2]"}},
      {"[]", {"[]"}},
      {"12", {"12"}},
  };
  for (const auto& c : cases) EXPECT_EQ(stacked_pin_numbers(c.number), c.pins) << c.number;
  EXPECT_EQ(stacked_pin_numbers("[1-99999999]").size(), 4096u);
}

// kicad-cli 10's netlist of this sheet: the jumper group joins JP1's pins 1
// and 2 (/A), the duplicate pin numbers join JP2's two pins 1 (/D), and the
// stacked pin of U1 is pins 1, 2 and 3 (/F).
TEST(Kicad10Pins, StackedPinsAndJumpersConnectAsKicadSays) {
  std::string items = placed("L:JP", "JP1", "JP", "50 100 0", kRootPath) + label("A", "44.92 100") +
                      label("B", "55.08 100") + placed("L:DJ", "JP2", "DJ", "50 150 0", kRootPath) +
                      label("D", "44.92 150") + label("E", "55.08 150") +
                      placed("L:ST", "U1", "ST", "50 200 0", kRootPath) + label("F", "44.92 200");
  const char* names = "ABDEF";
  for (int k = 0; k < 5; ++k) {
    const std::string x = std::to_string(100 + 20 * k);
    items += placed("T:R", "R" + std::to_string(k + 1), "1k", x + " 100 0", kRootPath) +
             label(std::string(1, names[k]), x + " 96.19");
  }
  const auto nets = netlist({{"/A", {"JP1.1", "JP1.2", "R1.1", "R2.1"}},
                             {"/D", {"JP2.1", "R3.1", "R4.1"}},
                             {"/F", {"R5.1", "U1.1", "U1.2", "U1.3"}}});
  EXPECT_EQ(dump(map_sheet_nets(sheet(kKicad10, kRoot, items), nets)),
            "/A: JP1.1@44.92,100 JP1.2@55.08,100 R1.1@100,96.19 R2.1@120,96.19\n"
            "/D: JP2.1@44.92,150 JP2.1@55.08,150 R3.1@140,96.19 R4.1@160,96.19\n"
            "/F: U1.1@44.92,200 U1.2@44.92,200 U1.3@44.92,200 R5.1@180,96.19\n");
  // Before stacked pins, "[1-3]" is one pin of that name.
  EXPECT_EQ(dump(map_sheet_nets(sheet(20250610, kRoot, items), netlist({{"/F", {"R5.1", "U1.[1-3]"}}}))),
            "/F: U1.[1-3]@44.92,200 R5.1@180,96.19\n");
}

// ---- bus aliases in the project file ---------------------------------------------------

// The bus {USB} on the root meets the bus {USB} of the sheet "sub" through a
// sheet pin; each sheet has resistors on labels D_P and D_N. The members meet
// only where USB is an alias of D_P and D_N. Aliases given as NAME:A,B.
struct BusAliasCase {
  int version;
  const char* sheet_alias;                                             // in both sheets, "" for none
  const char* project_alias;                                           // in root.kicad_pro, "" for none
  std::vector<std::pair<std::string, std::vector<std::string>>> nets;  // kicad-cli's netlist
};

std::map<std::string, std::string> bus_alias_design(const BusAliasCase& c) {
  const auto alias = [](std::string written, bool json) {
    if (written.empty()) return std::string();
    const std::size_t colon = written.find(':');
    std::string name = written.substr(0, colon), members;
    for (std::size_t from = colon + 1; from <= written.size();) {
      const std::size_t comma = std::min(written.find(',', from), written.size());
      members += (members.empty() ? "\"" : (json ? ", \"" : " \"")) + written.substr(from, comma - from) + "\"";
      from = comma + 1;
    }
    return json ? "{\"meta\": {\"version\": 3}, \"schematic\": {\"bus_aliases\": {\"" + name + "\": [" +
                      members + "]}}}\n"
                : "(bus_alias \"" + name + "\" (members " + members + "))\n";
  };
  const std::string sub_uuid = "22222222-2222-2222-2222-222222222222", sub_path = kRootPath + "/" + sub_uuid;
  const std::string root =
      sheet(c.version, kRoot,
            alias(c.sheet_alias, false) + placed("T:R", "R1", "1k", "100 100 0", kRootPath) +
                label("D_P", "100 96.19") + placed("T:R", "R2", "1k", "120 100 0", kRootPath) +
                label("D_N", "120 96.19") + "(bus (pts (xy 130 60) (xy 150 60)))\n" +
                label("{USB}", "135 60") + "(sheet (at 150 50) (size 20 20) (uuid \"" + sub_uuid +
                "\") (property \"Sheetname\" \"sub\" (at 150 49 0)) (property \"Sheetfile\" "
                "\"sub.kicad_sch\" (at 150 "
                "71 0)) (pin \"{USB}\" bidirectional (at 150 60 180)))\n");
  const std::string sub =
      sheet(c.version, "33333333-3333-3333-3333-333333333333",
            alias(c.sheet_alias, false) + placed("T:R", "R3", "1k", "100 100 0", sub_path) +
                label("D_P", "100 96.19") + placed("T:R", "R4", "1k", "120 100 0", sub_path) +
                label("D_N", "120 96.19") + "(bus (pts (xy 40 60) (xy 60 60)))\n" +
                "(hierarchical_label \"{USB}\" (shape bidirectional) (at 40 60 0))\n");
  std::map<std::string, std::string> files{{"root.kicad_sch", root}, {"sub.kicad_sch", sub}};
  if (*c.project_alias) files.emplace("root.kicad_pro", alias(c.project_alias, true));
  return files;
}

// kicad-cli 10.0.7 reads the project's aliases beside the sheets' own, a
// sheet's definition winning for a name both define; kicad-cli 9.0.8 reads
// only the sheets' (and it is KiCad 9 that reads a design of its format).
TEST(Kicad10BusAliases, TheProjectsAliasesJoinBusMembers) {
  const std::vector<std::pair<std::string, std::vector<std::string>>> joined = {{"/D_N", {"R2.1", "R4.1"}},
                                                                                {"/D_P", {"R1.1", "R3.1"}}};
  const std::vector<std::pair<std::string, std::vector<std::string>>> apart = {
      {"/D_N", {"R2.1"}}, {"/D_P", {"R1.1"}}, {"/sub/D_N", {"R4.1"}}, {"/sub/D_P", {"R3.1"}}};
  const BusAliasCase cases[] = {
      {kKicad10, "", "USB:D_P,D_N", joined},
      {kKicad10, "", "", apart},
      {20250610, "", "USB:D_P,D_N", joined},
      {kKicad10, "OTHER:A,B", "USB:D_P,D_N", joined},
      {kKicad10,
       "USB:D_P",
       "USB:X,Y",
       {{"/D_N", {"R2.1"}}, {"/D_P", {"R1.1", "R3.1"}}, {"/sub/D_N", {"R4.1"}}}},
      {kKicad10, "USB:D_P,D_N", "", joined},
      {kKicad9, "", "USB:D_P,D_N", apart},
  };
  for (const BusAliasCase& c : cases) {
    SCOPED_TRACE(std::to_string(c.version) + " sheets " + c.sheet_alias + " project " + c.project_alias);
    const auto design = read_hierarchy("root.kicad_sch", files_in_memory(bus_alias_design(c)));
    ASSERT_TRUE(design.has_value()) << design.error().message;
    const auto map = map_nets(*design, netlist(c.nets));
    EXPECT_TRUE(map.problems.empty()) << dump(map);
  }
}

TEST(ReadProjectSettings, BusAliases) {
  struct Case {
    const char* json;
    std::map<std::string, std::vector<std::string>> aliases;
  };
  const Case cases[] = {
      {R"({"schematic": {"bus_aliases": {"USB": ["D_P", "D_N"], "I2C": ["SDA", "SCL"]}}})",
       {{"I2C", {"SDA", "SCL"}}, {"USB", {"D_P", "D_N"}}}},
      {R"({"schematic": {"bus_aliases": {"A": "B", "C": [1, "D", null]}}})", {{"C", {"D"}}}},
      {R"({"schematic": {"bus_aliases": ["A"]}})", {}},
      {R"({"schematic": {}})", {}},
      {R"({"schematic": {"bus_aliases": {"A": ["B"]})", {}},
      {"", {}},
      {"[]", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(read_project_settings(c.json).bus_aliases, c.aliases) << c.json;
}

// ---- several top-level sheets ------------------------------------------------------------

// multi.kicad_pro lists two top-level sheets: multi.kicad_sch as "multi" and
// second.kicad_sch as "Second" under a uuid other than the file's own; the
// second places the sheet "child". Each sheet has a resistor on a local
// label L (pin 1) and a global label G (pin 2). The symbols of the second
// and of the child name themselves RB, RB3 under the file's uuid and RT, RT3
// under the project's.
constexpr const char* kMultiA = "aaaaaaaa-1111-1111-1111-111111111111";
constexpr const char* kMultiB = "bbbbbbbb-2222-2222-2222-222222222222";
constexpr const char* kMultiTopB = "ffffffff-5555-5555-5555-555555555555";
constexpr const char* kMultiBox = "cccccccc-3333-3333-3333-333333333333";

std::map<std::string, std::string> multi_design(int version,
                                                const std::string& first_file = "multi.kicad_sch") {
  const auto resistor = [](const std::string& ref, const std::string& path, const std::string& other_ref = "",
                           const std::string& other_path = "") {
    std::string s = placed("T:R", ref, "1k", "100 100 0", path) + label("L", "100 96.19") +
                    "(global_label \"G\" (shape input) (at 100 103.81 0))\n";
    if (!other_ref.empty()) {
      s.insert(s.find("(path"), "(path \"" + other_path + "\" (reference \"" + other_ref + "\") (unit 1)) ");
    }
    return s;
  };
  const std::string a = std::string("/") + kMultiA, b = std::string("/") + kMultiB,
                    top_b = std::string("/") + kMultiTopB;
  const std::string box = std::string("(sheet (at 150 50) (size 20 20) (uuid \"") + kMultiBox +
                          "\") (property \"Sheetname\" \"child\" (at 150 49 0)) (property \"Sheetfile\" "
                          "\"child.kicad_sch\" (at 150 71 0)))\n";
  return {
      {"multi.kicad_sch", sheet(version, kMultiA, resistor("R1", a))},
      {"second.kicad_sch", sheet(version, kMultiB, resistor("RB", b, "RT", top_b) + box)},
      {"child.kicad_sch", sheet(version, "dddddddd-4444-4444-4444-444444444444",
                                resistor("RB3", b + "/" + kMultiBox, "RT3", top_b + "/" + kMultiBox))},
      {"multi.kicad_pro", std::string("{\"schematic\": {\"top_level_sheets\": [{\"filename\": \"") +
                              first_file + "\", \"name\": \"multi\", \"uuid\": \"" + kMultiA +
                              "\"}, {\"filename\": \"second.kicad_sch\", \"name\": \"Second\", \"uuid\": \"" +
                              kMultiTopB + "\"}]}}"}};
}

std::string instances(const Hierarchy& h) {
  std::string out;
  for (std::size_t i = 0; i < h.instances.size(); ++i) {
    const SheetInstance& s = h.instances[i];
    out += std::string(2 * s.depth, ' ') + "[" + s.name + "] " + s.path + " " + s.file + " -> " +
           kicad_plot_stem(h, i) + ".svg\n";
  }
  return out;
}

// kicad-cli 10.0.7 given multi.kicad_sch draws multi.svg, second.svg and
// second-child.svg, and lists /multi/L {R1.1}, /Second/L {RT.1},
// /Second/child/L {RT3.1}, G {R1.2 RT.2 RT3.2}.
TEST(Kicad10TopLevelSheets, AreFollowedFromTheFileNamedLikeTheProject) {
  const auto design = read_hierarchy("multi.kicad_sch", files_in_memory(multi_design(kKicad10)));
  ASSERT_TRUE(design.has_value()) << design.error().message;
  EXPECT_EQ(
      instances(*design),
      "[multi] /aaaaaaaa-1111-1111-1111-111111111111 multi.kicad_sch -> multi.svg\n"
      "[Second] /ffffffff-5555-5555-5555-555555555555 second.kicad_sch -> second.svg\n"
      "  [child] /ffffffff-5555-5555-5555-555555555555/cccccccc-3333-3333-3333-333333333333 child.kicad_sch "
      "-> second-child.svg\n");
  const auto map = map_nets(*design, netlist({{"/Second/L", {"RT.1"}},
                                              {"/Second/child/L", {"RT3.1"}},
                                              {"/multi/L", {"R1.1"}},
                                              {"G", {"R1.2", "RT.2", "RT3.2"}}}));
  EXPECT_EQ(dump(map),
            "/Second/L: RT.1@100,96.19\n"
            "/Second/child/L: RT3.1@100,96.19\n"
            "/multi/L: R1.1@100,96.19\n"
            "G: R1.2@100,103.81 RT.2@100,103.81 RT3.2@100,103.81\n");
  EXPECT_EQ(references(design_parts(*design)), (std::vector<std::string>{"R1", "RT", "RT3"}));
}

// Where kicad-cli draws one root only. kicad-cli 10.0.7 given second.kicad_sch
// (no project of that name) draws second.svg and second-child.svg; given
// multi.kicad_sch while the project does not list it, multi.svg alone;
// kicad-cli 9.0.8, which reads no top-level sheets, multi.svg alone.
TEST(Kicad10TopLevelSheets, OneRootWhereKicadReadsOne) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> files;
    const char* root;
    std::string instances;
  };
  const Case cases[] = {
      {"another top-level sheet as the root", multi_design(kKicad10), "second.kicad_sch",
       "[] /bbbbbbbb-2222-2222-2222-222222222222 second.kicad_sch -> second.svg\n"
       "  [child] /bbbbbbbb-2222-2222-2222-222222222222/cccccccc-3333-3333-3333-333333333333 child.kicad_sch "
       "-> "
       "second-child.svg\n"},
      {"a root the project does not list", multi_design(kKicad10, "third.kicad_sch"), "multi.kicad_sch",
       "[] /aaaaaaaa-1111-1111-1111-111111111111 multi.kicad_sch -> multi.svg\n"},
      {"KiCad 9's format", multi_design(kKicad9), "multi.kicad_sch",
       "[] /aaaaaaaa-1111-1111-1111-111111111111 multi.kicad_sch -> multi.svg\n"},
  };
  for (const Case& c : cases) {
    const auto design = read_hierarchy(c.root, files_in_memory(c.files));
    ASSERT_TRUE(design.has_value()) << c.name << ": " << design.error().message;
    EXPECT_EQ(instances(*design), c.instances) << c.name;
  }
}

// kicad-cli 10.0.7 leaves out a top-level sheet whose file is missing: with
// second.kicad_sch gone it draws multi.svg alone and lists /L {R1.1}, as for
// a design with one root; with a third top-level sheet "Third" listed too,
// it draws multi.svg and third.svg and lists /multi/L and /Third/L.
TEST(Kicad10TopLevelSheets, MissingFilesAndDrawingNamesThatCollide) {
  auto files = multi_design(kKicad10);
  files.erase("second.kicad_sch");
  for (const bool placeholders : {false, true}) {
    const auto missing =
        read_hierarchy("multi.kicad_sch", files_in_memory(files), {.placeholders = placeholders});
    ASSERT_TRUE(missing.has_value()) << missing.error().message;
    EXPECT_EQ(instances(*missing), "[] /aaaaaaaa-1111-1111-1111-111111111111 multi.kicad_sch -> multi.svg\n");
    EXPECT_TRUE(missing->warnings.empty());
  }
  files["third.kicad_sch"] = sheet(kKicad10, "abababab-1111-1111-1111-111111111111", "");
  files["multi.kicad_pro"].insert(files["multi.kicad_pro"].rfind(']'),
                                  ", {\"filename\": \"third.kicad_sch\", \"name\": \"Third\", \"uuid\": "
                                  "\"abababab-1111-1111-1111-111111111111\"}");
  const auto two_left = read_hierarchy("multi.kicad_sch", files_in_memory(files));
  ASSERT_TRUE(two_left.has_value()) << two_left.error().message;
  EXPECT_EQ(instances(*two_left),
            "[multi] /aaaaaaaa-1111-1111-1111-111111111111 multi.kicad_sch -> multi.svg\n"
            "[Third] /abababab-1111-1111-1111-111111111111 third.kicad_sch -> third.svg\n");

  // The top-level sheet second.kicad_sch renamed multi-child.kicad_sch is
  // drawn as multi-child.svg, as the sheet "child" of multi.kicad_sch is.
  files = multi_design(kKicad10);
  files["multi.kicad_sch"].insert(
      files["multi.kicad_sch"].rfind(')'),
      "(sheet (at 150 50) (size 20 20) (uuid \"eeee\") (property \"Sheetname\" "
      "\"child\" (at 0 0 0)) (property \"Sheetfile\" \"child.kicad_sch\" (at 0 0 0)))\n");
  files["multi-child.kicad_sch"] = files["second.kicad_sch"];
  files.erase("second.kicad_sch");
  const std::string pro = files["multi.kicad_pro"];
  files["multi.kicad_pro"] = pro.substr(0, pro.find("second.kicad_sch")) + "multi-child.kicad_sch" +
                             pro.substr(pro.find("second.kicad_sch") + 16);
  const auto collide = read_hierarchy("multi.kicad_sch", files_in_memory(files));
  ASSERT_FALSE(collide.has_value());
  EXPECT_EQ(
      collide.error().message,
      "sheet \"child\" in multi.kicad_sch and the top-level sheet multi-child.kicad_sch would both be drawn "
      "as multi-child.svg: rename one of them");
}

// ---- rule areas and groups ------------------------------------------------------------

// kicad-cli 10's BOM of this sheet: R1, R2 and R3 DNP (their boxes touch the
// DNP area: R1 inside, R2 across its edge, R3 with only a pin end inside),
// R4 excluded from the BOM and the board, R5 plain. The group changes nothing.
TEST(Kicad10RuleAreas, SymbolsTouchingAnAreaTakeItsFlags) {
  const auto area = [](const std::string& pts, const std::string& flags) {
    return "(rule_area " + flags + " (polyline (pts " + pts +
           ") (stroke (width 0) (type dash)) (fill (type none))))\n";
  };
  const std::string items =
      area("(xy 90 90) (xy 130 90) (xy 130 110) (xy 90 110)",
           "(exclude_from_sim no) (in_bom yes) (on_board yes) (dnp yes)") +
      placed("T:R", "R1", "1k", "100 100 0", kRootPath) + placed("T:R", "R2", "1k", "120 108 0", kRootPath) +
      placed("T:R", "R3", "1k", "125 113 0", kRootPath) +
      area("(xy 190 90) (xy 210 90) (xy 210 110) (xy 190 110)",
           "(exclude_from_sim yes) (in_bom no) (on_board no) (dnp no)") +
      placed("T:R", "R4", "1k", "200 100 0", kRootPath) + placed("T:R", "R5", "1k", "300 100 0", kRootPath) +
      "(group \"g1\" (uuid \"g-1\") (members \"u-R1\" \"u-R5\"))\n";
  std::string flags;
  for (const Component& c : parse_schematic(sheet(kKicad10, kRoot, items)).components) {
    flags += c.reference + (c.dnp ? " dnp" : "") + (c.in_bom ? "" : " not-in-bom") +
             (c.on_board ? "" : " not-on-board") + (c.exclude_from_sim ? " no-sim" : "") + "\n";
  }
  EXPECT_EQ(flags, "R1 dnp\nR2 dnp\nR3 dnp\nR4 not-in-bom not-on-board no-sim\nR5\n");
  const Bom bom = group_bom(sheet_parts(sheet(kKicad10, kRoot, items)));
  ASSERT_EQ(bom.lines.size(), 1u);
  EXPECT_EQ(bom.lines[0].refs, (std::vector<std::string>{"R1", "R2", "R3", "R5"}));
  EXPECT_TRUE(bom.lines[0].dnp);
  ASSERT_EQ(bom.excluded.size(), 1u);
  EXPECT_EQ(bom.excluded[0].refs, (std::vector<std::string>{"R4"}));
  // Before rule areas carried flags, nothing changes.
  for (const Component& c : parse_schematic(sheet(20250513, kRoot, items)).components) {
    EXPECT_FALSE(c.dnp) << c.reference;
    EXPECT_TRUE(c.in_bom) << c.reference;
  }
}

// ---- variants -------------------------------------------------------------------------

// kicad-cli 10's default BOM lists R1 as 1k (the variant V1 drops it from
// the BOM of `--variant V1` only).
TEST(Kicad10Variants, AreKeptApartFromTheInstancesOwnFields) {
  const std::string variant =
      "(variant (name \"V1\") (dnp yes) (in_bom no) (field (name \"Value\") (value \"2k\"))"
      " (field (name \"Reference\") (value \"RX9\")) (reference \"RX8\") (value \"3k\") (unit 2))";
  const auto parts =
      parse_schematic(sheet(kKicad10, kRoot, placed("T:R", "R1", "1k", "100 100 0", kRootPath, "", variant)),
                      kRootPath)
          .components;
  ASSERT_EQ(parts.size(), 1u);
  EXPECT_EQ(parts[0].reference, "R1");
  EXPECT_EQ(parts[0].value, "1k");
  EXPECT_EQ(parts[0].unit, 1u);
  EXPECT_FALSE(parts[0].dnp);
  EXPECT_TRUE(parts[0].in_bom);
  ASSERT_EQ(parts[0].variants.size(), 1u);
  const SymbolVariant& v = parts[0].variants[0];
  EXPECT_EQ(v.name, "V1");
  EXPECT_EQ(v.dnp, true);
  EXPECT_EQ(v.in_bom, false);
  EXPECT_EQ(v.on_board, std::nullopt);
  EXPECT_EQ(v.fields, (std::vector<Field>{{"Value", "2k", false}, {"Reference", "RX9", false}}));
}

TEST(SheetFormatVersion, Cases) {
  EXPECT_EQ(sheet_format_version("(kicad_sch (version 20260306) (uuid \"x\"))"), 20260306);
  EXPECT_EQ(sheet_format_version("(kicad_sch\n\t(version 20250114)\n)"), 20250114);
  EXPECT_EQ(sheet_format_version("(kicad_sch (uuid \"x\") (lib_symbols (version 1)))"), 0);
  EXPECT_EQ(sheet_format_version("(kicad_sch (version x))"), 0);
  EXPECT_EQ(sheet_format_version("(version 20260306)"), 0);
}

}  // namespace
}  // namespace quor
