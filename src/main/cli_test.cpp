// The program run as a user runs it: statuses, terminal lines and files,
// against a real export service stand-in on a loopback port.
#include "main/cli.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "tests/support/loopback.h"
#include "util/process.h"

namespace fs = std::filesystem;

namespace quor {
namespace {

TEST(ReplaceExtension, Examples) {
  struct Case {
    const char* path;
    const char* suffix;
    const char* out;
  };
  const Case cases[] = {
      {"out/sheet.svg", "meta.json", "out/sheet.meta.json"},
      {"sheet", "meta.json", "sheet.meta.json"},
      {"a.b.svg", "meta.json", "a.b.meta.json"},
      {".svg", "meta.json", ".svg.meta.json"},
      {"a", "meta.json", "a.meta.json"},
      {"dir.v2/sheet", "meta.json", "dir.v2/sheet.meta.json"},
      {"..", "meta.json", "...meta.json"},
      {"boards/main.kicad_sch", "schview.html", "boards/main.schview.html"},
  };
  for (const auto& c : cases) EXPECT_EQ(replace_extension(c.path, c.suffix), c.out) << c.path;
}

TEST(SheetName, Examples) {
  EXPECT_EQ(sheet_name("boards/main.kicad_sch"), "main");
  EXPECT_EQ(sheet_name(".hidden"), ".hidden");
  EXPECT_EQ(sheet_name("a.b.kicad_sch"), "a.b");
  EXPECT_EQ(sheet_name("bad\xff.kicad_sch"), "sheet");
  EXPECT_EQ(sheet_name("/"), "sheet");
}

std::string program() {
  return (fs::read_symlink("/proc/self/exe").parent_path() / "quor-schematic-viewer").string();
}

RunResult run(std::vector<std::string> args, RunOptions opts = {}) {
  args.insert(args.begin(), program());
  auto r = run_process(args, opts);
  EXPECT_TRUE(r.has_value());
  return r.value_or(RunResult{});
}

TEST(CommandLine, StatusesAndStreams) {
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* out;  // expected in standard output ("" = must be empty)
    const char* err;  // expected in standard error ("" = must be empty)
  };
  const Case cases[] = {
      {{}, 2, "", "Usage: quor-schematic-viewer"},
      {{"--help"}, 0, "render", ""},
      {{"-h"}, 0, "Interactive schematic viewer (.kicad_sch)", ""},
      {{"--version"}, 0, "0.1.0", ""},
      {{"-V"}, 0, "0.1.0", ""},
      {{"help"}, 0, "enrich", ""},
      {{"help", "serve"}, 0, "--port PORT", ""},
      {{"render", "--help"}, 0, "--file FILE", ""},
      {{"serve", "--help"}, 0, "8785", ""},
      {{"bogus"}, 2, "", "unrecognized subcommand 'bogus'"},
      {{"--bogus"}, 2, "", "unexpected argument '--bogus'"},
      {{"render", "--out", "x.svg"}, 2, "", "--file is required"},
      {{"render", "--file", "a", "--out", "b", "--nope"}, 2, "", "unexpected argument '--nope'"},
      {{"render", "--file", "a", "--file=b", "--out", "c"}, 2, "", "--file"},
      {{"render", "--file", "a", "--out", "b", "--meta", "--meta"}, 2, "", "--meta"},
      {{"render", "--file", "a", "--out", "b", "--meta=true"}, 2, "", "--meta"},
      {{"render", "--file", "a", "--out", "b", "--meta="}, 2, "", "--meta"},
      {{"render", "--file", "a", "--out", "b", "--port", "1"}, 2, "", "--port"},
      {{"embed", "--file", "a", "--meta"}, 2, "", "--meta"},
      {{"serve", "--port", "65536"}, 2, "", "--port"},
      {{"serve", "--port", "-1"}, 2, "", "--port"},
      {{"serve", "--port", "0x10"}, 2, "", "--port"},
      {{"serve", "--port=abc"}, 2, "", "--port"},
      {{"enrich", "--mpn", "ok", "--lcsc", "\xff\xfe"}, 2, "", "UTF-8"},
      {{"enrich", "--mpn=\xc3\x28"}, 2, "", "UTF-8"},
  };
  for (const auto& c : cases) {
    const auto r = run(c.args);
    std::string shown;
    for (const auto& a : c.args) shown += a + " ";
    EXPECT_EQ(r.exit_code, c.status) << shown << "\n" << r.err;
    if (*c.out) {
      EXPECT_NE(r.out.find(c.out), std::string::npos) << shown << "\n" << r.out;
    } else {
      EXPECT_EQ(r.out, "") << shown;
    }
    if (*c.err) {
      EXPECT_NE(r.err.find(c.err), std::string::npos) << shown << "\n" << r.err;
    } else {
      EXPECT_EQ(r.err, "") << shown;
    }
    if (c.status == 2 && !c.args.empty()) {
      EXPECT_NE(r.err.find("--help"), std::string::npos) << shown;
    }
  }
}

TEST(Serve, UnwritableServingLineGives101) {
  RunOptions opts;
  opts.env = {{"QUOR_CONTAINER_HOST", "127.0.0.1"}};
  opts.timeout = std::chrono::seconds(20);
  const auto r = run_process({"sh", "-c", "exec \"$0\" serve --port 0 2>/dev/full", program()}, opts);
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(r->timed_out);
  EXPECT_EQ(r->exit_code, 101);
}

TEST(Enrich, PrintsTheLookupOnStandardOutput) {
  // The stand-in tools answer from the repository's sample parts file.
  const std::string path = std::string(QUOR_STANDINS_DIR) + ":" + std::getenv("PATH");
  RunOptions opts;
  opts.env = {{"PATH", path}};
  struct Case {
    std::vector<std::string> args;
    std::string out;
  };
  const Case cases[] = {
      // No LCSC number and a value under three bytes: no tool runs at all.
      {{"enrich"}, "{\"error\":\"no data\"}\n"},
      {{"enrich", "--mpn", "R1", "--lcsc", "c2040"}, "{\"error\":\"no data\"}\n"},
      {{"enrich", "--lcsc", "C2040", "--mpn=ignored"},
       "{\"jlc_url\":\"https://jlcpcb.com/partdetail/C2040\",\"mfr\":\"Diodes "
       "Incorporated\",\"mpn\":\"BAT43W\","
       "\"popularity\":5,\"price\":\"$0.0421\",\"stock\":1200,\"tier\":\"Extended\",\"wiki_url\":"
       "\"" QUOR_WIKI_BASE "diodes/bat43-schottky\"}\n"},
  };
  for (const auto& c : cases) {
    const auto r = run(c.args, opts);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, "");
  }
  // A result that cannot be written ends with 101.
  const auto r = run_process({"sh", "-c", "exec \"$0\" enrich >/dev/full", program()}, opts);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->exit_code, 101);
  EXPECT_EQ(r->err, "failed printing to stdout: No space left on device\n");
}

