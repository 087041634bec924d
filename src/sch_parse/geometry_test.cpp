/*
 * Checks schematic geometry against hand-worked numbers: where a library point lands on the sheet,
 * which points form a symbol's outline, and the boxes of symbol bodies, property texts and whole
 * sheets. Each test builds its S-expression text inline and keeps no mutable state, so the order
 * of the tests does not matter. Library coordinates have y pointing up and sheet coordinates y
 * pointing down, so a box's y bounds are negated and swapped on the way to the sheet.
 */
#include "sch_parse/geometry.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sch_parse/sch_parse.h"

namespace quor::sch {
namespace {

// The mirrored quarter turn fixes the order of steps: mirroring about x gives (2,-1), turning by
// 90 degrees gives (1,2), and flipping y at (100,50) gives (101,48). Turning before mirroring
// would end at (99,52) instead.
TEST(Place, LibraryPointTwoOne) {
  struct Case {
    double angle;
    Mirror mirror;
    Point expected;
  };
  const std::vector<Case> cases = {
      {0, Mirror::none, {102, 49}},   {0, Mirror::x, {102, 51}},  {0, Mirror::y, {98, 49}},
      {90, Mirror::none, {99, 48}},   {90, Mirror::x, {101, 48}}, {180, Mirror::none, {98, 51}},
      {270, Mirror::none, {101, 52}},
  };
  for (const auto& c : cases) {
    const Point p = place({2, 1}, Placement{100, 50, c.angle, c.mirror});
    // Exact up to the precision of sine and cosine.
    EXPECT_NEAR(p.x, c.expected.x, 1e-12) << c.angle << " mirror " << static_cast<int>(c.mirror);
    EXPECT_NEAR(p.y, c.expected.y, 1e-12) << c.angle << " mirror " << static_cast<int>(c.mirror);
  }
}

// Each pin starts at 3.81 from the centre and runs 1.27 inwards, ending on the rectangle's edge at
// 2.54. The outer pin ends therefore set the box's long side and the rectangle its short side.
const char* const kResistor = R"((symbol "Device:R"
    (symbol "R_0_1" (rectangle (start -1.016 -2.54) (end 1.016 2.54) (stroke (width 0.254))))
    (symbol "R_1_1"
      (pin passive line (at 0 3.81 270) (length 1.27) (name "~") (number "1"))
      (pin passive line (at 0 -3.81 90) (length 1.27) (name "~") (number "2")))))";

TEST(BodyBox, ResistorAtZeroAndNinetyDegrees) {
  Library lib = read_library(std::string("(lib_symbols ") + kResistor + ")");
  ASSERT_EQ(lib.outlines.count("Device:R"), 1u);
  EXPECT_EQ(lib.pin_counts.at("Device:R"), 2u);
  // x spans 100 ± 1.016 and y spans 50 ± 3.81; the 0.254 stroke width does not widen the box. At
  // 90 degrees the two spans trade places.
  EXPECT_EQ(body_box(lib, "Device:R", {100, 50, 0, Mirror::none}), (BBox{98.984, 46.19, 101.016, 53.81}));
  EXPECT_EQ(body_box(lib, "Device:R", {100, 50, 90, Mirror::none}), (BBox{96.19, 48.984, 103.81, 51.016}));
}

// The ignored items sit at coordinates of their own (50, 70 to 80, 90, 60 to 63), so a stray point
// in a failure shows which kind leaked in.
TEST(OutlinePoints, KindsInOrderOthersIgnored) {
  // Items listed out of order; arcs, texts, Bézier curves and the symbol's
  // own property positions add nothing.
  const auto points = outline_points(R"((symbol "S"
      (property "Reference" "U" (at 50 50 0))
      (pin input line (at 10 0 180) (length 5))
      (arc (start 0 0) (mid 70 70) (end 80 80))
      (circle (center 1 2) (radius 3))
      (text "T" (at 90 90 0))
      (bezier (pts (xy 60 60) (xy 61 61) (xy 62 62) (xy 63 63)))
      (polyline (pts (xy -1 -1) (xy 2 -2) (xy 3 3)))
      (rectangle (start -4 -5) (end 4 5)) (rectangle (start 7 7) (end 8 8))))");
  // Grouped by kind, not by position in the text: rectangle corners, polyline points, the corners
  // of the circle's bounding square, then the pin.
  const std::vector<Point> expected = {{-4, -5}, {4, 5}, {7, 7},   {8, 8}, {-1, -1},
                                       {2, -2},  {3, 3}, {-2, -1}, {4, 5}, {10, 0}};
  // The extra point is the pin's far end, checked with a tolerance below. A wrong count stops the
  // test here, before the loop could index past the end.
  ASSERT_EQ(points.size(), expected.size() + 1);
  for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(points[i], expected[i]) << i;
  EXPECT_NEAR(points.back().x, 5, 1e-12);  // pin end: 10 + 5·cos 180°
  EXPECT_NEAR(points.back().y, 0, 1e-12);
}

