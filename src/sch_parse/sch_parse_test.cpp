#include "sch_parse/sch_parse.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace quor {
namespace {

// ---- block finding, strings and numbers -------------------------------------

TEST(SymbolBlocks, Cases) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> blocks;
  };
  const std::vector<Case> cases = {
      {"space", "(symbol (lib_id \"a\"))", {"(symbol (lib_id \"a\"))"}},
      {"tab, line feed, form feed, carriage return",
       "(symbol\t1) (symbol\n2) (symbol\f3) (symbol\r4)",
       {"(symbol\t1)", "(symbol\n2)", "(symbol\f3)", "(symbol\r4)"}},
      {"opening parenthesis does not qualify", "(symbol(lib_id \"a\"))", {}},
      {"vertical tab does not qualify", "(symbol\v1)", {}},
      {"symbol_instances is another word", "(symbol_instances (path \"/\"))", {}},
      {"head at the very end", "(x) (symbol", {}},
      {"unit sub-symbols nested in a library symbol are skipped",
       "(lib_symbols (symbol \"A\" (symbol \"A_0_1\" (pin)) (symbol \"A_1_1\")) (symbol \"B\"))",
       {"(symbol \"A\" (symbol \"A_0_1\" (pin)) (symbol \"A_1_1\"))", "(symbol \"B\")"}},
  };
  for (const auto& c : cases) {
    const auto blocks = symbol_blocks(c.text);
    EXPECT_EQ(std::vector<std::string>(blocks.begin(), blocks.end()), c.blocks) << c.name;
  }
}

TEST(QuotedString, Cases) {
  struct Case {
    std::string block;
    std::size_t n;
    std::optional<std::string> expected;
  };
  const std::vector<Case> cases = {
      {R"((property "Value" "10k"))", 0, "Value"},
      {R"((property "Value" "10k"))", 1, "10k"},
      {R"((property "Value" "10k"))", 2, std::nullopt},
      {R"((symbol "Device:R"))", 1, std::nullopt},
      {R"((property "Value" ""))", 1, ""},
      {R"((property "a" "unterminated))", 1, std::nullopt},
      {"(no strings)", 0, std::nullopt},
      // KiCad's escapes: an escaped quote does not end the string.
      {R"((property "Value" "10\"k" x))", 1, "10\"k"},
      {R"((property "Value" "10\"k" x))", 2, std::nullopt},
      {R"((property "Value" "10\"k" "x"))", 2, "x"},
      {R"((property "Value" "C:\\lib\\" "x"))", 1, "C:\\lib\\"},
      {R"((property "Value" "two\nlines\ttab"))", 1, "two\nlines\ttab"},
      {R"((property "Sheetname" "a\\b" "c"))", 2, "c"},
      {R"((property "Sheetname" "n\x41m\101"))", 1, "nAmA"},
      {R"((property "Value" "ends in \"))", 1, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(quoted_string(c.block, c.n), c.expected) << c.block << " #" << c.n;
  }
}

TEST(NumberOrZero, Cases) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    std::optional<std::string> capture;
    double expected;
  };
  const std::vector<Case> cases = {
      {std::nullopt, 0.0},
      {"-0.5", -0.5},
      {"-.5", -0.5},
      {".5", 0.5},
      {"5.", 5.0},
      {"101.6", 101.6},
      {"-3.81", -3.81},
      {"1..2", 0.0},
      {"1.2.3", 0.0},
      {".", 0.0},
      {"-", 0.0},
      {"-.", 0.0},
      {"", 0.0},
      {"1" + std::string(400, '0'), inf},
      {"-1" + std::string(400, '0') + ".5", -inf},
      {"0." + std::string(400, '0') + "1", 0.0},
      {"0." + std::string(320, '0') + "1", 1e-321},
  };
  for (const auto& c : cases) {
    const std::optional<std::string_view> capture =
        c.capture ? std::optional<std::string_view>(*c.capture) : std::nullopt;
    EXPECT_EQ(number_or_zero(capture), c.expected) << (c.capture ? c.capture->substr(0, 20) : "(absent)");
  }
}

// ---- component extraction ---------------------------------------------------