using testing::read_file;
using testing::TempDir;
using testing::write_file;
using FakeService = testing::FakeExportService;

constexpr const char* kSheet = R"((kicad_sch (version 20231120)
  (lib_symbols
    (symbol "Device:R" (property "Reference" "R" (at 0 0 0))
      (symbol "R_0_1" (rectangle (start -1.016 -2.54) (end 1.016 2.54)))
      (symbol "R_1_1" (pin passive line (at 0 3.81 270) (length 1.27)) (pin passive line (at 0 -3.81 90) (length 1.27)))))
  (symbol (lib_id "Device:R") (at 100 50 0)
    (property "Reference" "R1" (at 101.6 48.26 0) (effects (font (size 1.27 1.27)) (justify left)))
    (property "Value" "10k" (at 101.6 50.8 0) (effects (font (size 1.27 1.27)) (hide yes))))
  (symbol (lib_id "power:GND") (at 100 60 0) (property "Reference" "#PWR01" (at 100 62 0)))
))";

constexpr const char* kDrawing =
    R"(<?xml version="1.0"?><svg width="10mm" viewBox="0 0 10 10"><path d="M 100 47 L 100 53"/></svg>)";

TEST(Render, WritesSvgMetaAndProgressLine) {
  FakeService service(kDrawing);
  TempDir dir;
  write_file(dir / "a.kicad_sch", kSheet);
  RunOptions opts;
  opts.env = {{"KICAD_SERVICE_API", service.base() + "/"}};
  const auto r = run({"render", "--file", dir / "a.kicad_sch", "--out", dir / "a.b.svg", "--meta"}, opts);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "[quor-schematic-viewer] " + (dir / "a.kicad_sch") + " \u2192 " + (dir / "a.b.svg") +
                       " (1 components)\n");
  const std::string svg = read_file(dir / "a.b.svg");
  EXPECT_TRUE(svg.starts_with("<svg xmlns=\"http://www.w3.org/2000/svg\"")) << svg;
  EXPECT_NE(svg.find("data-cref=\"R1\""), std::string::npos) << svg;
  EXPECT_NE(svg.find("data-ref=\"R1\""), std::string::npos) << svg;
  const std::string meta = read_file(dir / "a.b.meta.json");
  EXPECT_TRUE(meta.starts_with("{\n  \"view_box\": [\n")) << meta;
  EXPECT_NE(meta.find("\"comp_count\": 1"), std::string::npos);
  EXPECT_FALSE(fs::exists(dir / "a.meta.json"));
  EXPECT_FALSE(fs::exists(dir / "a.b-meta.json"));
}

