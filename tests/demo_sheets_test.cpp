// Every KiCad demo sheet installed on this machine is read; a few sheets are
// checked against facts read off the files by hand.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "sch_parse/sch_parse.h"

namespace quor {
namespace {

namespace fs = std::filesystem;

const fs::path kDemos = "/usr/share/kicad/demos";

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return std::move(out).str();
}

std::vector<const Component*> with_reference(const ParsedSheet& sheet, const std::string& reference) {
  std::vector<const Component*> out;
  for (const auto& c : sheet.components) {
    if (c.reference == reference) out.push_back(&c);
  }
  return out;
}

TEST(DemoSheets, EverySheetParses) {
  ASSERT_TRUE(fs::is_directory(kDemos)) << kDemos << " is missing: install the KiCad demos";
  std::size_t sheets = 0, components = 0;
  for (const auto& entry : fs::recursive_directory_iterator(kDemos)) {
    if (!entry.is_regular_file() || entry.path().extension() != ".kicad_sch") continue;
    const std::string text = read_file(entry.path());
    ASSERT_FALSE(text.empty()) << entry.path();
    const ParsedSheet sheet = parse_schematic(text);
    ++sheets;
    components += sheet.components.size();
    EXPECT_GT(sheet.view_box[2], 0) << entry.path();
    EXPECT_GT(sheet.view_box[3], 0) << entry.path();
    for (const auto& c : sheet.components) {
      EXPECT_LE(c.bbox.min_x, c.bbox.max_x) << entry.path() << " " << c.reference;
      EXPECT_LE(c.bbox.min_y, c.bbox.max_y) << entry.path() << " " << c.reference;
      ASSERT_FALSE(c.boxes.empty());
      EXPECT_EQ(c.boxes.front(), c.bbox);
      // Every box lies inside the view box.
      for (const auto& b : c.boxes) {
        EXPECT_GE(b.min_x, sheet.view_box[0]) << entry.path() << " " << c.reference;
        EXPECT_GE(b.min_y, sheet.view_box[1]) << entry.path() << " " << c.reference;
        EXPECT_LE(b.max_x, sheet.view_box[0] + sheet.view_box[2]) << entry.path() << " " << c.reference;
        EXPECT_LE(b.max_y, sheet.view_box[1] + sheet.view_box[3]) << entry.path() << " " << c.reference;
      }
    }
  }
  EXPECT_GT(sheets, 50u);
  EXPECT_GT(components, 1000u);
}

// Counts of placed symbols per sheet, made with an independent tree reader
// and cross-checked with grep ("(lib_id " minus "(lib_id \"power:").
TEST(DemoSheets, ComponentCounts) {
  struct Case {
    const char* sheet;
    std::size_t components;
  };
  const std::vector<Case> cases = {
      {"ecc83/ecc83-pp.kicad_sch", 26},
      {"pic_programmer/pic_programmer.kicad_sch", 105},
      {"video/video.kicad_sch", 10},
      {"vme-wren/fpga-power.kicad_sch", 94},                // 110 placed, 16 "power:"
      {"royalblue54L_feather/sch/Debugger.kicad_sch", 31},  // 46 placed, 15 "power:"
  };
  for (const auto& c : cases) {
    const fs::path path = kDemos / c.sheet;
    ASSERT_TRUE(fs::exists(path)) << path;
    EXPECT_EQ(parse_schematic(read_file(path)).components.size(), c.components) << c.sheet;
  }
}

TEST(DemoSheets, ResistorOfTheTubePreamp) {
  // R1: "ecc83-pp:R" (the two-pin resistor outline) at (157.48, 85.09), 180°.
  const ParsedSheet sheet = parse_schematic(read_file(kDemos / "ecc83/ecc83-pp.kicad_sch"));
  const auto r1 = with_reference(sheet, "R1");
  ASSERT_EQ(r1.size(), 1u);
  EXPECT_EQ(r1[0]->value, "1.5K");
  EXPECT_EQ(r1[0]->footprint, "Resistor_THT:R_Axial_DIN0207_L6.3mm_D2.5mm_P7.62mm_Horizontal");
  EXPECT_EQ(r1[0]->datasheet, "");
  EXPECT_EQ(r1[0]->pin_count, 2u);
  EXPECT_EQ(r1[0]->x, 157.48);
  EXPECT_EQ(r1[0]->y, 85.09);
  // Rectangle ±1.016 by ±2.54, pins reaching ±3.81, turned half a circle.
  EXPECT_NEAR(r1[0]->bbox.min_x, 157.48 - 1.016, 1e-9);
  EXPECT_NEAR(r1[0]->bbox.max_x, 157.48 + 1.016, 1e-9);
  EXPECT_NEAR(r1[0]->bbox.min_y, 85.09 - 3.81, 1e-9);
  EXPECT_NEAR(r1[0]->bbox.max_y, 85.09 + 3.81, 1e-9);
}

TEST(DemoSheets, FourUnitsOfOneBufferChip) {
  const ParsedSheet sheet = parse_schematic(read_file(kDemos / "pic_programmer/pic_programmer.kicad_sch"));
  const auto u2 = with_reference(sheet, "U2");
  ASSERT_EQ(u2.size(), 4u);
  for (const Component* c : u2) {
    EXPECT_EQ(c->value, "74HC125");
    EXPECT_EQ(c->footprint, "Package_DIP:DIP-14_W7.62mm_LongPads");
    EXPECT_EQ(c->pin_count, 14u);
  }
  EXPECT_EQ(u2[0]->x, 100.33);
  EXPECT_EQ(u2[0]->y, 43.18);
}

TEST(DemoSheets, PartNumberAndPlaceholderDatasheet) {
  const ParsedSheet sheet =
      parse_schematic(read_file(kDemos / "royalblue54L_feather/sch/Debugger.kicad_sch"));
  const auto c21 = with_reference(sheet, "C21");
  ASSERT_EQ(c21.size(), 1u);
  EXPECT_EQ(c21[0]->value, "100pF");
  EXPECT_EQ(c21[0]->footprint, "Capacitor_SMD:C_0402_1005Metric");
  EXPECT_EQ(c21[0]->lcsc, "C1546");
  EXPECT_EQ(c21[0]->datasheet, "~");
  EXPECT_EQ(c21[0]->description, "Unpolarized capacitor, small symbol");
  EXPECT_EQ(c21[0]->pin_count, 2u);
  // The sheet's "#PWR" references all belong to "power:" symbols: none is
  // listed. Its logos have "#SYM" references but ordinary lib_ids: listed.
  EXPECT_TRUE(std::none_of(sheet.components.begin(), sheet.components.end(),
                           [](const Component& c) { return c.reference.starts_with("#PWR"); }));
  EXPECT_EQ(with_reference(sheet, "#SYM5").size(), 1u);
  EXPECT_EQ(with_reference(sheet, "#SYM6").size(), 1u);
}

}  // namespace
}  // namespace quor