// A library section with one two-pin resistor and a two-unit part whose
// units hold three pins between them.
const std::string kLibrary = R"(
  (lib_symbols
    (symbol "Device:R" (pin_numbers hide) (pin_names (offset 0))
      (property "Reference" "R" (at 2.032 0 90))
      (symbol "R_0_1"
        (rectangle (start -1.016 -2.54) (end 1.016 2.54)))
      (symbol "R_1_1"
        (pin passive line (at 0 3.81 270) (length 1.27) (name "~") (number "1"))
        (pin passive line (at 0 -3.81 90) (length 1.27) (name "~") (number "2"))))
    (symbol "Amp:Dual"
      (symbol "Dual_1_1" (pin input line (at -5 0 0) (length 2.54)) (pin output line (at 5 0 180)))
      (symbol "Dual_2_1" (pin power_in line (at 0 5 270))))
    (symbol "Inside:Lib" (symbol (lib_id "Inside:Lib") (at 1 2 0)))
  )
)";

std::string sheet(const std::string& body, bool with_library = true) {
  return "(kicad_sch (version 20250114) (generator \"eeschema\")\n" + (with_library ? kLibrary : "") + body +
         "\n)\n";
}

// A placed symbol with the given lib_id, position and extra items.
std::string placed(const std::string& lib_id, const std::string& at, const std::string& items) {
  return "(symbol (lib_id \"" + lib_id + "\") (at " + at + ") (unit 1)\n" + items + "\n)\n";
}

std::string prop(const std::string& name, const std::string& value) {
  return "(property \"" + name + "\" \"" + value +
         "\" (at 0 0 0) (effects (font (size 1.27 1.27)) (hide yes)))\n";
}

TEST(ParseSchematic, ComponentFields) {
  const std::string text =
      sheet(placed("Device:R", "100 50 0",
                   prop("Reference", "R1") + prop("Value", "10k") + prop("Footprint", "Resistor_SMD:R_0603") +
                       prop("Datasheet", "~") + prop("Description", "Resistor") + prop("LCSC", "C25804") +
                       prop("Sim.Device", "R")));
  const auto parsed = parse_schematic(text);
  ASSERT_EQ(parsed.components.size(), 1u);
  const Component& c = parsed.components[0];
  EXPECT_EQ(c.reference, "R1");
  EXPECT_EQ(c.value, "10k");
  EXPECT_EQ(c.footprint, "Resistor_SMD:R_0603");
  EXPECT_EQ(c.datasheet, "~");
  EXPECT_EQ(c.description, "Resistor");
  EXPECT_EQ(c.lcsc, "C25804");
  EXPECT_EQ(c.x, 100.0);
  EXPECT_EQ(c.y, 50.0);
  EXPECT_EQ(c.pin_count, 2u);
  EXPECT_EQ(c.bbox, (BBox{98.984, 46.19, 101.016, 53.81}));
  ASSERT_EQ(c.boxes.size(), 1u);  // every property is hidden
  EXPECT_EQ(c.boxes[0], c.bbox);
}

TEST(ParseSchematic, EveryPropertyFlagsAndPlacement) {
  const std::string shown = "(property \"MPN\" \"RC0603FR-0710KL\" (at 0 0 0) (effects (font (size 1.27 1.27))))\n";
  const std::string old_hide = "(property \"Mfr\" \"Yageo\" (at 0 0 0) (effects (font (size 1.27 1.27)) hide))\n";
  // A quoted "(dnp yes)" or "hide" inside a value changes nothing.
  const std::string quoted = "(property \"Note\" \"(dnp yes) hide\" (at 0 0 0) (effects (font (size 1 1))))\n";
  const std::string text = sheet(
      placed("Device:R", "10 20 90",
             "(mirror y) (exclude_from_sim yes) (in_bom no) (on_board no) (dnp yes)"
             " (uuid \"11111111-2222-3333-4444-555555555555\")\n" +
                 prop("Reference", "R1") + prop("Value", "10k") + shown + old_hide + quoted +
                 "(pin \"1\" (uuid \"99999999-0000-0000-0000-000000000000\"))\n") +
      placed("Device:R", "30 20 0", quoted));
  const auto parsed = parse_schematic(text);
  ASSERT_EQ(parsed.components.size(), 2u);
  const Component& c = parsed.components[0];
  EXPECT_EQ(c.uuid, "11111111-2222-3333-4444-555555555555");
  EXPECT_EQ(c.lib_id, "Device:R");
  EXPECT_EQ(c.angle, 90.0);
  EXPECT_EQ(c.mirror, 'y');
  EXPECT_TRUE(c.dnp);
  EXPECT_FALSE(c.in_bom);
  EXPECT_FALSE(c.on_board);
  EXPECT_TRUE(c.exclude_from_sim);
  EXPECT_EQ(c.fields, (std::vector<Field>{{"Reference", "R1", true},
                                          {"Value", "10k", true},
                                          {"MPN", "RC0603FR-0710KL", false},
                                          {"Mfr", "Yageo", true},
                                          {"Note", "(dnp yes) hide", false}}));
  // Absent flags keep KiCad's defaults.
  const Component& plain = parsed.components[1];
  EXPECT_EQ(plain.uuid, "");
  EXPECT_EQ(plain.mirror, 0);
  EXPECT_FALSE(plain.dnp);
  EXPECT_TRUE(plain.in_bom);
  EXPECT_TRUE(plain.on_board);
  EXPECT_FALSE(plain.exclude_from_sim);
}

