#include "kicad_sch/screen_drawing.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <regex>
#include <string>
#include <vector>

namespace quor {
namespace {

struct Case {
  const char* name;
  std::string in;
  std::string out;
};

TEST(ScreenDrawing, Cases) {
  const std::string g = "<g class=\"stroked-text\">";
  const Case cases[] = {
      {"segments that continue each other become one line",
       g + "<desc>1</desc>\n<path  d=\"M1 2\nL3 4\n\"  data-cref=\"R1\"/>\n<path  d=\"M3 4\nL5 6\n\"  data-cref=\"R1\"/>\n</g>",
       g + "<desc>1</desc><path d=\"M1 2L3 4L5 6\" data-cref=\"R1\"/></g>"},
      {"separate strokes start anew",
       g + "<path d=\"M1 2 L3 4\" data-cref=\"R1\"/><path d=\"M-5.5 .5 L7 8\" data-cref=\"R1\"/></g>",
       g + "<path d=\"M1 2L3 4M-5.5 .5L7 8\" data-cref=\"R1\"/></g>"},
      {"one path per data-cref in order of first occurrence, untagged strokes together",
       g + "<path d=\"M0 0L1 1\" data-cref=\"U2\"/><path d=\"M9 9L8 8\"/><path d=\"M1 1L2 2\" data-cref=\"U1\"/>" +
           "<path d=\"M2 2L3 3\" data-cref=\"U2\"/><path d=\"M8 8L7 7\" /></g>",
       g + "<path d=\"M0 0L1 1M2 2L3 3\" data-cref=\"U2\"/><path d=\"M9 9L8 8L7 7\"/>" +
           "<path d=\"M1 1L2 2\" data-cref=\"U1\"/></g>"},
      {"other path data is kept as it is and ends the line",
       g + "<path d=\"M0 0L1 1\" data-cref=\"A\"/><path d=\"M1 1 L2 2 L3 3 Z\" data-cref=\"A\"/>" +
           "<path d=\"M3 3L4 4\" data-cref=\"A\"/><path d=\"M4 4L5 5\" data-cref=\"A\"/></g>",
       g + "<path d=\"M0 0L1 1 M1 1 L2 2 L3 3 Z M3 3L4 4L5 5\" data-cref=\"A\"/></g>"},
      {"the escaped reference is copied as it is",
       g + "<path d=\"M0 0L1 1\" data-cref=\"a&quot;&amp;&lt;b\"/></g>",
       g + "<path d=\"M0 0L1 1\" data-cref=\"a&quot;&amp;&lt;b\"/></g>"},
      {"an empty group stays empty", g + "\n</g>", g + "</g>"},
  };
  for (const auto& c : cases) EXPECT_EQ(screen_drawing(c.in), c.out) << c.name;
}

TEST(ScreenDrawing, LeavesEverythingElseExactlyAsItWas) {
  const std::string g = "<g class=\"stroked-text\">";
  const std::string unchanged[] = {
      "",
      "<svg viewBox=\"0 0 1 1\"><path d=\"M0 0L1 1\" data-cref=\"R1\"/><path d=\"M1 1L2 2\" data-cref=\"R1\"/></svg>",
      g + "<path d=\"M0 0L1 1\"/><circle cx=\"1\" cy=\"1\" r=\"1\"/></g>",        // another element
      g + "<path style=\"stroke:red\" d=\"M0 0L1 1\"/><path d=\"M1 1L2 2\"/></g>",  // another attribute
      g + "<path d=\"M0 0L1 1\" data-cref=\"R1\"><title>x</title></path></g>",      // not self-closing
      g + "<g><path d=\"M0 0L1 1\"/></g><path d=\"M1 1L2 2\"/></g>",                // a nested group
      g + "<path d=\"M0 0L1 1\"/>",                                                 // no end
      g + "<desc>1</g>",                                                            // unterminated desc
      "<g class=\"stroked-text other\"><path d=\"M0 0L1 1\"/><path d=\"M1 1L2 2\"/></g>",
  };
  for (const auto& in : unchanged) EXPECT_EQ(screen_drawing(in), in);

  const std::string around = "<svg><rect x=\"1\"/>\n<text opacity=\"1\">A</text>\n";
  EXPECT_EQ(screen_drawing(around + g + "<path d=\"M0 0L1 1\" data-cref=\"R\"/></g>\n</svg>"),
            around + g + "<path d=\"M0 0L1 1\" data-cref=\"R\"/></g>\n</svg>");
}

TEST(ScreenDrawing, LeavesOutInvisibleTextOnly) {
  // KiCad's form: the invisible text beside the stroked text it stands for.
  const std::string kicad =
      "<text x=\"35.0000\" y=\"11.6500\"\ntextLength=\"1.4353\" font-size=\"1.7333\" "
      "lengthAdjust=\"spacingAndGlyphs\"\ntext-anchor=\"start\" opacity=\"0\" stroke-opacity=\"0\">1 &amp; 2</text>\n";
  const std::string g = "<g class=\"stroked-text\"><desc>1</desc><path d=\"M0 0L1 1\"/></g>";
  EXPECT_EQ(screen_drawing("<svg>" + kicad + g + kicad + kicad + "</svg>"), "<svg>\n" + g + "\n\n</svg>");
  EXPECT_EQ(screen_drawing("<text opacity='0' data-cref=\"R1\"></text>|<text\topacity=\"0\"/>"), "|<text\topacity=\"0\"/>");
  const std::string kept[] = {
      "<text opacity=\"1\">a</text>",
      "<text stroke-opacity=\"0\" fill-opacity=\"0\">a</text>",
      "<text opacity=\"0.0\">a</text>",
      "<text opacity=\"0\"><tspan>a</tspan></text>",  // not only character data
      "<text opacity=\"0\">a",                        // no end
      "<text opacity=\"0\"",
      "<textPath opacity=\"0\">a</textPath>",
      "<text opacity=0>a</text>",
  };
  for (const auto& in : kept) EXPECT_EQ(screen_drawing(in), in) << in;
}

// The strokes of every data-cref, as point pairs in order, read back from
// all paths of a text.
std::map<std::string, std::vector<std::string>> strokes(const std::string& svg) {
  std::map<std::string, std::vector<std::string>> out;
  const std::regex path(R"re(<path\s+d="([^"]*)"\s*(?:data-cref="([^"]*)")?\s*/>)re");
  const std::regex step(R"(([ML])\s*(-?[\d.]+)\s+(-?[\d.]+))");
  for (auto it = std::sregex_iterator(svg.begin(), svg.end(), path); it != std::sregex_iterator(); ++it) {
    const std::string d = (*it)[1];
    auto& list = out[(*it)[2].matched ? std::string((*it)[2]) : std::string("(none)")];
    std::string at;
    for (auto s = std::sregex_iterator(d.begin(), d.end(), step); s != std::sregex_iterator(); ++s) {
      const std::string point = std::string((*s)[2]) + "," + std::string((*s)[3]);
      if ((*s)[1] == "L") list.push_back(at + "-" + point);
      at = point;
    }
  }
  return out;
}

TEST(ScreenDrawing, KeepsEveryStrokeOfEveryOwnerInOrder) {
  std::mt19937 random(7);
  const char* owners[] = {"R1", "U7", nullptr};
  std::string svg;
  int paths_in = 0;
  for (int text = 0; text < 200; ++text) {
    svg += "<g class=\"stroked-text\"><desc>t</desc>\n";
    int x = static_cast<int>(random() % 50);
    int y = static_cast<int>(random() % 50);
    const int n = 1 + static_cast<int>(random() % 12);
    for (int k = 0; k < n; ++k) {
      const char* owner = owners[random() % 3];
      if (random() % 3 == 0) x = static_cast<int>(random() % 50);  // a new stroke
      const int nx = static_cast<int>(random() % 50);
      const int ny = static_cast<int>(random() % 50);
      svg += "<path d=\"M" + std::to_string(x) + ".5 " + std::to_string(y) + "\nL" + std::to_string(nx) + ".5 " +
             std::to_string(ny) + "\n\"" + (owner ? std::string(" data-cref=\"") + owner + "\"" : "") + " />\n";
      x = nx;
      y = ny;
      ++paths_in;
    }
    svg += "</g>\n";
  }
  const std::string screen = screen_drawing(svg);
  EXPECT_EQ(strokes(screen), strokes(svg));
  std::size_t paths_out = 0;
  for (std::size_t at = 0; (at = screen.find("<path", at)) != std::string::npos; ++at) ++paths_out;
  EXPECT_LE(paths_out, 200u * 3);
  EXPECT_GT(paths_in, 1000);
}

}  // namespace
}  // namespace quor