TEST(Render, FailuresWriteNothing) {
  FakeService service(kDrawing);
  TempDir dir;
  write_file(dir / "bad.kicad_sch", "(kicad_sch \xff)");
  write_file(dir / "ok.kicad_sch", kSheet);
  RunOptions opts;
  opts.env = {{"KICAD_SERVICE_API", service.base()}};
  struct Case {
    std::string file, out, err;
  };
  const Case cases[] = {
      {dir / "missing.kicad_sch", dir / "o.svg",
       "Error: read " + (dir / "missing.kicad_sch") + "\n\nCaused by:\n    No such file or directory\n"},
      {dir / "bad.kicad_sch", dir / "o.svg",
       "Error: read " + (dir / "bad.kicad_sch") + "\n\nCaused by:\n    stream did not contain valid UTF-8\n"},
      {dir.path.string(), dir / "o.svg",
       "Error: read " + dir.path.string() + "\n\nCaused by:\n    Is a directory\n"},
      {dir / "ok.kicad_sch", dir / "no/such/dir/o.svg", "Error: No such file or directory\n"},
  };
  for (const auto& c : cases) {
    const auto r = run({"render", "--file", c.file, "--out", c.out}, opts);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, c.err);
    EXPECT_FALSE(fs::exists(dir / "o.svg"));
  }
  // An export failure names the service and writes nothing either.
  opts.env = {{"KICAD_SERVICE_API", "http://127.0.0.1:1"}};
  const auto r = run({"render", "--file", dir / "ok.kicad_sch", "--out", dir / "o.svg"}, opts);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_TRUE(r.err.starts_with("Error: rendermill sch export: ")) << r.err;
  EXPECT_FALSE(fs::exists(dir / "o.svg"));
}

TEST(Render, PathsArePrintedLossily) {
  FakeService service(kDrawing);
  TempDir dir;
  const std::string odd = dir / "odd\xff.kicad_sch";
  write_file(odd, kSheet);
  RunOptions opts;
  opts.env = {{"KICAD_SERVICE_API", service.base()}};
  const auto r = run({"render", "--file", odd, "--out", dir / "o.svg"}, opts);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_NE(r.err.find("odd\xEF\xBF\xBD.kicad_sch \u2192"), std::string::npos) << r.err;
}

TEST(Render, UnwritableTerminalGives101) {
  FakeService service(kDrawing);
  TempDir dir;
  write_file(dir / "ok.kicad_sch", kSheet);
  RunOptions opts;
  opts.env = {{"KICAD_SERVICE_API", service.base()}};
  // Standard error on a full device: the progress line cannot be written.
  const auto r = run_process({"sh", "-c", "exec \"$0\" render --file \"$1\" --out \"$2\" 2>/dev/full",
                              program(), dir / "ok.kicad_sch", dir / "o.svg"},
                             opts);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->exit_code, 101);
}

}  // namespace
}  // namespace quor

namespace quor {
namespace {

TEST(Embed, WritesThePageBesideFileOrToOut) {
  FakeService service(kDrawing);
  TempDir dir;
  fs::create_directory(dir / "boards");
  write_file(dir / "boards/main.kicad_sch", kSheet);
  RunOptions opts;
  opts.env = {{"KICAD_SERVICE_API", service.base()}};
  opts.cwd = dir.path.string();

  auto r = run({"embed", "--file", "boards/main.kicad_sch"}, opts);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "[quor-schematic-viewer] embed \u2192 boards/main.schview.html (1 components)\n");
  const std::string page = read_file(dir / "boards/main.schview.html");
  EXPECT_TRUE(page.starts_with("<!doctype html>")) << page.substr(0, 80);
  EXPECT_NE(page.find("<script>window.__SCH__={svg:\"<svg xmlns="), std::string::npos);
  EXPECT_EQ(page.find("<script src=\"viewer.js\">"), std::string::npos);

  r = run({"embed", "--file", "boards/main.kicad_sch", "--out=page.html"}, opts);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "[quor-schematic-viewer] embed \u2192 page.html (1 components)\n");
  EXPECT_EQ(read_file(dir / "page.html"), page);

  // An empty OUT is a path like any other, not a request for the default.
  fs::remove(dir / "boards/main.schview.html");
  r = run({"embed", "--file", "boards/main.kicad_sch", "--out", ""}, opts);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "Error: No such file or directory\n");
  EXPECT_FALSE(fs::exists(dir / "boards/main.schview.html"));

  // A failed render writes no page.
  opts.env = {{"KICAD_SERVICE_API", "http://127.0.0.1:1"}};
  r = run({"embed", "--file", "boards/main.kicad_sch"}, opts);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_TRUE(r.err.starts_with("Error: rendermill sch export: ")) << r.err;
  EXPECT_FALSE(fs::exists(dir / "boards/main.schview.html"));
}

}  // namespace
}  // namespace quor