TEST(ParseSchematic, WhichSymbolsAreComponents) {
  struct Case {
    const char* name;
    std::string symbol;
    bool component;
  };
  const std::vector<Case> cases = {
      {"ordinary", placed("Device:R", "1 2", ""), true},
      {"ground", placed("power:GND", "1 2", prop("Reference", "#PWR01")), false},
      {"power flag", placed("power:PWR_FLAG", "1 2", ""), false},
      {"capital P is not the power prefix", placed("Power:GND", "1 2", ""), true},
      {"hash reference still counts", placed("Device:R", "1 2", prop("Reference", "#R1")), true},
      {"unannotated, not in BOM",
       placed("Device:R", "1 2", prop("Reference", "R?") + "(in_bom no) (dnp yes)"), true},
      {"no lib_id", "(symbol (at 1 2 0) (property \"Reference\" \"R1\"))", false},
      {"empty lib_id", "(symbol (lib_id \"\") (at 1 2 0))", false},
      {"no position", "(symbol (lib_id \"Device:R\") (property \"Reference\" \"R1\"))", false},
      {"position without numbers", "(symbol (lib_id \"Device:R\") (at x y))", false},
  };
  for (const auto& c : cases) {
    const auto parsed = parse_schematic(sheet(c.symbol));
    EXPECT_EQ(parsed.components.size(), c.component ? 1u : 0u) << c.name;
  }
}

TEST(ParseSchematic, PartNumberPropertyNames) {
  struct Case {
    const char* name;
    bool fills_lcsc;
  };
  const std::vector<Case> cases = {
      {"LCSC PN", true}, {"lcsc pn", true},   {"Lcsc", true},     {"LCSC", true},   {"JLCPCB", true},
      {"jlcPCB", true},  {"LCSC  PN", false}, {"LCSC_PN", false}, {"LCSC#", true},  {"MPN", false},
      {"LCSC Part", true}, {"lcsc part #", true}, {"LCSC Part Number", true}, {"LCSC Parts", false},
      {"JLC", false},
  };
  for (const auto& c : cases) {
    const auto parsed = parse_schematic(sheet(placed("Device:R", "1 2", prop(c.name, "C123"))));
    ASSERT_EQ(parsed.components.size(), 1u);
    EXPECT_EQ(parsed.components[0].lcsc, c.fills_lcsc ? "C123" : "") << c.name;
  }
}

TEST(ParseSchematic, PlainNamesAreCaseSensitive) {
  const auto parsed = parse_schematic(sheet(
      placed("Device:R", "1 2", prop("reference", "R9") + prop("VALUE", "1k") + prop("footprint", "F"))));
  ASSERT_EQ(parsed.components.size(), 1u);
  const Component& c = parsed.components[0];
  EXPECT_EQ(c.reference, "");
  EXPECT_EQ(c.value, "");
  EXPECT_EQ(c.footprint, "");
  EXPECT_EQ(c.lcsc, "");
}

TEST(ParseSchematic, LaterPropertyWinsEvenWhenEmpty) {
  const auto parsed = parse_schematic(
      sheet(placed("Device:R", "1 2",
                   prop("LCSC", "C1") + prop("JLCPCB", "") + prop("Value", "1k") + prop("Value", "2k"))));
  ASSERT_EQ(parsed.components.size(), 1u);
  EXPECT_EQ(parsed.components[0].lcsc, "");
  EXPECT_EQ(parsed.components[0].value, "2k");
}

