#include "sch_parse/bom.h"

#include <gtest/gtest.h>

namespace quor {
namespace {

// A placed part with its Reference/Value/Footprint fields and any others.
Component part(std::string ref, std::string value, std::string footprint = "R_0603",
               std::vector<Field> extra = {}) {
  Component c;
  c.reference = ref;
  c.value = value;
  c.footprint = footprint;
  c.fields = {{"Reference", ref}, {"Value", value}, {"Footprint", footprint}};
  c.fields.insert(c.fields.end(), extra.begin(), extra.end());
  return c;
}

TEST(Bom, NaturalOrder) {
  struct Case {
    const char* a;
    const char* b;
    int sign;
  };
  const Case cases[] = {
      {"R2", "R10", -1},    {"R10", "R10", 0},  {"R9", "R10", -1},
      {"r11", "R10", 1},    {"R10", "RV1", -1}, {"C1", "R1", -1},
      {"U1A", "U1B", -1},   {"R007", "R7", 0},  {"R1", "R1.5", -1},
      {"#PWR01", "C1", -1}, {"", "R1", -1},     {"R99999999999999999999", "R100000000000000000000", -1},
      {"D1", "D", 1},
  };
  for (const auto& c : cases) {
    const int got = natural_compare(c.a, c.b);
    EXPECT_EQ((got > 0) - (got < 0), c.sign) << c.a << " vs " << c.b;
    const int back = natural_compare(c.b, c.a);
    EXPECT_EQ((back > 0) - (back < 0), -c.sign) << c.b << " vs " << c.a;
  }
}

TEST(Bom, GroupsByValueAndFootprintInNaturalOrder) {
  const std::vector<Component> parts = {
      part("R10", "10k"),          part("C3", "100n", "C_0402"), part("R2", "10k"),
      part("R1", "10k", "R_0805"), part("C1", "100n", "C_0402"), part("Q1", "10k"),
  };
  const Bom bom = group_bom(parts);
  ASSERT_EQ(bom.lines.size(), 3u);
  EXPECT_EQ(bom.lines[0].refs, (std::vector<std::string>{"C1", "C3"}));
  EXPECT_EQ(bom.lines[0].value, "100n");
  EXPECT_EQ(bom.lines[0].footprint, "C_0402");
  EXPECT_EQ(bom.lines[0].qty, 2u);
  // Different prefixes share a line when value and footprint agree.
  EXPECT_EQ(bom.lines[1].refs, (std::vector<std::string>{"Q1", "R2", "R10"}));
  EXPECT_EQ(bom.lines[1].qty, 3u);
  EXPECT_EQ(bom.lines[2].refs, (std::vector<std::string>{"R1"}));
  EXPECT_EQ(bom.lines[2].footprint, "R_0805");
  EXPECT_TRUE(bom.excluded.empty());
}

TEST(Bom, UnitsOfOnePartCountOnce) {
  std::vector<Component> parts = {part("U2", "74HC125", "DIP-14"), part("U2", "74HC125", "DIP-14"),
                                  part("U1", "74HC125", "DIP-14"), part("U2", "74HC125", "DIP-14")};
  for (unsigned i = 0; i < parts.size(); ++i) parts[i].unit = i + 1;
  const Bom bom = group_bom(parts);
  ASSERT_EQ(bom.lines.size(), 1u);
  EXPECT_EQ(bom.lines[0].refs, (std::vector<std::string>{"U1", "U2"}));
  EXPECT_EQ(bom.lines[0].qty, 2u);
}

TEST(Bom, ExcludedPartsAndDnp) {
  std::vector<Component> parts = {part("R1", "10k"), part("R2", "10k"), part("TP1", "TestPoint", "TP"),
                                  part("TP2", "TestPoint", "TP"), part("R3", "1k")};
  parts[1].dnp = true;
  parts[2].in_bom = false;
  parts[3].in_bom = false;
  parts[4].dnp = true;
  const Bom bom = group_bom(parts);
  ASSERT_EQ(bom.lines.size(), 2u);
  EXPECT_EQ(bom.lines[0].refs, (std::vector<std::string>{"R1", "R2"}));
  EXPECT_TRUE(bom.lines[0].dnp);
  EXPECT_EQ(bom.lines[1].refs, (std::vector<std::string>{"R3"}));
  EXPECT_TRUE(bom.lines[1].dnp);
  ASSERT_EQ(bom.excluded.size(), 1u);
  EXPECT_EQ(bom.excluded[0].refs, (std::vector<std::string>{"TP1", "TP2"}));
  EXPECT_FALSE(bom.excluded[0].dnp);
}

TEST(Bom, GroupingFields) {
  const std::vector<Component> parts = {
      part("R1", "10k", "R_0603", {{"MPN", "A"}}), part("R2", "10k", "R_0603", {{"MPN", "B"}}),
      part("C1", "10k", "R_0603", {{"MPN", "A"}}), part("R3", "1k", "R_0603", {{"MPN", "A"}})};
  struct Case {
    std::vector<std::string> group_by;
    std::vector<std::vector<std::string>> lines;
  };
  const std::vector<Case> cases = {
      {{"Value", "Footprint"}, {{"C1", "R1", "R2"}, {"R3"}}},
      {{"mpn"}, {{"C1", "R1", "R3"}, {"R2"}}},
      {{"Reference", "Value"}, {{"C1"}, {"R1", "R2"}, {"R3"}}},
      {{"Footprint"}, {{"C1", "R1", "R2", "R3"}}},
      {{}, {{"C1"}, {"R1"}, {"R2"}, {"R3"}}},
  };
  for (const auto& c : cases) {
    const Bom bom = group_bom(parts, c.group_by);
    std::vector<std::vector<std::string>> got;
    for (const auto& line : bom.lines) got.push_back(line.refs);
    EXPECT_EQ(got, c.lines) << ::testing::PrintToString(c.group_by);
  }
}

TEST(Bom, TextVariablesResolveForShowingButNotForGrouping) {
  const std::vector<Component> parts = {
      part("R1", "${SIM.PARAMS}", "", {{"Sim.Params", "r=5"}}),
      part("C1", "${SIM.PARAMS}", "", {{"Sim.Params", "c=100u"}, {"Note", "${NONE}"}}),
      part("R2", "${SIM.PARAMS}", "", {{"Sim.Params", "r=5"}}),
  };
  const Bom bom = group_bom(parts);
  ASSERT_EQ(bom.lines.size(), 1u);
  EXPECT_EQ(bom.lines[0].refs, (std::vector<std::string>{"C1", "R1", "R2"}));
  EXPECT_EQ(bom.lines[0].value, "c=100u,r=5");
  const std::vector<std::pair<std::string, std::string>> want = {{"Sim.Params", "c=100u, r=5"},
                                                                 {"Note", "${NONE}"}};
  EXPECT_EQ(bom.lines[0].fields, want);
}

TEST(Bom, OtherFieldsOfALine) {
  const std::vector<Component> parts = {
      part("R2", "10k", "R_0603", {{"Datasheet", "~"}, {"MPN", "RC0603"}, {"LCSC", "C25804"}, {"Note", " "}}),
      part("R1", "10k", "R_0603", {{"MPN", "RC0603"}, {"Tolerance", "1%"}, {"LCSC", "C99"}}),
  };
  const Bom bom = group_bom(parts);
  ASSERT_EQ(bom.lines.size(), 1u);
  // R1 first: its names lead, R2's new names follow; disagreeing values are joined.
  const std::vector<std::pair<std::string, std::string>> want = {
      {"MPN", "RC0603"}, {"Tolerance", "1%"}, {"LCSC", "C99, C25804"}, {"Datasheet", "~"}};
  EXPECT_EQ(bom.lines[0].fields, want);
}

TEST(Bom, SheetReadAloneTakesItsRootInstanceNamesWithoutPseudoParts) {
  const std::string sheet = R"((kicad_sch (version 20231120) (uuid "root-1")
  (lib_symbols
    (symbol "mylib:VCC" (power) (pin_names (offset 0)) (property "Reference" "#PWR" (at 0 0 0)))
    (symbol "mylib:LOGO" (property "Reference" "#LOGO" (at 0 0 0))))
  (symbol (lib_id "mylib:VCC") (at 30 10 0) (unit 1)
    (property "Reference" "#PWR02" (at 0 0 0))
    (property "Value" "VCC" (at 0 0 0)))
  (symbol (lib_id "mylib:LOGO") (at 40 10 0) (unit 1)
    (property "Reference" "#LOGO1" (at 0 0 0))
    (property "Value" "Logo" (at 0 0 0)))
  (symbol (lib_id "Device:R") (at 10 10 0) (unit 1) (uuid "s1")
    (property "Reference" "R?" (at 0 0 0))
    (property "Value" "10k" (at 0 0 0))
    (property "MPN" "RC0603FR-0710KL" (at 0 0 0))
    (instances (project "p" (path "/root-1" (reference "R7") (unit 1)))))
  (symbol (lib_id "power:GND") (at 20 10 0) (unit 1)
    (property "Reference" "#PWR01" (at 0 0 0))
    (property "Value" "GND" (at 0 0 0))))
)";
  // Power symbols of any library and other '#' references are left out.
  const auto parts = sheet_parts(sheet);
  ASSERT_EQ(parts.size(), 1u);
  EXPECT_EQ(parts[0].reference, "R7");
  const Bom bom = group_bom(parts);
  ASSERT_EQ(bom.lines.size(), 1u);
  EXPECT_EQ(bom.lines[0].lookup_mpn, "RC0603FR-0710KL");
}

}  // namespace
}  // namespace quor
