#include "page/page.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <nlohmann/json.hpp>

#include "page/assets.h"

namespace quor {
namespace {

std::size_t count(std::string_view text, std::string_view what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string_view::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Reads a value written by build_page back as the viewer's script engine
// would: the two script-safety escapes are JavaScript, not JSON.
nlohmann::json read_back(std::string text) {
  for (const auto& [from, to] : {std::pair{"<\\/", "</"}, std::pair{"<\\!--", "<!--"}}) {
    for (std::size_t at; (at = text.find(from)) != std::string::npos;) text.replace(at, strlen(from), to);
  }
  return nlohmann::json::parse(text);
}

// The data script's three values: the SVG literal, the meta object and the
// name literal.
struct DataValues {
  std::string svg, meta, name;
};
DataValues data_values(const std::string& page) {
  const std::string head = "<script>window.__SCH__={svg:";
  const auto start = page.find(head) + head.size();
  const auto meta = page.find(",meta:{", start);
  const auto name = page.rfind(",name:\"", page.find("};</script>\n<script>", meta));
  const auto end = page.find("};</script>\n<script>", name);
  return {page.substr(start, meta - start), page.substr(meta + 6, name - meta - 6),
          page.substr(name + 6, end - name - 6)};
}

Component component(std::string reference, std::string description) {
  Component c;
  c.reference = std::move(reference);
  c.value = "10k";
  c.description = std::move(description);
  return c;
}

const std::string kTemplate =
    "<!doctype html>\n<body>\n  <div id=\"svgbox\"></div>\n  <script src=\"viewer.js\"></script>\n</body>\n";

TEST(BuildPage, ReplacesTheScriptElementAndKeepsEverythingElse) {
  ComposedSheet sheet;
  sheet.svg = "<svg viewBox=\"0 0 1 1\">\n<text>a \\ b</text></svg>";
  const std::string script = "(function(){ /* viewer */ })();\n";
  const std::string page = build_page(sheet, "main \"board\" \u00b5", kTemplate, script);
  const auto [svg, meta, name] = data_values(page);
  EXPECT_EQ(page, "<!doctype html>\n<body>\n  <div id=\"svgbox\"></div>\n  <script>window.__SCH__={svg:" +
                      svg + ",meta:" + meta + ",name:" + name + "};</script>\n<script>" + script +
                      "</script>\n</body>\n");
  EXPECT_EQ(read_back(svg), sheet.svg);
  EXPECT_EQ(read_back(name), "main \"board\" \u00b5");
  EXPECT_EQ(read_back(meta)["components"], nlohmann::json::array());
  EXPECT_EQ(read_back(meta)["comp_count"], 0);
}

TEST(BuildPage, SheetTextCannotEndOrConfuseTheScriptElements) {
  ComposedSheet sheet;
  sheet.svg = "<svg><!--<script>--><text>\"</script><script>alert(1)</script></text></svg>";
  sheet.meta.components = {component("</script><script>alert(2)</script>", "<!--<script>"),
                           component("R</SCRIPT >", "a</b")};
  sheet.meta.comp_count = 2;
  const std::string page = build_page(sheet, "</script><!--");
  // Inside a script element only an end tag (in any letter case) or a comment
  // opener changes how HTML reads on; the page holds just its own two end tags.
  std::string lower = page;
  for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  EXPECT_EQ(count(lower, "</script"), 2u);
  EXPECT_EQ(count(page, "<!--"), 0u);
  EXPECT_EQ(count(page, "<script src=\"viewer.js\">"), 0u);
  const auto [svg, meta, name] = data_values(page);
  EXPECT_EQ(read_back(svg), sheet.svg);
  EXPECT_EQ(read_back(name), "</script><!--");
  const auto m = read_back(meta);
  EXPECT_EQ(m["components"][0]["reference"], "</script><script>alert(2)</script>");
  EXPECT_EQ(m["components"][0]["description"], "<!--<script>");
  EXPECT_EQ(m["components"][1]["reference"], "R</SCRIPT >");
  // The built-in viewer script stands in the page unchanged.
  EXPECT_NE(page.find(std::string("<script>") + std::string(assets::viewer_js()) + "</script>"),
            std::string::npos);
}

TEST(BuiltInAssets, PageHasOneScriptElementAndTheScriptCannotEndIt) {
  EXPECT_EQ(count(assets::index_html(), "  <script src=\"viewer.js\"></script>\n"), 1u);
  EXPECT_EQ(count(assets::index_html(), "<script"), 1u);
  EXPECT_EQ(count(assets::viewer_js(), "</script"), 0u);
  EXPECT_EQ(count(assets::viewer_js(), "<!--"), 0u);
  EXPECT_TRUE(
      assets::favicon_svg().starts_with("<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 24 24\""));
}

}  // namespace
}  // namespace quor