TEST(ParseSchematic, TextsAreReadAsKicadShowsThem) {
  // KiCad writes Conn 0.1" 2x5 as "Conn 0.1\" 2x5"; every text field and the
  // instance's fields read the text it stands for.
  const auto parsed = parse_schematic(
      sheet(placed("Device:R", "1 2",
                   "(property \"Value\" \"Conn 0.1\\\" 2x5\" (at 0 0 0))\n" + prop("Description", "50 \xCE\xA9 & <tag>") +
                       prop("Footprint", "Lib:Pitch \\\"0.1\\\"") + prop("Reference", "J\\\\1") +
                       "(instances (project \"p\" (path \"/a\" (reference \"J\\\"2\") (unit 1))))")),
      "/a");
  ASSERT_EQ(parsed.components.size(), 1u);
  EXPECT_EQ(parsed.components[0].value, "Conn 0.1\" 2x5");
  EXPECT_EQ(parsed.components[0].description, "50 \xCE\xA9 & <tag>");
  EXPECT_EQ(parsed.components[0].footprint, "Lib:Pitch \"0.1\"");
  EXPECT_EQ(parsed.components[0].reference, "J\"2");
  EXPECT_EQ(parse_schematic(sheet(placed("Device:R", "1 2", prop("Reference", "J\\\\1")))).components[0].reference,
            "J\\1");
}

TEST(ParseSchematic, UnitsPlacedSeparately) {
  const auto parsed = parse_schematic(sheet(placed("Amp:Dual", "10 10 0", prop("Reference", "U1")) +
                                            placed("Amp:Dual", "40 10 0", prop("Reference", "U1"))));
  ASSERT_EQ(parsed.components.size(), 2u);
  for (const auto& c : parsed.components) {
    EXPECT_EQ(c.reference, "U1");
    EXPECT_EQ(c.pin_count, 3u);
  }
  EXPECT_EQ(parsed.components[0].x, 10.0);
  EXPECT_EQ(parsed.components[1].x, 40.0);
}

TEST(ParseSchematic, MissingLibraryDefinition) {
  const BBox fallback{100 - 2.54, 50 - 2.54, 100 + 2.54, 50 + 2.54};
  for (const bool with_library : {true, false}) {
    const auto parsed = parse_schematic(
        sheet(placed("Device:Nope", "100 50 0", "") + placed("Device:R", "100 50 0", ""), with_library));
    ASSERT_EQ(parsed.components.size(), 2u);
    EXPECT_EQ(parsed.components[0].pin_count, 0u);
    EXPECT_EQ(parsed.components[0].bbox, fallback);
    EXPECT_EQ(parsed.components[1].pin_count, with_library ? 2u : 0u);
    if (!with_library) {
      EXPECT_EQ(parsed.components[1].bbox, fallback);
    }
  }
}

TEST(ParseSchematic, LibrarySectionIsNotPlaced) {
  // The library section holds a symbol shaped like a placed one; it is removed
  // with the section, wherever the section's text occurs.
  const std::string text = sheet("") + kLibrary;
  EXPECT_TRUE(parse_schematic(text).components.empty());
}

TEST(ParseSchematic, LibrarySectionRemovedEverywhere) {
  struct Case {
    const char* name;
    std::string text;
    std::size_t components;
  };
  // A section copy left in place would add the placed-looking symbol inside.
  const std::string section =
      "(lib_symbols (symbol \"A\" (pin (at 0 0 0))) (symbol (lib_id \"A\") (at 9 9 0)))";
  const std::string a = "(symbol (lib_id \"A\") (at 1 2 0))";
  const std::vector<Case> cases = {
      {"copies of the section anywhere go", "(k " + a + section + a + section + section + a + ")", 3},
      {"a near copy stays", "(k " + section + a + "(lib_symbols (symbol \"A\" " + a + "))" + section + ")",
       2},
      // An unterminated section is its one "(" byte, and every "(" of the text
      // goes with it: nothing is left to read.
      {"unterminated section", "(k (wire (pts (xy 1 2) (xy 3 4))) " + a + " (lib_symbols (symbol \"A\" " + a,
       0},
  };
  for (const auto& c : cases) {
    const auto parsed = parse_schematic(c.text);
    EXPECT_EQ(parsed.components.size(), c.components) << c.name;
    for (const auto& comp : parsed.components) EXPECT_EQ(comp.pin_count, 1u) << c.name;
  }
  EXPECT_EQ(parse_schematic(cases.back().text).view_box, (ViewBox{-5, -5, 110, 110}));
}

