#include "kicad_sch/compose.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <re2/re2.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kicad_sch/render.h"
#include "tests/support/loopback_http.h"
#include "tests/support/reference_tagger.h"
#include "tests/support/temp_dir.h"
#include "util/process.h"

namespace quor {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

Component comp(std::string reference, std::vector<BBox> boxes) {
  Component c;
  c.reference = std::move(reference);
  if (!boxes.empty()) c.bbox = boxes.front();
  c.boxes = std::move(boxes);
  return c;
}

using reference::reference_tag;

TEST(TagDrawing, Cases) {
  const std::vector<Component> r1{comp("R1", {{0, 0, 10, 10}})};
  const std::vector<Component> nested{comp("BIG", {{0, 0, 100, 100}}), comp("SMALL", {{40, 40, 60, 60}})};
  // Equal areas on the boxes themselves (10 each); grown by 1.4 the second
  // would be smaller.
  const std::vector<Component> tie{comp("FIRST", {{0, 0, 10, 1}}), comp("SECOND", {{0, 0, 5, 2}})};
  const std::vector<Component> same_comp_tie{comp("C1", {{0, 0, 10, 10}, {0, 0, 10, 10}}),
                                             comp("C2", {{0, 0, 10, 10}})};
  const std::vector<Component> odd_refs{comp(R"(A&<>"'B)", {{0, 0, 10, 10}})};
  const std::vector<Component> no_ref{comp("", {{0, 0, 10, 10}})};
  const std::vector<Component> nan_box{comp("N", {{kNaN, 0, 10, 10}})};
  const std::vector<Component> label_box{comp("U1", {{0, 0, 10, 10}, {20, 0, 24, 2}})};
  const std::vector<Component> none;

  struct Case {
    const char* name;
    const std::vector<Component>& components;
    std::string drawing;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"circle keeps the space before the removed slash", r1, R"(<circle cx="1.50" cy="2" r="3" />)",
       R"(<circle cx="1.5" cy="2" r="3"  data-cref="R1"/>)"},
      {"untagged path gets a second space", none, R"(<path d="M 1 2 L 3 4"/>)",
       R"(<path  d="M 1 2 L 3 4"/>)"},
      {"rect numbers in shortest form", none, R"(<rect x="12.7000" y="5.0" width="-0.50" height="4.250"/>)",
       R"(<rect x="12.7" y="5" width="-0.5" height="4.25"/>)"},
      {"large and tiny numbers: shortest digits written out without exponent", none,
       R"(<rect x="123456789012345678901234567890" y="100000000000000000" width="-99999999999999999999" )"
       R"(height="0.00000000000000000000123450"/><circle cx="9007199254740993" cy="-0.0"/>)",
       R"(<rect x="123456789012345680000000000000" y="100000000000000000" width="-100000000000000000000" )"
       R"(height="0.0000000000000000000012345"/><circle cx="9007199254740992" cy="-0"/>)"},
      {"rect value the expression refuses stays as written", none,
       R"(<rect x="1" y="2" width="3" height="1e3"/>)", R"(<rect x="1" y="2" width="3" height="1e3"/>)"},
      {"rect numbers that do not convert become 0", none, R"(<rect x=".5" y="1." width="-" height="1.2.3">)",
       R"(<rect x="0.5" y="1" width="0" height="0">)"},
      {"rect white space between attributes becomes one space", none,
       "<rect x=\"1\"\n\ty=\"2\"width=\"3\"  height=\"4\" fill=\"none\" >",
       "<rect x=\"1\" y=\"2\" width=\"3\" height=\"4\" fill=\"none\" >"},
      {"rect in another order stays as written", r1, R"(<rect width="1" height="2" x="3" y="4"/>)",
       R"(<rect width="1" height="2" x="3" y="4"/>)"},
      {"rect with an attribute between x and y stays as written", r1,
       R"(<rect x="1.0" class="a" y="2" width="3" height="4"/>)",
       R"(<rect x="1.0" class="a" y="2" width="3" height="4"/>)"},
      {"rect owned", r1, R"(<rect x="1" y="1" width="2.0" height="2" rx="0.000000" />)",
       R"(<rect x="1" y="1" width="2" height="2" rx="0.000000"  data-cref="R1"/>)"},
      {"one-number path is rewritten untagged", r1, R"(<path d="M 5"/>)", R"(<path  d="M 5"/>)"},
      {"unpaired last number is ignored", r1, R"(<path d="1 2 3 4 500"/>)",
       R"(<path  d="1 2 3 4 500" data-cref="R1"/>)"},
      {"smaller box wins", nested, R"(<path d="M50 50 L51 51"/>)",
       R"(<path  d="M50 50 L51 51" data-cref="SMALL"/>)"},
      {"only the big box holds it", nested, R"(<path d="M10 10 L51 51"/>)",
       R"(<path  d="M10 10 L51 51" data-cref="BIG"/>)"},
      {"equal areas on the boxes: earlier component", tie, R"(<circle cx="1" cy="0.5"/>)",
       R"(<circle cx="1" cy="0.5" data-cref="FIRST"/>)"},
      {"equal areas inside one component and after it", same_comp_tie, R"(<circle cx="1" cy="1"/>)",
       R"(<circle cx="1" cy="1" data-cref="C1"/>)"},
      {"property text box attributes too", label_box, R"(<path d="M21 1 L23 1"/>)",
       R"(<path  d="M21 1 L23 1" data-cref="U1"/>)"},
      {"circle centre inside, radius beyond", r1, R"(<circle cx="5" cy="5" r="100"/>)",
       R"(<circle cx="5" cy="5" r="100" data-cref="R1"/>)"},
      {"path on the grown edge is inside", r1, R"(<path d="M-1.4 -1.4 L11.4 11.4"/>)",
       R"(<path  d="M-1.4 -1.4 L11.4 11.4" data-cref="R1"/>)"},
      {"path leaving the grown box", r1, R"(<path d="M5 5 L11.41 5"/>)", R"(<path  d="M5 5 L11.41 5"/>)"},
      {"NaN box never holds anything", nan_box, R"(<circle cx="5" cy="5"/>)", R"(<circle cx="5" cy="5"/>)"},
      {"reference escaped in data-cref", odd_refs, R"(<circle cx="5" cy="5">)",
       R"(<circle cx="5" cy="5" data-cref="A&amp;&lt;&gt;&quot;'B">)"},
      {"reference-less component gives an empty data-cref", no_ref, R"(<circle cx="5" cy="5"/>)",
       R"(<circle cx="5" cy="5" data-cref=""/>)"},
      {"tail without slash kept whole", r1, R"(<circle cx="5" cy="5" >)",
       R"(<circle cx="5" cy="5"  data-cref="R1">)"},
      {"white space after the slash", none, "<path d=\"1 2\" /\n>", R"(<path  d="1 2" />)"},
      {"Unicode white space after the slash", none,
       "<circle cx=\"1\" cy=\"2\" /\v\r\u0085\u00a0\u3000\u2009 >", R"(<circle cx="1" cy="2" />)"},
      {"other characters after the slash", none, "<circle cx=\"1\" cy=\"2\" /\u200b>",
       "<circle cx=\"1\" cy=\"2\" /\u200b>"},
      {"d value holding > is one element", r1, R"(<path d="M1 2>3 4" stroke="x"/><circle cx="1" cy="1"/>)",
       R"(<path  d="M1 2>3 4" stroke="x" data-cref="R1"/><circle cx="1" cy="1" data-cref="R1"/>)"},
      {"word after <path is not a path", none, R"(<pathx d="1 2"/><path_ d="1 2"/>)",
       R"(<pathx d="1 2"/><path_ d="1 2"/>)"},
      {"d= inside a word is not the d attribute", none, R"(<path id="1" xd="2"/>)",
       R"(<path id="1" xd="2"/>)"},
      {"lead keeps its bytes", none, "<path\n\xff\tstroke=\"a\" d=\"\"/>",
       "<path\n\xff\tstroke=\"a\"  d=\"\"/>"},
      {"no > after the tag leaves it alone", none, R"(<circle cx="1" cy="2")", R"(<circle cx="1" cy="2")"},
      {"text between tags unchanged", none, "a<g>\n<path d=\"1 2\">b</g>c", "a<g>\n<path  d=\"1 2\">b</g>c"},
      {"huge numbers stay positional", none, R"(<circle cx="100000000000000000000.0" cy="-0"/>)",
       R"(<circle cx="100000000000000000000" cy="-0"/>)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(tag_drawing(c.drawing, c.components), c.expected) << c.name;
    EXPECT_EQ(reference_tag(c.drawing, c.components), c.expected) << "reference: " << c.name;
  }
}

TEST(MatchComponent, Cases) {
  const std::vector<Component> comps{comp("A", {{0, 0, 100, 100}, {10, 10, 20, 20}}),
                                     comp("B", {{10, 10, 20, 20}}), comp("C", {{50, 50, 50, 50}})};
  struct Case {
    BBox element;
    std::optional<std::string_view> expected;
  };
  const Case cases[] = {
      {{15, 15, 15, 15}, "A"},      // A's second box ties with B's box and comes first
      {{5, 5, 6, 6}, "A"},          // only A's body
      {{50, 50, 51.3, 51.3}, "C"},  // zero-area box grown by 1.4
      {{-1.3, -1.3, 101.3, 101.3}, "A"},
      {{-1.5, 0, 1, 1}, std::nullopt},
      {{kNaN, 15, 15, 15}, std::nullopt},
      {{200, 200, 200, 200}, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(match_component(c.element, comps), c.expected) << c.element.min_x << " " << c.element.min_y;
  }
  EXPECT_EQ(match_component({0, 0, 1, 1}, {}), std::nullopt);
}

TEST(EscapeXml, EntitiesInOrder) {
  EXPECT_EQ(escape_xml(R"(a&b<c>d"e'f&amp;)"), R"(a&amp;b&lt;c&gt;d&quot;e'f&amp;amp;)");
  EXPECT_EQ(escape_xml(""), "");
}

TEST(ExtractDrawing, Cases) {
  struct Case {
    std::string answer;
    std::string expected;
  };
  const Case cases[] = {
      {"<?xml version=\"1.0\"?>\n<svg\n  width=\"1mm\">\n<path d=\"1\"/>\n</svg>\n", "\n<path d=\"1\"/>\n"},
      {"<svg>a</svg>b</svg>c", "a</svg>b"},       // the last end tag counts
      {"<svg a=\"1\">rest <path", "rest <path"},  // no end tag: everything after the start tag
      {"no drawing </svg>", ""},                  // no "<svg"
      {"<svg width=\"1\"", ""},                   // no ">" after it
      {"<svg a=\"</svg>\">tail", ""},             // the last end tag begins inside the start tag
      {"<svg></svg>", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(extract_drawing(c.answer), c.expected) << c.answer;
}

TEST(ComposeDocument, EmptySheet) {
  EXPECT_EQ(compose_document({-5, -5, 110, 110}, "", {}),
            "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"-5.000 -5.000 110.000 110.000\" "
            "preserveAspectRatio=\"xMidYMid meet\"><rect class=\"quor-sheet-bg\" x=\"-5.000\" y=\"-5.000\" "
            "width=\"110.000\" height=\"110.000\" fill=\"#fbfbf6\"/><g class=\"quor-sheet\"></g>"
            "<g class=\"quor-overlay\"></g></svg>");
}

TEST(ComposeDocument, NumbersAndHotspots) {
  // 0.0625 is an exact tie (to even: 0.062); -0.0005 is slightly more than
  // a half in binary and rounds away from zero.
  const std::vector<Component> comps{comp("R\"1&", {{1, 2, 1, 3}}),
                                     comp("U2", {{0.0625, -0.0005, 2.0005, kNaN}}),
                                     comp("C3", {{10, 20, 12.7, 20.4}})};
  const std::string svg = compose_document({0.0625, -0.0005, 12.7, -5}, "<path d=\"x\"/>", comps);
  EXPECT_EQ(
      svg,
      "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0.062 -0.001 12.700 -5.000\" "
      "preserveAspectRatio=\"xMidYMid meet\"><rect class=\"quor-sheet-bg\" x=\"0.062\" y=\"-0.001\" "
      "width=\"12.700\" height=\"-5.000\" fill=\"#fbfbf6\"/><g class=\"quor-sheet\"><path d=\"x\"/></g>"
      "<g class=\"quor-overlay\">"
      "<rect class=\"quor-comp\" x=\"1.000\" y=\"2.000\" width=\"0.500\" height=\"1.000\" "
      "data-ref=\"R&quot;1&amp;\" fill=\"transparent\"/>"
      "<rect class=\"quor-comp\" x=\"0.062\" y=\"-0.001\" width=\"1.938\" height=\"0.500\" data-ref=\"U2\" "
      "fill=\"transparent\"/>"
      "<rect class=\"quor-comp\" x=\"10.000\" y=\"20.000\" width=\"2.700\" height=\"0.500\" data-ref=\"C3\" "
      "fill=\"transparent\"/>"
      "</g></svg>");
}

TEST(ComposeDocument, SheetBoxesComeBeforeComponents) {
  const std::vector<Component> comps{comp("U1", {{1, 2, 3, 4}})};
  const std::vector<SheetBoxLink> boxes{{{10, 20, 40, 35}, "/r/a\"<", "io & <bank>"}, {{5, 5, 5, 5}, "/r/b", ""}};
  const std::string svg = compose_document({0, 0, 100, 100}, "", comps, boxes);
  EXPECT_NE(svg.find("<g class=\"quor-overlay\">"
                     "<rect class=\"quor-sheet-box\" x=\"10.000\" y=\"20.000\" width=\"30.000\" height=\"15.000\" "
                     "data-sheet=\"/r/a&quot;&lt;\" fill=\"transparent\"><title>io &amp; &lt;bank&gt;</title></rect>"
                     "<rect class=\"quor-sheet-box\" x=\"5.000\" y=\"5.000\" width=\"0.500\" height=\"0.500\" "
                     "data-sheet=\"/r/b\" fill=\"transparent\"><title></title></rect>"
                     "<rect class=\"quor-comp\" x=\"1.000\""),
            std::string::npos)
      << svg;
  // Without boxes the document is the one of a single sheet.
  EXPECT_EQ(compose_document({0, 0, 100, 100}, "<path/>", comps, {}),
            compose_document({0, 0, 100, 100}, "<path/>", comps));
}

// ---------------------------------------------------------------------------
// Differential runs against the reference tagger.

// Up to ten components of up to three boxes around the numbers the random
// text uses; few sizes, so that equal areas are common.
std::vector<Component> random_components(std::mt19937& rng) {
  static const double sizes[] = {0, 2, 5, 10};
  std::vector<Component> comps;
  const int n = static_cast<int>(rng() % 11);
  for (int i = 0; i < n; ++i) {
    std::vector<BBox> boxes;
    const int m = 1 + static_cast<int>(rng() % 3);
    for (int k = 0; k < m; ++k) {
      const double x = static_cast<double>(rng() % 14) - 3, y = static_cast<double>(rng() % 14) - 3;
      boxes.push_back({x, y, x + sizes[rng() % 4], y + sizes[rng() % 4]});
    }
    comps.push_back(comp("C" + std::to_string(i) + (i % 2 ? "&\"" : ""), boxes));
  }
  return comps;
}

// Text made of the pieces the expressions care about, glued at random.
std::string random_svgish(std::mt19937& rng) {
  static const std::vector<std::string> pieces = {"<path",
                                                  "0",
                                                  " 0 0",
                                                  " 7 3",
                                                  "<rect",
                                                  "<circle",
                                                  " ",
                                                  "\n",
                                                  "\t",
                                                  ">",
                                                  "/",
                                                  "/>",
                                                  "\"",
                                                  "d=\"",
                                                  "x=\"",
                                                  "y=\"",
                                                  "width=\"",
                                                  "height=\"",
                                                  "cx=\"",
                                                  "cy=\"",
                                                  "r=\"",
                                                  "1",
                                                  "-",
                                                  ".",
                                                  "2.5",
                                                  "-3.",
                                                  "12.7000",
                                                  "M",
                                                  "L",
                                                  "a",
                                                  "_",
                                                  "\xff",
                                                  "\xc2\xa0",
                                                  "\u3000",
                                                  "\xe2\x80",
                                                  " d=\"M1 2 L3 4\"",
                                                  " x=\"1\" y=\"2\" width=\"3\" height=\"4\"",
                                                  " cx=\"5\" cy=\"6\"",
                                                  "<",
                                                  "d",
                                                  "=",
                                                  "e",
                                                  "<pathd",
                                                  "<g>",
                                                  "</g>"};
  std::string s;
  const int n = static_cast<int>(rng() % 60);
  for (int i = 0; i < n; ++i) s += pieces[rng() % pieces.size()];
  return s;
}

TEST(TagDrawing, AgreesWithGlobalSearchOnRandomText) {
  std::mt19937 rng(20240611);
  for (int i = 0; i < 20000; ++i) {
    const std::vector<Component> comps = random_components(rng);
    const std::string text = random_svgish(rng);
    ASSERT_EQ(tag_drawing(text, comps), reference_tag(text, comps)) << text;
  }
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(TagDrawing, AgreesWithGlobalSearchOnKicadDrawing) {
  const std::filesystem::path sheet = "/usr/share/kicad/demos/ecc83/ecc83-pp.kicad_sch";
  if (!std::filesystem::exists("/usr/bin/kicad-cli") || !std::filesystem::exists(sheet)) {
    GTEST_SKIP() << "kicad-cli or its demo sheets are not installed";
  }
  const testing::TempDir tmp("quor-compose-test");
  const std::filesystem::path& dir = tmp.path;
  RunOptions options;
  options.timeout = std::chrono::seconds(120);
  const auto run =
      run_process({"kicad-cli", "sch", "export", "svg", "--pages", "1", "-o", dir.string(), sheet}, options);
  ASSERT_TRUE(run.has_value()) << run.error().message;
  ASSERT_EQ(run->exit_code, 0) << run->err;
  const std::string answer = read_file(dir / "ecc83-pp.svg");
  ASSERT_NE(answer.find("<path"), std::string::npos);

  const std::string drawing(extract_drawing(answer));
  const ParsedSheet parsed = parse_schematic(read_file(sheet));
  const std::string tagged = tag_drawing(drawing, parsed.components);
  const std::string expected = reference_tag(drawing, parsed.components);
  // Report the first difference only: a full diff of megabytes takes minutes.
  const auto [a, b] = std::mismatch(tagged.begin(), tagged.end(), expected.begin(), expected.end());
  EXPECT_TRUE(a == tagged.end() && b == expected.end())
      << "first difference at byte " << (a - tagged.begin()) << ": got \""
      << std::string(a, a + std::min<std::ptrdiff_t>(200, tagged.end() - a)) << "\", expected \""
      << std::string(b, b + std::min<std::ptrdiff_t>(200, expected.end() - b)) << "\"";
  // The sheet's components own part of the drawing, not all of it.
  if (!parsed.components.empty()) {
    EXPECT_NE(tagged.find(" data-cref=\""), std::string::npos);
  }
  EXPECT_NE(tagged.find("<path  d=\""), std::string::npos);
}

// ---------------------------------------------------------------------------
// The whole pipeline against a real export service on loopback.

class ExportStub {
 public:
  explicit ExportStub(int status, std::string body) {
    http_.server().Post("/kicad/sch/export/svg",
                        [status, body](const httplib::Request&, httplib::Response& res) {
                          res.status = status;
                          res.set_content(body, "image/svg+xml");
                        });
    http_.start();
  }
  ExportOptions options() const {
    ExportOptions o;
    o.base = http_.base();
    o.deadline = std::chrono::seconds(10);
    return o;
  }

 private:
  testing::LoopbackHttp http_;
};

constexpr std::string_view kSheet = R"((kicad_sch (version 20231120)
  (lib_symbols
    (symbol "Device:R" (symbol "R_0_1" (rectangle (start -1.016 -2.54) (end 1.016 2.54)))))
  (symbol (lib_id "Device:R") (at 100 50 0)
    (property "Reference" "R&1" (at 101.6 48.26 0) (effects (font (size 1.27 1.27)) (justify left)))
    (property "Value" "10k" (at 101.6 51.8 0) (effects (font (size 1.27 1.27)) (hide yes)))))
)";

TEST(RenderSheet, ComposesTheExportedDrawing) {
  const std::string answer =
      "<?xml version=\"1.0\"?>\n<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 297 210\">\n"
      "<path d=\"M99 48 L101 52\" />\n<circle cx=\"200\" cy=\"200\" r=\"1\"/>\n</svg>\n";
  const ExportStub stub(200, answer);
  const auto composed = render_sheet(kSheet, stub.options());
  ASSERT_TRUE(composed.has_value()) << composed.error().message;

  const ParsedSheet parsed = parse_schematic(kSheet);
  ASSERT_EQ(parsed.components.size(), 1u);
  EXPECT_EQ(composed->meta.comp_count, 1u);
  EXPECT_EQ(composed->meta.view_box, parsed.view_box);
  ASSERT_EQ(composed->meta.components.size(), 1u);
  EXPECT_EQ(composed->meta.components[0].reference, "R&1");
  EXPECT_EQ(composed->meta.components[0].boxes, parsed.components[0].boxes);
  EXPECT_NE(
      composed->svg.find("<g class=\"quor-sheet\">\n<path  d=\"M99 48 L101 52\"  data-cref=\"R&amp;1\"/>\n"
                         "<circle cx=\"200\" cy=\"200\" r=\"1\"/>\n</g>"),
      std::string::npos)
      << composed->svg;
  EXPECT_NE(composed->svg.find("data-ref=\"R&amp;1\""), std::string::npos);
  EXPECT_TRUE(composed->svg.starts_with("<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\""));
  EXPECT_TRUE(composed->svg.ends_with("</g></svg>"));
}

TEST(RenderSheet, PassesExportErrorsOnUnchanged) {
  const ExportStub failing(500, "boom");
  const auto direct = export_sheet_svg(kSheet, failing.options());
  ASSERT_FALSE(direct.has_value());
  const auto composed = render_sheet(kSheet, failing.options());
  ASSERT_FALSE(composed.has_value());
  EXPECT_EQ(composed.error().message, direct.error().message);
  EXPECT_EQ(composed.error().causes, direct.error().causes);

  const ExportStub empty(200, "<svg></svg>");
  const auto no_paths = render_sheet(kSheet, empty.options());
  ASSERT_FALSE(no_paths.has_value());
  EXPECT_EQ(no_paths.error().message, "quor-sheet-export returned an empty sheet");
}

}  // namespace
}  // namespace quor