// The pin points up in library coordinates, so the default length of 2.54 is added to y.
TEST(OutlinePoints, PinWithoutLengthReaches254) {
  const auto points = outline_points("(symbol \"P\" (pin passive line (at 1 2 90) (name \"~\")))");
  ASSERT_EQ(points.size(), 2u);
  EXPECT_EQ(points[0], (Point{1, 2}));
  EXPECT_NEAR(points[1].x, 1, 1e-12);
  EXPECT_NEAR(points[1].y, 2 + 2.54, 1e-12);
}

TEST(BodyBox, CircleOnlyAndPointlessSymbols) {
  const Library lib = read_library(R"((lib_symbols
      (symbol "Circle" (symbol "Circle_0_1" (circle (center 1 2) (radius 3))))
      (symbol "Arcs" (arc (start 0 0) (mid 1 1) (end 2 0)) (text "X" (at 5 5 0)))
      (symbol "" (rectangle (start 0 0) (end 1 1)))))");
  // A symbol with an empty name is not stored, even though it has a usable rectangle.
  EXPECT_EQ(lib.outlines.count(""), 0u);
  // The circle's bounding square (-2,-1)..(4,5), flipped to y down.
  EXPECT_EQ(body_box(lib, "Circle", {0, 0, 0, Mirror::none}), (BBox{-2, -5, 4, 1}));
  EXPECT_EQ(body_box(lib, "Circle", {10, 20, 0, Mirror::none}), (BBox{8, 15, 14, 21}));
  // A symbol without outline points and a name the library lacks both give a square reaching 2.54
  // each way from the placement.
  const BBox fallback{10 - 2.54, 20 - 2.54, 10 + 2.54, 20 + 2.54};
  EXPECT_EQ(body_box(lib, "Arcs", {10, 20, 0, Mirror::none}), fallback);
  EXPECT_EQ(body_box(lib, "Missing", {10, 20, 0, Mirror::none}), fallback);
}