TEST(ParseSchematic, FirstLibraryDefinitionGivesPinsLastGivesOutline) {
  const std::string library = R"((lib_symbols
      (symbol "X" (rectangle (start 0 0) (end 1 1)) (pin (at 0 0 0)) (pin (at 1 0 0)))
      (symbol "X" (rectangle (start -3 -3) (end 3 3)) (pin (at 0 0 0)) (pin (at 0 0 0)) (pin (at 0 0 0)))))";
  const auto parsed = parse_schematic("(kicad_sch " + library + placed("X", "0 0 0", "") + ")");
  ASSERT_EQ(parsed.components.size(), 1u);
  EXPECT_EQ(parsed.components[0].pin_count, 2u);
  EXPECT_EQ(parsed.components[0].bbox, (BBox{-3, -3, 3, 3}));
}

TEST(ParseSchematic, PowerSymbolsDoNotWidenTheViewBox) {
  const auto parsed = parse_schematic(sheet(placed("power:GND", "500 500 0", prop("Value", "GND"))));
  EXPECT_TRUE(parsed.components.empty());
  EXPECT_EQ(parsed.view_box, (ViewBox{-5, -5, 110, 110}));
}

TEST(ParseSchematic, ViewBoxCoversBodiesTextsAndWires) {
  const std::string visible = "(property \"Reference\" \"R1\" (at 101.6 48.26 0) (effects (justify left)))";
  const auto parsed =
      parse_schematic(sheet(placed("Device:R", "100 50 0", visible) + "(wire (pts (xy 90 60) (xy 95 60)))"));
  ASSERT_EQ(parsed.components.size(), 1u);
  ASSERT_EQ(parsed.components[0].boxes.size(), 2u);
  // x from the wire (90) to the text (101.6 + 3.486), y from the body (46.19)
  // to the wire (60).
  EXPECT_EQ(parsed.view_box, (ViewBox{90 - 5.0, 46.19 - 5, 101.6 + 3.486 - 90 + 10, 60 - 46.19 + 10}));
}

// ---- hostile input ---------------------------------------------------------

TEST(ParseSchematic, NeverFailsOnDamagedText) {
  const std::string good =
      sheet(placed("Device:R", "100 50 0", prop("Reference", "R1")) +
            placed("Amp:Dual", "10 10 0", prop("Reference", "U1")) + "(wire (pts (xy 1 2) (xy 3 4)))");
  ASSERT_EQ(parse_schematic(good).components.size(), 2u);
  // Every truncation.
  for (std::size_t n = 0; n <= good.size(); ++n) {
    EXPECT_LE(parse_schematic(std::string_view(good).substr(0, n)).components.size(), 2u);
  }
  std::string binary;
  for (int i = 0; i < 256 * 64; ++i) binary += static_cast<char>((i * 131 + i / 256) & 0xFF);
  const std::vector<std::string> hostile = {
      "",
      "(((((((((((",
      ")))))))))",
      binary,
      good + binary,
      std::string(1 << 20, '('),
      "(symbol (lib_id \"Device:R\") (at 1" + std::string(400, '9') + " -" + std::string(400, '9') + " 1e9))",
      "(symbol (lib_id \"Device:R\") (at . .. ...))",
      "(lib_symbols (symbol \"\" (pin (at 1 1 1))) (symbol \"X\" (circle (center 1 1) (radius 1" +
          std::string(400, '9') + "))))(symbol (lib_id \"X\") (at 0 0))",
  };
  for (const auto& text : hostile) {
    const auto parsed = parse_schematic(text);
    EXPECT_LE(parsed.components.size(), 2u);
  }
}

TEST(ParseSchematic, HugeCoordinatesGiveInfiniteOrDefaultBoxes) {
  const auto parsed = parse_schematic(sheet(placed("Device:R", "1" + std::string(400, '0') + " 5 0", "")));
  ASSERT_EQ(parsed.components.size(), 1u);
  EXPECT_EQ(parsed.components[0].x, std::numeric_limits<double>::infinity());
  EXPECT_EQ(parsed.view_box[0], -5.0);  // the extent's minimum x is not finite
}

TEST(ParseSchematic, TenMebibyteSheet) {
  std::string body;
  std::size_t count = 0;
  while (body.size() < (10u << 20)) {
    body += placed("Device:R", std::to_string(count % 1000) + " 50 0",
                   prop("Reference", "R" + std::to_string(count)) + prop("Value", "10k"));
    ++count;
  }
  const auto parsed = parse_schematic(sheet(body));
  ASSERT_EQ(parsed.components.size(), count);
  EXPECT_EQ(parsed.components.back().reference, "R" + std::to_string(count - 1));
}

// ---- references per sheet instance ----------------------------------------

