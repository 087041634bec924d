/*
 * Pins the exact text of both JSON layouts, then checks that the two carry the same data. The
 * literal comparisons catch changes in member order, number spelling and whitespace, which a
 * parser would hide. The last test goes through nlohmann::json instead, so escapes and null are
 * judged by what they decode to.
 */
#include "kicad_sch/meta.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace quor {
namespace {

// The tab and the final backslash in the description must come out as the escapes \t and \\, and
// the whole number 100 as 100.0.
Component resistor() {
  Component c;
  c.reference = "R1";
  c.value = "10k";
  c.footprint = "Resistor_SMD:R_0603_1608Metric";
  c.lcsc = "C25804";
  c.description = "tab\there, ends in \\";
  c.datasheet = "~";
  c.x = 100;
  c.y = 25.4;
  c.bbox = {98.984, 46.19, 101.016, 53.81};
  c.pin_count = 2;
  c.boxes = {c.bbox, {1, 2, 3, 4}};  // never written
  return c;
}

TEST(Meta, CompactForm) {
  SheetMeta meta{{95, 41.19, 11.016, 17.62}, {resistor()}, 1};
  EXPECT_EQ(
      meta_to_json(meta),
      R"({"view_box":[95.0,41.19,11.016,17.62],"components":[{"reference":"R1","value":"10k",)"
      R"("footprint":"Resistor_SMD:R_0603_1608Metric","lcsc":"C25804","description":"tab\there, ends in \\",)"
      R"("datasheet":"~","x":100.0,"y":25.4,"bbox":[98.984,46.19,101.016,53.81],"pin_count":2}],"comp_count":1})");
}

TEST(Meta, PrettyForm) {
  Component c;
  c.reference = "U1";
  c.x = -2.54;
  c.y = 0.1;
  // Four spellings of a number: 1e16 takes an exponent with a plus sign, 1.5e-7 one with a minus,
  // 0.00001 stays in plain decimals and 0 becomes 0.0.
  c.bbox = {1e16, 1.5e-7, 0.00001, 0};
  SheetMeta meta{{-5, -5, 110, 110}, {c}, 1};
  EXPECT_EQ(meta_to_json_pretty(meta), R"({
  "view_box": [
    -5.0,
    -5.0,
    110.0,
    110.0
  ],
  "components": [
    {
      "reference": "U1",
      "value": "",
      "footprint": "",
      "lcsc": "",
      "description": "",
      "datasheet": "",
      "x": -2.54,
      "y": 0.1,
      "bbox": [
        1e+16,
        1.5e-7,
        0.00001,
        0.0
      ],
      "pin_count": 0
    }
  ],
  "comp_count": 1
})");
}

TEST(Meta, EmptySheetInBothForms) {
  SheetMeta meta{{-5, -5, 110, 110}, {}, 0};
  EXPECT_EQ(meta_to_json(meta), R"({"view_box":[-5.0,-5.0,110.0,110.0],"components":[],"comp_count":0})");
  EXPECT_EQ(meta_to_json_pretty(meta),
            "{\n  \"view_box\": [\n    -5.0,\n    -5.0,\n    110.0,\n    110.0\n  ],\n"
            "  \"components\": [],\n  \"comp_count\": 0\n}");
}

TEST(Meta, BothFormsParseToEqualJson) {
  Component a = resistor(), b = resistor();
  b.description = "\x1b quote-free </script> \xC3\xA9";
  b.x = std::numeric_limits<double>::quiet_NaN();  // written as null
  SheetMeta meta{{0.5, 1, 2, 3}, {a, b}, 2};
  const auto compact = nlohmann::json::parse(meta_to_json(meta));
  const auto pretty = nlohmann::json::parse(meta_to_json_pretty(meta));
  // Null equals null here, whereas a NaN kept as a number would make the documents unequal.
  EXPECT_EQ(compact, pretty);
  EXPECT_EQ(compact["comp_count"], 2);
  EXPECT_TRUE(compact["components"][1]["x"].is_null());
  EXPECT_EQ(compact["components"][1]["description"], b.description);
  EXPECT_EQ(compact["components"][0]["description"], a.description);
}

}  // namespace
}  // namespace quor