// Here h is half the box's height, 0.95 of the font size: 0.95 · 1.27 = 1.2065, and 0.95 · 2 =
// 1.9. Justification moves the box along the text's direction only; "bottom" in the "right" case
// changes nothing.
TEST(PropertyTextBox, Cases) {
  // R1 at font size 1.27: w = 3.486, h = 1.2065 (the sums below print as
  // 47.0535, 49.4665, 105.086, 99.857 and 103.343).
  struct Case {
    const char* name;
    std::string block;
    std::optional<BBox> expected;
  };
  const auto at = [](const std::string& value, const std::string& rest) {
    return "(property \"Reference\" \"" + value + "\" " + rest + ")";
  };
  // Near-vertical angles count as vertical within a narrow band: half a degree off still does, a
  // full degree off does not. Vertical text swaps the axes, so left-justified text at 90 degrees
  // runs from y = 20 to 23.486.
  const std::vector<Case> cases = {
      {"left", at("R1", "(at 101.6 48.26 0) (effects (font (size 1.27 1.27)) (justify left))"),
       BBox{101.6, 48.26 - 1.2065, 101.6 + 3.486, 48.26 + 1.2065}},
      {"no justification", at("R1", "(at 101.6 48.26 0) (effects (font (size 1.27 1.27)))"),
       BBox{101.6 - 3.486 / 2, 48.26 - 1.2065, 101.6 + 3.486 / 2, 48.26 + 1.2065}},
      {"right", at("R1", "(at 101.6 48.26) (effects (font (size 1.27 1.27)) (justify right bottom))"),
       BBox{101.6 - 3.486, 48.26 - 1.2065, 101.6, 48.26 + 1.2065}},
      {"default font size", at("R1", "(at 101.6 48.26 0)"),
       BBox{101.6 - 3.486 / 2, 48.26 - 1.2065, 101.6 + 3.486 / 2, 48.26 + 1.2065}},
      {"font size 2, two-byte character counts once",
       at("\xCE\xA9", "(at 0 0 0) (effects (font (size 2 2)))"), BBox{-1.5, -1.9, 1.5, 1.9}},
      {"vertical 90", at("R1", "(at 10 20 90) (effects (font (size 1.27 1.27)) (justify left))"),
       BBox{10 - 1.2065, 20, 10 + 1.2065, 20 + 3.486}},
      {"vertical 270", at("R1", "(at 10 20 270)"),
       BBox{10 - 1.2065, 20 - 3.486 / 2, 10 + 1.2065, 20 + 3.486 / 2}},
      {"90.5 is vertical", at("R1", "(at 10 20 90.5)"),
       BBox{10 - 1.2065, 20 - 3.486 / 2, 10 + 1.2065, 20 + 3.486 / 2}},
      {"269.5 is vertical", at("R1", "(at 10 20 269.5)"),
       BBox{10 - 1.2065, 20 - 3.486 / 2, 10 + 1.2065, 20 + 3.486 / 2}},
      {"91 is not vertical", at("R1", "(at 10 20 91)"),
       BBox{10 - 3.486 / 2, 20 - 1.2065, 10 + 3.486 / 2, 20 + 1.2065}},
      {"89 is not vertical", at("R1", "(at 10 20 89)"),
       BBox{10 - 3.486 / 2, 20 - 1.2065, 10 + 3.486 / 2, 20 + 1.2065}},
      {"hidden", at("R1", "(at 10 20 0) (effects (font (size 1.27 1.27)) (hide yes))"), std::nullopt},
      {"hidden by the old flag counts as visible",
       at("R1", "(at 10 20 0) (effects (font (size 1.27 1.27)) hide)"),
       BBox{10 - 3.486 / 2, 20 - 1.2065, 10 + 3.486 / 2, 20 + 1.2065}},
      {"hide no counts as visible", at("R1", "(at 10 20 0) (hide no)"),
       BBox{10 - 3.486 / 2, 20 - 1.2065, 10 + 3.486 / 2, 20 + 1.2065}},
      {"tilde", at("~", "(at 10 20 0)"), std::nullopt},
      {"empty", at("", "(at 10 20 0)"), std::nullopt},
      {"no position", at("R1", "(effects (font (size 1.27 1.27)))"), std::nullopt},
      {"no value", "(property \"Reference\")", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto box = property_text_box(c.block);
    // Stops at a mismatch, since the comparisons below dereference both optionals after testing
    // only `box`.
    ASSERT_EQ(box.has_value(), c.expected.has_value()) << c.name;
    if (box) {
      // Compared exactly, which is why the table spells out sums such as 48.26 - 1.2065: a rounded
      // decimal could differ in the last bit.
      EXPECT_EQ(box->min_x, c.expected->min_x) << c.name;
      EXPECT_EQ(box->min_y, c.expected->min_y) << c.name;
      EXPECT_EQ(box->max_x, c.expected->max_x) << c.name;
      EXPECT_EQ(box->max_y, c.expected->max_y) << c.name;
    }
  }
}

TEST(ViewBox, Cases) {
  struct Case {
    const char* name;
    std::string text;
    ViewBox expected;
  };
  // Boxes are x, y, width, height with a margin of 5 on each side: the wire from (10,20) to
  // (30,20) gives 20 + 10 = 30 by 0 + 10 = 10, starting at (5,15). Without wires the result
  // matches a 100 by 100 area at the origin with the same margin.
  const std::vector<Case> cases = {
      {"empty sheet", "(kicad_sch (version 20250114))", {-5, -5, 110, 110}},
      {"one wire", "(kicad_sch (wire (pts (xy 10 20) (xy 30 20)) (stroke (width 0))))", {5, 15, 30, 10}},
      {"wire points written without a space", "(kicad_sch (wire(pts(xy 10 20)(xy 30 20))))", {5, 15, 30, 10}},
      {"labels, junctions, buses and texts are not read",
       "(kicad_sch (wire (pts (xy 10 20) (xy 30 20))) (label \"A\" (at 500 500 0)) (junction (at -90 0))"
       " (bus (pts (xy 0 0) (xy 900 900))) (text \"T\" (at 700 0 0)))",
       {5, 15, 30, 10}},
      {"wires inside the library section are not read",
       "(kicad_sch (lib_symbols (wire (pts (xy -50 -50) (xy 300 300)))) (wire (pts (xy 10 20) (xy 30 20))))",
       {5, 15, 30, 10}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_schematic(c.text).view_box, c.expected) << c.name;
}

}  // namespace
}  // namespace quor::sch