// (instances (project "demo" (path "P" FIELDS) ...)) for each (P, FIELDS).
std::string instances(const std::vector<std::pair<std::string, std::string>>& entries) {
  std::string out = "(instances (project \"demo\"\n";
  for (const auto& [path, fields] : entries) out += "  (path \"" + path + "\" " + fields + ")\n";
  return out + "))\n";
}

TEST(ParseSchematicInstance, FieldsComeFromTheInstanceEntry) {
  const std::string items = prop("Reference", "R1") + prop("Value", "10k") + prop("Footprint", "F0") +
                            instances({{"/root/a", "(reference \"R101\") (unit 1)"},
                                       {"/root/b", "(reference \"R201\") (unit 2) (value \"22k\") (footprint \"F2\")"},
                                       {"/root/c", "(unit 3)"},
                                       {"/root/d", "(reference \"\")"},
                                       {"/root", "(reference \"R999\")"}});
  const std::string text = sheet(placed("Device:R", "10 20 0", items) +
                                 placed("Device:R", "30 20 0", prop("Reference", "R5") + prop("Value", "1k")));
  struct Case {
    std::string path;
    std::string reference, value, footprint;
    unsigned unit;
  };
  const std::vector<Case> cases = {
      {"", "R1", "10k", "F0", 1},           // the single-sheet rule
      {"/root/a", "R101", "10k", "F0", 1},  // reference and unit
      {"/root/b", "R201", "22k", "F2", 2},  // value and footprint where written
      {"/root/c", "R1", "10k", "F0", 3},    // an entry without a reference keeps the property
      {"/root/d", "", "10k", "F0", 1},      // an empty reference as written
      {"/root", "R999", "10k", "F0", 1},    // the root's own entry, not a prefix of others
      {"/root/a/x", "R1", "10k", "F0", 1},  // no entry: the single-sheet rule
      {"/root/", "R1", "10k", "F0", 1},
  };
  for (const auto& c : cases) {
    const auto parsed = parse_schematic(text, c.path);
    ASSERT_EQ(parsed.components.size(), 2u) << c.path;
    const Component& r = parsed.components[0];
    EXPECT_EQ(r.reference, c.reference) << c.path;
    EXPECT_EQ(r.value, c.value) << c.path;
    EXPECT_EQ(r.footprint, c.footprint) << c.path;
    EXPECT_EQ(r.unit, c.unit) << c.path;
    // The field list shows the instance's texts too.
    EXPECT_EQ(r.fields, (std::vector<Field>{{"Reference", c.reference, true},
                                            {"Value", c.value, true},
                                            {"Footprint", c.footprint, true}}))
        << c.path;
    // A symbol without instance entries keeps its properties everywhere.
    EXPECT_EQ(parsed.components[1].reference, "R5") << c.path;
    EXPECT_EQ(parsed.components[1].value, "1k") << c.path;
  }
}

TEST(ParseSchematicInstance, EverythingElseAsWithoutPath) {
  // Geometry, pin counts and the view box do not depend on the instance.
  const std::string unknown = "/root/nowhere";
  const std::string text =
      sheet(placed("Device:R", "10 20 90",
                   prop("Reference", "R1") + "(property \"Value\" \"1k\" (at 12 20 0))" +
                       instances({{"/root/a", "(reference \"R101\")"}, {"/root/x", "(unit 2)"}})) +
            placed("Amp:Dual", "40 40 0", prop("Reference", "U1") + instances({{"/root/a", "(reference \"U7\")"}})));
  const auto plain = parse_schematic(text);
  for (const std::string path : {"/root/a", "/root/x", unknown.c_str()}) {
    const auto on = parse_schematic(text, path);
    ASSERT_EQ(on.components.size(), plain.components.size()) << path;
    EXPECT_EQ(on.view_box, plain.view_box) << path;
    for (std::size_t i = 0; i < on.components.size(); ++i) {
      EXPECT_EQ(on.components[i].bbox, plain.components[i].bbox) << path;
      EXPECT_EQ(on.components[i].boxes, plain.components[i].boxes) << path;
      EXPECT_EQ(on.components[i].pin_count, plain.components[i].pin_count) << path;
    }
  }
  EXPECT_EQ(parse_schematic(text, "/root/a").components[1].reference, "U7");
  EXPECT_EQ(parse_schematic(text, "/root/x").components[0].reference, "R1");
  EXPECT_EQ(parse_schematic(text, "/root/x").components[0].unit, 2u);
}

}  // namespace
}  // namespace quor
