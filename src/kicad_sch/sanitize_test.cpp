#include "kicad_sch/sanitize.h"

#include <gtest/gtest.h>

namespace quor {
namespace {

TEST(SanitizeDrawing, KeepsDrawingMarkupByteForByte) {
  const char* const kept[] = {
      "",
      "plain text &amp; more",
      R"(<g class="a" style="fill:none"><path d="M 1 1 L 2 2" /></g>)",
      R"(<text x="1" y="2" textLength="3">R1 &lt;x&gt; "q" 'a' / > </text>)",
      R"(<rect x="1" y="2" width="3" height="4"/><circle cx="1" cy="2" r="3"></circle>)",
      R"(<use xlink:href="#sym1" x="2"/><use href="  #p"/>)",
      R"(<image href="data:image/png;base64,AAAA" width="1"/><image xlink:href="DATA:IMAGE/jpeg;base64,/9j/"/>)",
      R"(<defs><clipPath id="c"><rect/></clipPath><linearGradient id="g"><stop offset="0"/></linearGradient></defs>)",
      "<title>Sheet</title><desc>KiCad</desc>\n<g\n  transform=\"translate(1 2)\"\n>\n</g>",
      R"(<polyline points="1,2 3,4"/><polygon points="1,2"/><line x1="0"/><ellipse rx="1"/><tspan>x</tspan>)",
      R"(<g data-note="a > b" title='it"s'></g >)",
      R"(<a href="#R1"><path d="M 0 0"/></a>)",
  };
  for (const char* drawing : kept) EXPECT_EQ(sanitize_drawing(drawing), drawing) << drawing;
}

TEST(SanitizeDrawing, DropsWhatWouldRun) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"<path d=\"M 1 1\"/><script>alert(1)</script>", "<path d=\"M 1 1\"/>"},
      {"<script src=\"x.js\"/><g/>", "<g/>"},
      {"<SCRIPT>alert(1)</SCRIPT>a", "a"},
      {"<script><script>x</script>y</script>z", "z"},
      {"<foreignObject><div><img src=x onerror=alert(1)></div></foreignObject><g/>", "<g/>"},
      {"<g onload=\"alert(1)\" class=\"a\"><path/></g>", "<g class=\"a\"><path/></g>"},
      {"<path ONCLICK='x()' d=\"M 0 0\"/>", "<path d=\"M 0 0\"/>"},
      {"<path/onload=alert(1) d=\"M 0 0\"/>", "<path d=\"M 0 0\"/>"},
      // An unquoted value takes the "/" before ">" (as the HTML parser reads it).
      {"<image href=\"x\" onerror=alert(1)/>", "<image></image>"},
      {"<a href=\"javascript:alert(1)\"><path/></a>", "<a><path/></a>"},
      {"<a xlink:href=\" java\tscript:alert(1)\">x</a>", "<a>x</a>"},
      {"<use href=\"https://evil.example/x.svg#a\"/>", "<use/>"},
      {"<image href=\"data:text/html,<script>x</script>\"/>", "<image/>"},
      {"<a href>x</a>", "<a>x</a>"},
      {"<use href=&#x23;a />", "<use />"},
      // HTML elements that would take the HTML parser out of the drawing.
      {"<p><iframe src=\"javascript:alert(1)\"></iframe></p><g/>", "<g/>"},
      {"<animate attributeName=\"href\" to=\"javascript:alert(1)\"/><set/><g/>", "<g/>"},
      {"<math><mi>x</mi></math>t", "t"},
      // Comments, instructions and declarations end elsewhere for HTML.
      {"<!--><script>alert(1)</script>-->t", "-->t"},
      {"<!-- c -->t<?x ><script>alert(1)</script>?>u", "t?>u"},
      {"<!DOCTYPE x>t", "t"},
      {"<![CDATA[<script>alert(1)</script>]]>", "&lt;script&gt;alert(1)&lt;/script&gt;"},
      {"a < b <3 </ x> </>c", "a &lt; b &lt;3 &lt;/ x> &lt;/>c"},
      {"<g title=\"x\" onclick=\"y\"></g onclick=\"z\">", "<g title=\"x\"></g>"},
      // A tag that never ends shows nothing.
      {"<g/><path d=\"M 0 0", "<g/>"},
      {"<g/><script>never closed", "<g/>"},
  };
  for (const auto& c : cases) EXPECT_EQ(sanitize_drawing(c.in), c.out) << c.in;
}

TEST(SanitizeDrawing, OutputIsWellFormedForAnyInput) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      // A stray "</" is text: the description keeps its text and its end.
      {"<desc>a </ end</desc><path d=\"M 0 0\"/>", "<desc>a &lt;/ end</desc><path d=\"M 0 0\"/>"},
      {"<g><text>x</", "<g><text>x&lt;/</text></g>"},
      // What is open at the end is closed there.
      {"<g><g class=\"a\"><path/>", "<g><g class=\"a\"><path/></g></g>"},
      {"<g><path d=\"M 0 0", "<g></g>"},
      {"<G><text>t<!-- never closed", "<G><text>t</text></G>"},
      // A closing tag closes what was left open inside its element; one that
      // closes nothing is left out (also one that would end the outer svg).
      {"<g><text>t</g><path/>", "<g><text>t</text></g><path/>"},
      {"</g><path/></svg><rect/>", "<path/><rect/>"},
      {"<text>a</tspan>b</text>", "<text>ab</text>"},
      {"<Title>x</TITLE>", "<Title>x</TITLE>"},
      // Dropping an attribute never lets an unquoted value take the "/" of "/>".
      {"<rect y=1\nonclick=\"x\"/><g/>", "<rect y=1 /><g/>"},
      {"<rect y=1 onclick\"x\"/fill=red/><g/>", "<rect y=1 /fill=red/><g/></rect>"},
      {"<rect\nonload=\"x\"fill=red/>", "<rect fill=red/></rect>"},
  };
  for (const auto& c : cases) EXPECT_EQ(sanitize_drawing(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace quor
