// The program run as a user runs it: statuses, terminal lines and files,
// against a real export service stand-in on a loopback port.
#include "main/cli.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "main/sheet_check.h"
#include "server/registration.h"
#include "tests/support/loopback.h"
#include "util/gzip.h"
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
      {{"render", "--file", "a", "--out", "b", "--placeholders"}, 2, "", "--placeholders requires --hierarchy"},
      {{"render", "--file", "a", "--out", "b", "--hierarchy=1"}, 2, "", "hierarchy"},
      {{"serve", "--hierarchy"}, 2, "", "--hierarchy requires --file"},
      {{"render", "--help"}, 0, "--hierarchy", ""},
      {{"enrich", "--mpn=\xc3\x28"}, 2, "", "UTF-8"},
      {{"help", "bom"}, 0, "--group-by FIELDS", ""},
      {{"bom"}, 2, "", "--file is required"},
      {{"bom", "--file", "a", "--nope"}, 2, "", "unexpected argument '--nope'"},
      {{"bom", "--file", "a", "--prices", "--boards", "0"}, 2, "", "N must be a whole number of boards"},
      {{"bom", "--file", "a", "--prices", "--boards", "2x"}, 2, "", "N must be a whole number of boards"},
      {{"bom", "--file", "a", "--prices", "--boards", "1000001"}, 2, "", "--boards"},
      {{"bom", "--file", "a", "--boards", "3"}, 2, "", "--boards requires --prices"},
      {{"bom", "--file", "a", "--prices=1"}, 2, "", "prices"},
      {{"bom", "--file", "a", "--json", ""}, 2, "", "--json"},
      {{"bom", "--file", "/nonexistent/x.kicad_sch"}, 1, "", "Error: read /nonexistent/x.kicad_sch"},
      {{"bom", "--hierarchy", "--file", "/nonexistent/x.kicad_sch"}, 1, "", "Error: read"},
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
      {dir / "ok.kicad_sch", dir / "no/such/dir/o.svg",
       "Error: write " + (dir / "no/such/dir/o.svg") + "\n\nCaused by:\n    the folder " +
           (dir / "no/such/dir") + " does not exist: create it or choose another path\n"},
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
  EXPECT_TRUE(r.err.starts_with("Error: quor-sheet-export: ")) << r.err;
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

// Nets come from the service's netlist route: render --nets needs it, a page
// goes on without it and says why.
TEST(Nets, RenderNeedsTheNetlistAndPagesGoOnWithout) {
  TempDir dir;
  write_file(dir / "s.kicad_sch", kSheet);
  RunOptions opts;
  {
    FakeService service(kDrawing);
    opts.env = {{"KICAD_SERVICE_API", service.base()}};
    const auto r = run({"render", "--file", (dir / "s.kicad_sch"), "--out", (dir / "s.svg"),
                        "--nets"},
                       opts);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(read_file(dir / "s.nets.json"), "{\"nets\":[]}\n");
    const auto page = run({"embed", "--file", (dir / "s.kicad_sch")}, opts);
    EXPECT_EQ(page.exit_code, 0) << page.err;
    EXPECT_NE(read_file(dir / "s.schview.html").find(",nets:{\"nets\":[]}"), std::string::npos);
  }
  FakeService old_service(kDrawing, {}, std::nullopt);
  opts.env = {{"KICAD_SERVICE_API", old_service.base()}};
  fs::remove(dir / "s.nets.json");
  auto r = run({"render", "--file", (dir / "s.kicad_sch"), "--out", (dir / "t.svg"), "--nets"},
               opts);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("/kicad/sch/export/netlist: status code 404"), std::string::npos) << r.err;
  EXPECT_FALSE(fs::exists(dir / "t.svg"));
  EXPECT_FALSE(fs::exists(dir / "t.nets.json"));

  r = run({"embed", "--file", (dir / "s.kicad_sch")}, opts);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(r.err.starts_with("[quor-schematic-viewer] warning: the page shows no nets: quor-sheet-export: " +
                                old_service.base() + "/kicad/sch/export/netlist: status code 404\n"))
      << r.err;
  EXPECT_EQ(read_file(dir / "s.schview.html").find(",nets:"), std::string::npos);
}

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
  EXPECT_EQ(r.err, "Error: write \"\"\n\nCaused by:\n    the path is empty: give a file name\n");
  EXPECT_FALSE(fs::exists(dir / "boards/main.schview.html"));

  // A failed render writes no page.
  opts.env = {{"KICAD_SERVICE_API", "http://127.0.0.1:1"}};
  r = run({"embed", "--file", "boards/main.kicad_sch"}, opts);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_TRUE(r.err.starts_with("Error: quor-sheet-export: ")) << r.err;
  EXPECT_FALSE(fs::exists(dir / "boards/main.schview.html"));
}

}  // namespace
}  // namespace quor

namespace quor {
namespace {

using testing::read_file;
using testing::TempDir;
using testing::write_file;
using FakeService = testing::FakeExportService;

// No service listens here: a check that fails before the export reports
// its own error, one that comes after would report the refused connection.
constexpr const char* kNoService = "http://127.0.0.1:1";

std::set<std::string> names_in(const std::string& folder) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(folder)) out.insert(e.path().filename().string());
  return out;
}

std::string error_text(const std::string& message, const std::vector<std::string>& causes) {
  std::string s = "Error: " + message + "\n\nCaused by:\n";
  for (std::size_t i = 0; i < causes.size(); ++i)
    s += "    " + (causes.size() > 1 ? std::to_string(i) + ": " : std::string()) + causes[i] + "\n";
  return s;
}

// A write that fails half-way (here at a file-size limit of 512 bytes, set
// for the child by the shell) leaves the previous outputs byte for byte and
// no temporary file behind.
TEST(Render, FailedWriteKeepsThePreviousFiles) {
  // A drawing whose composed SVG is over the limit; and a sheet with a long
  // description, whose SVG fits while its meta document does not, so the
  // pair fails on its second file.
  std::string big_drawing = kDrawing;
  for (int i = 0; i < 40; ++i) big_drawing.insert(big_drawing.size() - 6, "<path d=\"M 0 0 L 1 1\"/>");
  std::string described = kSheet;
  described.insert(described.find("(property \"Value\""),
                   "(property \"Description\" \"" + std::string(300, 'd') + "\" (at 0 0 0)) ");
  struct Case {
    std::string sheet, drawing;
    bool meta;
    std::string failing;  // the file whose write fails
  };
  const Case cases[] = {{kSheet, big_drawing, false, "view.svg"},
                        {kSheet, big_drawing, true, "view.svg"},
                        {described, kDrawing, true, "view.meta.json"}};
  for (const auto& c : cases) {
    FakeService service(c.drawing);
    TempDir dir;
    write_file(dir / "a.kicad_sch", c.sheet);
    RunOptions opts;
    opts.env = {{"KICAD_SERVICE_API", service.base()}};
    std::vector<std::string> args = {"render", "--file",         dir / "a.kicad_sch",
                                     "--out",  dir / "view.svg", "--meta"};
    ASSERT_EQ(run(args, opts).exit_code, 0);
    const std::string svg = read_file(dir / "view.svg");
    const std::string meta = read_file(dir / "view.meta.json");
    ASSERT_GT((c.failing == "view.svg" ? svg : meta).size(), 512u);
    if (c.failing != "view.svg") {
      ASSERT_LE(svg.size(), 512u);
    }

    write_file(dir / "view.svg", "old svg");
    write_file(dir / "view.meta.json", "old meta");
    if (!c.meta) args.pop_back();
    args.insert(args.begin(), {"sh", "-c", "ulimit -f 1; exec \"$@\"", "sh", program()});
    const auto r = run_process(args, opts);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->exit_code, 1);
    EXPECT_EQ(r->err, error_text("write " + (dir / c.failing), {"File too large; nothing was changed"}));
    EXPECT_EQ(read_file(dir / "view.svg"), "old svg");
    EXPECT_EQ(read_file(dir / "view.meta.json"), "old meta");
    EXPECT_EQ(names_in(dir.path.string()),
              (std::set<std::string>{"a.kicad_sch", "view.svg", "view.meta.json"}));
  }
}

// An output that is the input sheet itself, by any name, is refused before
// the export and the sheet stays as it was.
TEST(Outputs, NeverOverwriteTheInput) {
  TempDir dir;
  write_file(dir / "self.kicad_sch", kSheet);
  write_file(dir / "a.meta.json", kSheet);
  fs::create_symlink("self.kicad_sch", dir / "link.svg");
  fs::create_hard_link(dir / "self.kicad_sch", dir / "hard.svg");
  RunOptions opts;
  opts.env = {{"KICAD_SERVICE_API", kNoService}};
  opts.cwd = dir.path.string();
  struct Case {
    std::vector<std::string> args;
    std::string out, file;
  };
  const Case cases[] = {
      {{"render", "--file", "self.kicad_sch", "--out", "self.kicad_sch"}, "self.kicad_sch", "self.kicad_sch"},
      {{"render", "--file", "self.kicad_sch", "--out", "./self.kicad_sch"},
       "./self.kicad_sch",
       "self.kicad_sch"},
      {{"render", "--file", "self.kicad_sch", "--out", "link.svg"}, "link.svg", "self.kicad_sch"},
      {{"render", "--file", "self.kicad_sch", "--out", "hard.svg"}, "hard.svg", "self.kicad_sch"},
      {{"render", "--file", "a.meta.json", "--out", "a.svg", "--meta"}, "a.meta.json", "a.meta.json"},
      {{"embed", "--file", "self.kicad_sch", "--out", dir / "self.kicad_sch"},
       dir / "self.kicad_sch",
       "self.kicad_sch"},
  };
  for (const auto& c : cases) {
    const auto r = run(c.args, opts);
    EXPECT_EQ(r.exit_code, 1) << c.out;
    EXPECT_EQ(r.err, error_text("write " + c.out, {c.out + " is the input file " + c.file +
                                                   "; writing it would destroy the sheet: choose another "
                                                   "output path"}));
  }
  EXPECT_EQ(read_file(dir / "self.kicad_sch"), kSheet);
  EXPECT_EQ(read_file(dir / "a.meta.json"), kSheet);
  EXPECT_TRUE(fs::is_symlink(dir / "link.svg"));
  EXPECT_FALSE(fs::exists(dir / "a.svg"));
}

// A root sheet placing the sheets `files` (each box named after its file).
std::string root_placing(const std::vector<std::string>& files, const std::string& uuid = "00000000-0000-0000-0000-000000000001") {
  std::string out = "(kicad_sch (version 20250114) (generator \"eeschema\") (uuid \"" + uuid + "\") (paper \"A4\")\n";
  int n = 0;
  for (const auto& f : files) {
    out += "  (sheet (at 20 20) (size 30 20) (uuid \"10000000-0000-0000-0000-00000000000" + std::to_string(++n) +
           "\")\n    (property \"Sheetname\" \"" + f.substr(0, f.find('.')) + "\" (at 20 19 0))\n" +
           "    (property \"Sheetfile\" \"" + f + "\" (at 20 41 0)))\n";
  }
  return out + ")\n";
}

// Problems of a design's files are reported before any export, naming the
// file, and nothing is written; an output that is a file of the design is
// refused.
TEST(Hierarchy, ProblemsAreReportedBeforeTheExport) {
  TempDir dir;
  write_file(dir / "top.kicad_sch", root_placing({"sub.kicad_sch"}));
  write_file(dir / "loop.kicad_sch", root_placing({"loop2.kicad_sch"}));
  write_file(dir / "loop2.kicad_sch", root_placing({"loop.kicad_sch"}, "00000000-0000-0000-0000-000000000002"));
  write_file(dir / "whole.kicad_sch", root_placing({"part.kicad_sch"}));
  write_file(dir / "part.kicad_sch", kSheet);
  RunOptions opts;
  opts.env = {{"KICAD_SERVICE_API", kNoService}};
  opts.cwd = dir.path.string();
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  const Case cases[] = {
      {{"render", "--hierarchy", "--file", "top.kicad_sch", "--out", "out"},
       error_text("sheet \"sub\" in top.kicad_sch: cannot read sub.kicad_sch", {"No such file or directory"})},
      {{"embed", "--hierarchy", "--file", "loop.kicad_sch"},
       "Error: sheet \"loop\" in loop2.kicad_sch: loop.kicad_sch contains itself (loop.kicad_sch > "
       "loop2.kicad_sch > loop.kicad_sch)\n"},
      {{"embed", "--hierarchy", "--file", "whole.kicad_sch", "--out", "part.kicad_sch"},
       error_text("write part.kicad_sch", {"part.kicad_sch is a file of the design whole.kicad_sch; writing it "
                                           "would destroy it: choose another output path"})},
      {{"render", "--hierarchy", "--file", "whole.kicad_sch", "--out", "part.kicad_sch"},
       error_text("write part.kicad_sch", {"with --hierarchy, OUT is a folder; part.kicad_sch is not one"})},
  };
  for (const auto& c : cases) {
    const auto r = run(c.args, opts);
    EXPECT_EQ(r.exit_code, 1) << c.args[3];
    EXPECT_EQ(r.err, c.error) << c.args[3];
  }
  EXPECT_EQ(read_file(dir / "part.kicad_sch"), kSheet);
  EXPECT_FALSE(fs::exists(dir / "top.schview.html"));
  EXPECT_FALSE(fs::exists(dir / "loop.schview.html"));
  EXPECT_TRUE(!fs::exists(dir / "out") || fs::is_empty(dir / "out"));
}

// A sheet placing one sheet box per (name, file).
std::string sheet_placing(const std::vector<std::pair<std::string, std::string>>& boxes,
                          const std::string& uuid = "00000000-0000-0000-0000-000000000001") {
  std::string out =
      "(kicad_sch (version 20250114) (generator \"eeschema\") (uuid \"" + uuid + "\") (paper \"A4\")\n";
  int n = 0;
  for (const auto& [name, file] : boxes) {
    out += "  (sheet (at 20 20) (size 30 20) (uuid \"10000000-0000-0000-0000-00000000000" +
           std::to_string(++n) + "\")\n    (property \"Sheetname\" \"" + name + "\" (at 20 19 0))\n" +
           "    (property \"Sheetfile\" \"" + file + "\" (at 20 41 0)))\n";
  }
  return out + ")\n";
}

// A loopback stand-in for the export service's project route: answers every
// post with kDrawing for each of `stems` and keeps the posted projects.
class ProjectService {
 public:
  explicit ProjectService(const std::vector<std::string>& stems) {
    nlohmann::json sheets = nlohmann::json::object();
    for (const auto& stem : stems) sheets[stem] = kDrawing;
    const std::string answer = nlohmann::json{{"sheets", sheets}}.dump();
    http_.server().Post("/kicad/sch/export/project/svg",
                        [this, answer](const httplib::Request& req, httplib::Response& res) {
                          std::string body = req.body;
                          if (body.starts_with("\x1f\x8b")) {  // unless the server decompressed it already
                            std::string plain;
                            gunzip_bounded(body, 1 << 26, plain);
                            body = plain;
                          }
                          {
                            std::lock_guard lock(mutex_);
                            posted_.push_back(nlohmann::json::parse(body, nullptr, false));
                          }
                          res.set_content(answer, "application/json");
                        });
    http_.start();
  }
  std::string base() const { return http_.base(); }
  std::vector<nlohmann::json> posted() const {
    std::lock_guard lock(mutex_);
    return posted_;
  }
  // The root and the file names of the last post.
  std::pair<std::string, std::set<std::string>> last() const {
    const auto all = posted();
    if (all.empty() || !all.back().is_object()) return {};
    std::set<std::string> names;
    for (const auto& [name, text] : all.back()["files"].items()) names.insert(name);
    return {all.back()["root"].get<std::string>(), names};
  }

 private:
  mutable std::mutex mutex_;
  std::vector<nlohmann::json> posted_;
  testing::LoopbackHttp http_;
};

// Two sheet instances whose drawings kicad-cli would give one name are
// refused before anything is exported, placeholders or not.
TEST(Hierarchy, DrawingNamesThatCollideAreRefused) {
  TempDir dir;
  write_file(dir / "top.kicad_sch", sheet_placing({{"p/q", "a.kicad_sch"}, {"p_q", "b.kicad_sch"}}));
  write_file(dir / "a.kicad_sch", kSheet);
  write_file(dir / "b.kicad_sch", kSheet);
  RunOptions opts;
  opts.env = {{"KICAD_SERVICE_API", kNoService}};
  opts.cwd = dir.path.string();
  opts.timeout = std::chrono::seconds(60);
  const std::string error =
      "Error: sheets \"p/q\" and \"p_q\" in top.kicad_sch would both be drawn as top-p_q.svg: rename one of "
      "them "
      "(KiCad's own checker rejects duplicate sheet names under one parent)\n";
  const std::vector<std::vector<std::string>> commands = {
      {"render", "--hierarchy", "--file", "top.kicad_sch", "--out", "out"},
      {"render", "--hierarchy", "--placeholders", "--file", "top.kicad_sch", "--out", "out"},
      {"embed", "--hierarchy", "--file", "top.kicad_sch"},
      {"embed", "--hierarchy", "--placeholders", "--file", "top.kicad_sch"},
      {"serve", "--file", "top.kicad_sch", "--hierarchy", "--port", "0", "--bind", "127.0.0.1"},
  };
  for (const auto& args : commands) {
    const auto r = run(args, opts);
    EXPECT_EQ(r.exit_code, 1) << args[0] << " " << args[2];
    EXPECT_EQ(r.err, error) << args[0] << " " << args[2];
  }
  EXPECT_EQ(names_in(dir.path.string()),
            (std::set<std::string>{"top.kicad_sch", "a.kicad_sch", "b.kicad_sch"}));
}

// Files reached through links that lead out of the root's folder are
// neither read nor posted: a sub-sheet is refused like a path outside, a
// linked project file is left out.
TEST(Hierarchy, LinksOutOfTheRootsFolderAreNotFollowed) {
  TempDir dir;
  fs::create_directories(dir / "outside/folder");
  fs::create_directories(dir / "design");
  write_file(dir / "outside/private.kicad_sch", kSheet);
  write_file(dir / "outside/folder/sub.kicad_sch", kSheet);
  write_file(dir / "outside/top.kicad_pro", "{\"secret\": 1}");
  fs::create_symlink("../outside/private.kicad_sch", dir / "design/leak.kicad_sch");
  fs::create_symlink("../outside/folder", dir / "design/linked");
  fs::create_symlink("../outside/top.kicad_pro", dir / "design/top.kicad_pro");
  write_file(dir / "design/sub.kicad_sch", kSheet);
  ProjectService service({"top", "top-sub"});
  RunOptions opts;
  opts.env = {{"KICAD_SERVICE_API", service.base()}};
  opts.cwd = (dir / "design");
  opts.timeout = std::chrono::seconds(60);

  write_file(dir / "design/top.kicad_sch", sheet_placing({{"sub", "sub.kicad_sch"}}));
  auto r = run({"render", "--hierarchy", "--file", "top.kicad_sch", "--out", "out"}, opts);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(service.last(), (std::pair<std::string, std::set<std::string>>{
                                "top.kicad_sch", {"top.kicad_sch", "sub.kicad_sch"}}));

  for (const std::string file : {"leak.kicad_sch", "linked/sub.kicad_sch"}) {
    write_file(dir / "design/top.kicad_sch", sheet_placing({{"sub", file}}));
    r = run({"render", "--hierarchy", "--file", "top.kicad_sch", "--out", "out"}, opts);
    EXPECT_EQ(r.exit_code, 1) << file;
    EXPECT_EQ(r.err, "Error: sheet \"sub\" in top.kicad_sch: " + file + " lies outside the root's folder\n");
    r = run({"render", "--hierarchy", "--placeholders", "--file", "top.kicad_sch", "--out", "out"}, opts);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(
        r.err.find("warning: sheet \"sub\" in top.kicad_sch: " + file + " lies outside the root's folder"),
        std::string::npos)
        << r.err;
    EXPECT_EQ(service.last(),
              (std::pair<std::string, std::set<std::string>>{"top.kicad_sch", {"top.kicad_sch"}}));
  }
  EXPECT_EQ(service.posted().size(), 3u);
}

// A path that climbs above the root's folder and comes back is followed; the
// design goes out under the highest folder reached, so the service's copy
// resolves it the same way, and the output is named as before.
TEST(Hierarchy, PathsThatClimbAndComeBackArePostedUnderTheHighestFolder) {
  TempDir dir;
  fs::create_directories(dir / "design");
  write_file(dir / "design/top.kicad_sch", sheet_placing({{"sub", "../design/sub.kicad_sch"}}));
  write_file(dir / "design/sub.kicad_sch", kSheet);
  write_file(dir / "design/top.kicad_pro", "{}");
  ProjectService service({"top", "top-sub"});
  RunOptions opts;
  opts.env = {{"KICAD_SERVICE_API", service.base()}};
  opts.cwd = dir / "design";
  opts.timeout = std::chrono::seconds(60);
  const auto r = run({"render", "--hierarchy", "--file", "top.kicad_sch", "--out", "out"}, opts);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(service.last(), (std::pair<std::string, std::set<std::string>>{
                                "design/top.kicad_sch",
                                {"design/top.kicad_sch", "design/sub.kicad_sch", "design/top.kicad_pro"}}));
  EXPECT_EQ(names_in(dir / "design/out"), (std::set<std::string>{"hierarchy.json", "top.svg", "top.meta.json",
                                                                 "top-sub.svg", "top-sub.meta.json"}));
  const auto index = nlohmann::json::parse(read_file(dir / "design/out/hierarchy.json"));
  EXPECT_EQ(index["sheets"][1]["file"], "sub.kicad_sch");
}

// render --hierarchy into the folder of an earlier run removes the files that
// the earlier hierarchy.json listed and this run does not write, and nothing
// else, whatever that index says.
TEST(Hierarchy, RenderRemovesTheFilesOfSheetsThatAreGone) {
  TempDir dir;
  fs::create_directories(dir / "out/sub");
  fs::create_directories(dir / "out/folder.svg");
  write_file(dir / "top.kicad_sch", sheet_placing({{"new", "sub.kicad_sch"}}));
  write_file(dir / "sub.kicad_sch", kSheet);
  write_file(dir / "victim.svg", "outside");
  write_file(dir / "out/sub/x.svg", "below");
  write_file(dir / "out/notes.txt", "notes");
  write_file(dir / "out/unlisted.svg", "unlisted");
  fs::create_symlink(dir / "victim.svg", dir / "out/link.svg");
  fs::create_hard_link(dir / "sub.kicad_sch", dir / "out/design.svg");
  for (const char* old : {"top-old.svg", "top-old.meta.json", "top.svg"})
    write_file(dir / ("out/" + std::string(old)), "old");
  nlohmann::json listed = nlohmann::json::array();
  for (const std::string& name : std::vector<std::string>{
           "top-old.svg", "top-old.meta.json", "top.svg", "../victim.svg", dir / "victim.svg", "sub/x.svg",
           "notes.txt", "link.svg", "folder.svg", "design.svg", "hierarchy.json", ".", "..", "", "sub/.."}) {
    listed.push_back({{"svg", name}, {"meta", name}});
  }
  listed.push_back({{"svg", 7}, {"meta", nullptr}});
  write_file(dir / "out/hierarchy.json", nlohmann::json{{"sheets", listed}}.dump());

  ProjectService service({"top", "top-new"});
  RunOptions opts;
  opts.env = {{"KICAD_SERVICE_API", service.base()}};
  opts.cwd = dir.path.string();
  opts.timeout = std::chrono::seconds(60);
  const auto r = run({"render", "--hierarchy", "--file", "top.kicad_sch", "--out", "out"}, opts);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.err.find("removed 2 files of sheets the design no longer has"), std::string::npos) << r.err;
  EXPECT_EQ(
      names_in(dir / "out"),
      (std::set<std::string>{"hierarchy.json", "top.svg", "top.meta.json", "top-new.svg", "top-new.meta.json",
                             "sub", "folder.svg", "notes.txt", "unlisted.svg", "link.svg", "design.svg"}));
  EXPECT_EQ(read_file(dir / "victim.svg"), "outside");
  EXPECT_EQ(read_file(dir / "out/sub/x.svg"), "below");
  EXPECT_TRUE(fs::is_symlink(dir / "out/link.svg"));
  EXPECT_EQ(read_file(dir / "out/design.svg"), kSheet);
  EXPECT_NE(read_file(dir / "out/top.svg"), "old");

  // A second run over its own output removes nothing.
  const auto again = run({"render", "--hierarchy", "--file", "top.kicad_sch", "--out", "out"}, opts);
  EXPECT_EQ(again.exit_code, 0) << again.err;
  EXPECT_EQ(again.err.find("removed"), std::string::npos) << again.err;
  EXPECT_TRUE(fs::exists(dir / "out/top-new.svg"));
}

// Output paths that cannot be written are reported at once, before the
// export, and nothing changes.
TEST(Outputs, UnwritablePathsAreReportedBeforeTheExport) {
  TempDir dir;
  write_file(dir / "a.kicad_sch", kSheet);
  write_file(dir / "pair.svg", "old svg");
  fs::create_directory(dir / "pair.meta.json");
  RunOptions opts;
  opts.env = {{"KICAD_SERVICE_API", kNoService}};
  struct Case {
    std::vector<std::string> args;
    std::string out, cause;
  };
  const Case cases[] = {
      {{"render", "--file", dir / "a.kicad_sch", "--out", dir / "pair.svg", "--meta"},
       dir / "pair.meta.json",
       dir / "pair.meta.json" + " is a folder: remove it or choose another path"},
      {{"render", "--file", dir / "a.kicad_sch", "--out", dir / "pair.meta.json"},
       dir / "pair.meta.json",
       dir / "pair.meta.json" + " is a folder: remove it or choose another path"},
      {{"embed", "--file", dir / "a.kicad_sch", "--out", dir / "gone/page.html"},
       dir / "gone/page.html",
       "the folder " + (dir / "gone") + " does not exist: create it or choose another path"},
      {{"embed", "--file", dir / "a.kicad_sch", "--out", dir / "a.kicad_sch/page.html"},
       dir / "a.kicad_sch/page.html",
       dir / "a.kicad_sch" + " is not a folder: choose another path"},
  };
  for (const auto& c : cases) {
    const auto r = run(c.args, opts);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, error_text("write " + c.out, {c.cause}));
  }
  EXPECT_EQ(read_file(dir / "pair.svg"), "old svg");
  EXPECT_TRUE(fs::is_directory(dir / "pair.meta.json"));
  EXPECT_EQ(names_in(dir.path.string()),
            (std::set<std::string>{"a.kicad_sch", "pair.svg", "pair.meta.json"}));
}

// A folder without write permission, as an ordinary user meets it (the
// superuser ignores permissions, so it runs the program as nobody).
TEST(Outputs, ReadOnlyFolderIsReportedBeforeTheExport) {
  TempDir dir;
  fs::permissions(dir.path, fs::perms::all, fs::perm_options::add);
  write_file(dir / "a.kicad_sch", kSheet);
  fs::create_directory(dir / "ro");
  write_file(dir / "ro/view.svg", "old svg");
  fs::permissions(dir / "ro", fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                  fs::perm_options::remove);
  std::vector<std::string> args = {program(),           "render", "--file",
                                   dir / "a.kicad_sch", "--out",  dir / "ro/view.svg"};
  if (::geteuid() == 0) {
    const std::vector<std::string> as_nobody = {"setpriv", "--reuid=65534", "--regid=65534",
                                                "--clear-groups"};
    auto probe = as_nobody;
    probe.insert(probe.end(), {"test", "-x", program()});
    const auto can_run = run_process(probe);
    if (!can_run || can_run->exit_code != 0) GTEST_SKIP() << "nobody cannot run " << program();
    args.insert(args.begin(), as_nobody.begin(), as_nobody.end());
  }
  RunOptions opts;
  opts.env = {{"KICAD_SERVICE_API", kNoService}};
  const auto r = run_process(args, opts);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->exit_code, 1);
  EXPECT_EQ(r->err, error_text("write " + (dir / "ro/view.svg"),
                               {"cannot create files in the folder " + (dir / "ro") +
                                ": Permission denied: choose another path or make the folder writable"}));
  EXPECT_EQ(read_file(dir / "ro/view.svg"), "old svg");
}

// Inputs that never end or are far too big are refused at once.
TEST(Inputs, OnlyRegularFilesUpToTheLimit) {
  TempDir dir;
  ASSERT_EQ(::mkfifo((dir / "pipe.kicad_sch").c_str(), 0600), 0);
  // Sparse files: their size costs no disk space.
  write_file(dir / "big.kicad_sch", "");
  fs::resize_file(dir / "big.kicad_sch", 65 * 1024 * 1024);
  write_file(dir / "limit.kicad_sch", "");
  fs::resize_file(dir / "limit.kicad_sch", 64 * 1024 * 1024);
  RunOptions opts;
  opts.env = {{"KICAD_SERVICE_API", kNoService}};
  opts.timeout = std::chrono::seconds(20);
  struct Case {
    std::string file, cause;
  };
  const Case cases[] = {
      {dir / "pipe.kicad_sch", "it is a named pipe, not a regular file: give the path of a .kicad_sch file"},
      {"/dev/zero", "it is a character device, not a regular file: give the path of a .kicad_sch file"},
      {dir / "big.kicad_sch",
       "the file is 65.0 MiB (68157440 bytes), more than the limit of 64 MiB (67108864 bytes)"},
  };
  for (const auto& c : cases) {
    for (const char* sub : {"render", "embed"}) {
      std::vector<std::string> args = {sub, "--file", c.file, "--out", dir / "o.svg"};
      const auto r = run(args, opts);
      EXPECT_FALSE(r.timed_out) << c.file;
      EXPECT_EQ(r.exit_code, 1) << c.file;
      EXPECT_EQ(r.err, error_text("read " + c.file, {c.cause}));
    }
  }
  // A file at the limit is read and goes on to the export.
  const auto r = run({"render", "--file", dir / "limit.kicad_sch", "--out", dir / "o.svg"}, opts);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_TRUE(r.err.starts_with("Error: quor-sheet-export: ")) << r.err;
  EXPECT_FALSE(fs::exists(dir / "o.svg"));
}

// The messages a new user meets say what happened and what to do.
TEST(Messages, ExportFailuresSayWhatToDo) {
  TempDir dir;
  write_file(dir / "a.kicad_sch", kSheet);
  RunOptions opts;
  opts.env = {{"KICAD_SERVICE_API", kNoService}};
  auto r = run({"embed", "--file", dir / "a.kicad_sch"}, opts);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_TRUE(r.err.starts_with(
      "Error: quor-sheet-export: http://127.0.0.1:1/kicad/sch/export/svg: Couldn't connect"))
      << r.err;
  EXPECT_TRUE(
      r.err.ends_with("\n\nCaused by:\n"
                      "    0: nothing is listening at 127.0.0.1 port 1 (the address in KICAD_SERVICE_API)\n"
                      "    1: start `quor-sheet-export` or set KICAD_SERVICE_API to the address of a running "
                      "export service\n"))
      << r.err;

  // An answer over the limit names the limit.
  FakeService huge("<svg><path/>" + std::string(11 * 1024 * 1024, ' ') + "</svg>");
  opts.env = {{"KICAD_SERVICE_API", huge.base()}};
  r = run({"render", "--file", dir / "a.kicad_sch", "--out", dir / "o.svg"}, opts);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err,
            error_text("quor-sheet-export: " + huge.base() + "/kicad/sch/export/svg: the answer is too big",
                       {"the drawing is larger than the limit of 10 MiB (10485760 bytes)"}));
  EXPECT_FALSE(fs::exists(dir / "o.svg"));
}

// A sheet KiCad cannot load: the real export service's reason reaches the user.
TEST(Messages, KicadReasonForAnUnreadableSheet) {
  testing::ExportService service;
  ASSERT_TRUE(service.ready());
  TempDir dir;
  write_file(dir / "broken.kicad_sch", "(kicad_sch (version 20231120) (symbol (lib_id \"x\"");
  RunOptions opts;
  opts.env = {{"KICAD_SERVICE_API", service.base()}};
  opts.timeout = std::chrono::seconds(60);
  const auto r = run({"embed", "--file", dir / "broken.kicad_sch"}, opts);
  EXPECT_EQ(r.exit_code, 1);
  const std::string head = "Error: quor-sheet-export: " + service.base() +
                           "/kicad/sch/export/svg: status code 422\n\nCaused by:\n    ";
  ASSERT_TRUE(r.err.starts_with(head)) << r.err;
  const std::string cause = r.err.substr(head.size());
  EXPECT_TRUE(cause.starts_with("kicad-cli cannot read the sheet: ")) << cause;
  EXPECT_EQ(cause.find('\n'), cause.size() - 1) << cause;
  EXPECT_FALSE(fs::exists(dir / "broken.schview.html"));
}

// A lookup tool missing from PATH is named on standard error; the answer on
// standard output stays the same.
TEST(Messages, EnrichNamesMissingTools) {
  TempDir empty;
  RunOptions opts;
  opts.env = {{"PATH", empty.path.string()}};
  const std::string jlc =
      "[quor-schematic-viewer] quor-jlcpcb was not found on PATH, so stock, price and tier are missing: "
      "install "
      "it or add its folder to PATH\n";
  const std::string wiki =
      "[quor-schematic-viewer] quor-wiki was not found on PATH, so the wiki link is missing: install it or "
      "add "
      "its folder to PATH\n";
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const Case cases[] = {
      {{"enrich", "--lcsc", "C2040", "--mpn", "BAT43W"}, jlc + wiki},
      {{"enrich", "--mpn", "BAT43W"}, wiki},
      {{"enrich", "--lcsc", "C2040"}, jlc},
      {{"enrich", "--mpn", "R1"}, ""},  // no tool would run
  };
  for (const auto& c : cases) {
    const auto r = run(c.args, opts);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, "{\"error\":\"no data\"}\n");
    EXPECT_EQ(r.err, c.err);
  }
}

// A sheet with a part on two lines, a DNP part, a part excluded from the
// BOM, a two-unit part and a power symbol; R1 and R2 name their LCSC number.
constexpr const char* kBomSheet = R"((kicad_sch (version 20231120) (uuid "root-u")
  (symbol (lib_id "Device:R") (at 10 10 0) (unit 1) (uuid "a")
    (property "Reference" "R2" (at 0 0 0)) (property "Value" "10k" (at 0 0 0))
    (property "Footprint" "R_0603" (at 0 0 0)) (property "MPN" "0603WAF1002T5E" (at 0 0 0))
    (property "LCSC" "C25804" (at 0 0 0)))
  (symbol (lib_id "Device:R") (at 20 10 0) (unit 1) (uuid "b")
    (property "Reference" "R?" (at 0 0 0)) (property "Value" "10k" (at 0 0 0))
    (property "Footprint" "R_0603" (at 0 0 0)) (property "MPN" "0603WAF1002T5E" (at 0 0 0))
    (property "LCSC" "C25804" (at 0 0 0))
    (instances (project "p" (path "/root-u" (reference "R1") (unit 1)))))
  (symbol (lib_id "Device:R") (at 30 10 0) (unit 1) (dnp yes) (uuid "c")
    (property "Reference" "R3" (at 0 0 0)) (property "Value" "1k" (at 0 0 0))
    (property "Footprint" "R_0603" (at 0 0 0)))
  (symbol (lib_id "Device:D") (at 40 10 0) (unit 1) (uuid "d")
    (property "Reference" "D1" (at 0 0 0)) (property "Value" "BAT43" (at 0 0 0))
    (property "Footprint" "D_SOD-123" (at 0 0 0)) (property "LCSC" "C2040" (at 0 0 0)))
  (symbol (lib_id "Amp:Dual") (at 50 10 0) (unit 1) (uuid "e")
    (property "Reference" "U1" (at 0 0 0)) (property "Value" "LM358" (at 0 0 0))
    (property "Footprint" "SOIC-8" (at 0 0 0)))
  (symbol (lib_id "Amp:Dual") (at 60 10 0) (unit 2) (uuid "f")
    (property "Reference" "U1" (at 0 0 0)) (property "Value" "LM358" (at 0 0 0))
    (property "Footprint" "SOIC-8" (at 0 0 0)))
  (symbol (lib_id "Connector:TestPoint") (at 70 10 0) (unit 1) (in_bom no) (uuid "g")
    (property "Reference" "TP1" (at 0 0 0)) (property "Value" "TestPoint" (at 0 0 0))
    (property "Footprint" "TP" (at 0 0 0)))
  (symbol (lib_id "power:GND") (at 80 10 0) (unit 1) (uuid "h")
    (property "Reference" "#PWR01" (at 0 0 0)) (property "Value" "GND" (at 0 0 0)))
))";

TEST(Bom, WritesJsonCsvAndATable) {
  TempDir dir;
  const std::string sheet = dir / "board.kicad_sch";
  write_file(sheet, kBomSheet);
  const auto r = run({"bom", "--file", sheet, "--json", dir / "bom.json", "--csv", dir / "bom.csv"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("(4 lines, 5 parts, 1 excluded line)"), std::string::npos) << r.err;
  const auto want = nlohmann::json::parse(R"({"lines":[
    {"refs":["D1"],"value":"BAT43","footprint":"D_SOD-123","qty":1,"dnp":false,"fields":{"LCSC":"C2040"}},
    {"refs":["R1","R2"],"value":"10k","footprint":"R_0603","qty":2,"dnp":false,
     "fields":{"MPN":"0603WAF1002T5E","LCSC":"C25804"}},
    {"refs":["R3"],"value":"1k","footprint":"R_0603","qty":1,"dnp":true,"fields":{}},
    {"refs":["U1"],"value":"LM358","footprint":"SOIC-8","qty":1,"dnp":false,"fields":{}}],
    "excluded":[{"refs":["TP1"],"value":"TestPoint","footprint":"TP","qty":1,"dnp":false,"fields":{}}]})");
  EXPECT_EQ(nlohmann::json::parse(read_file(dir / "bom.json")), want);
  EXPECT_EQ(read_file(dir / "bom.csv"),
            "\"Refs\",\"Value\",\"Footprint\",\"Qty\",\"DNP\",\"Excluded\",\"LCSC\",\"MPN\"\n"
            "\"D1\",\"BAT43\",\"D_SOD-123\",\"1\",\"\",\"\",\"C2040\",\"\"\n"
            "\"R1,R2\",\"10k\",\"R_0603\",\"2\",\"\",\"\",\"C25804\",\"0603WAF1002T5E\"\n"
            "\"R3\",\"1k\",\"R_0603\",\"1\",\"DNP\",\"\",\"\",\"\"\n"
            "\"U1\",\"LM358\",\"SOIC-8\",\"1\",\"\",\"\",\"\",\"\"\n"
            "\"TP1\",\"TestPoint\",\"TP\",\"1\",\"\",\"Excluded\",\"\",\"\"\n");

  // Without an output file the table goes to standard output; grouping can
  // be changed, and a line's differing values are shown side by side.
  const auto table = run({"bom", "--file", sheet, "--group-by", "Footprint"});
  EXPECT_EQ(table.exit_code, 0) << table.err;
  EXPECT_EQ(table.err, "");
  EXPECT_EQ(table.out,
            "Qty  References  Value      Footprint  DNP\n"
            "1    D1          BAT43      D_SOD-123\n"
            "3    R1-R3       10k,1k     R_0603     DNP\n"
            "1    U1          LM358      SOIC-8\n"
            "\n"
            "3 lines, 5 parts\n"
            "\n"
            "Excluded from the BOM:\n"
            "1    TP1         TestPoint  TP\n");
}

TEST(Bom, PricesForBoardsFromTheCatalogue) {
  TempDir dir;
  const std::string sheet = dir / "board.kicad_sch";
  write_file(sheet, kBomSheet);
  RunOptions opts;
  opts.env = {{"PATH", std::string(QUOR_STANDINS_DIR) + ":" + std::getenv("PATH")}};
  const auto r = run({"bom", "--file", sheet, "--prices", "--boards", "60", "--json", dir / "bom.json"}, opts);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  const auto doc = nlohmann::json::parse(read_file(dir / "bom.json"));
  ASSERT_EQ(doc["lines"].size(), 4u);
  EXPECT_EQ(doc["boards"], 60);
  // D1: no price breaks, the catalogue's unit price at any quantity.
  EXPECT_EQ(doc["lines"][0]["order_qty"], 60);
  EXPECT_EQ(doc["lines"][0]["stock"], 1200);
  EXPECT_DOUBLE_EQ(doc["lines"][0]["unit_price"].get<double>(), 0.0421);
  EXPECT_DOUBLE_EQ(doc["lines"][0]["ext_price"].get<double>(), 2.526);
  // R1 R2: 120 parts take the break from 100 on.
  EXPECT_EQ(doc["lines"][1]["order_qty"], 120);
  EXPECT_EQ(doc["lines"][1]["stock"], 9821000);
  EXPECT_DOUBLE_EQ(doc["lines"][1]["unit_price"].get<double>(), 0.0007);
  EXPECT_DOUBLE_EQ(doc["lines"][1]["ext_price"].get<double>(), 0.084);
  // R3 is not populated, U1 is unknown to the catalogue.
  EXPECT_EQ(doc["lines"][2]["order_qty"], 0);
  EXPECT_FALSE(doc["lines"][2].contains("unit_price"));
  EXPECT_EQ(doc["lines"][3]["order_qty"], 60);
  EXPECT_FALSE(doc["lines"][3].contains("stock"));
  EXPECT_DOUBLE_EQ(doc["total"].get<double>(), 2.61);

  // At one board the R line's two parts take the first break.
  const auto one = run({"bom", "--file", sheet, "--prices"}, opts);
  EXPECT_EQ(one.exit_code, 0) << one.err;
  EXPECT_NE(one.out.find("R1, R2      10k        R_0603          2      9821000  0.0011  0.0022"), std::string::npos)
      << one.out;
  EXPECT_NE(one.out.find("for 1 board: $0.0443"), std::string::npos) << one.out;
}

TEST(WholeSheet, ReasonsNameTheLine) {
  const std::string not_schematic = "line 1: not a KiCad schematic: the file does not begin with (kicad_sch";
  const std::string deep = "(kicad_sch\n" + std::string(kMaxSheetDepth - 1, '(');
  struct Case {
    const char* name;
    std::string text;
    std::optional<std::string> reason;
  };
  const Case cases[] = {
      {"whole", "(kicad_sch (version 1)\n  (symbol (property \"Value\" \"a)(\\\"b\"))\n)\n", std::nullopt},
      {"blank around", "\n  (kicad_sch)\n\n", std::nullopt},
      {"nested to the bound", deep + std::string(kMaxSheetDepth, ')'), std::nullopt},
      {"empty", "", not_schematic},
      {"older format", "EESchema Schematic File Version 4\n", not_schematic},
      {"other root", "(kicad_symbol_lib (version 1))", not_schematic},
      {"longer root word", "(kicad_schematic)", not_schematic},
      {"cut in a block",
       "(kicad_sch\n  (symbol\n    (property \"Value\" \"10k\" (at 0 0 0))\n    (property \"LCSC\"",
       "line 4: the (property block that opens there is never closed: the file is cut short or damaged"},
      {"cut in a quoted text", "(kicad_sch\n  (property \"Value\" \"10",
       "line 2: a quoted text opens there and is never closed: the file is cut short or damaged"},
      {"one ) too many", "(kicad_sch\n  (a))\n  (b)\n)",
       "line 3: text after the end of the (kicad_sch block"},
      {"two roots", "(kicad_sch)\n(kicad_sch)", "line 2: text after the end of the (kicad_sch block"},
      {"conflict in a property",
       "(kicad_sch\n  (property \"Value\"\n<<<<<<< HEAD\n    \"10k\"\n=======\n    \"22k\"\n>>>>>>> other\n  "
       "))",
       "line 3: a merge-conflict marker (<<<<<<<): resolve the conflict, then read the file again"},
      {"conflict middle", "(kicad_sch\n  (a)\n=======\n  (b))",
       "line 3: a merge-conflict marker (=======): resolve the conflict, then read the file again"},
      {"conflict base", "(kicad_sch\n||||||| base\n)",
       "line 2: a merge-conflict marker (|||||||): resolve the conflict, then read the file again"},
      {"conflict end", "(kicad_sch\n  (a)\n>>>>>>> other\n)",
       "line 3: a merge-conflict marker (>>>>>>>): resolve the conflict, then read the file again"},
      {"nested past the bound", deep + "(" + std::string(kMaxSheetDepth + 1, ')'),
       "line 2: blocks nested more than 4096 deep, deeper than KiCad writes them"},
  };
  for (const auto& c : cases) EXPECT_EQ(unreadable_sheet_reason(c.text), c.reason) << c.name;
}

// A sheet that is not one whole schematic is refused, naming the file and
// the line, whether it is read alone, as a design's root or as a sheet in a
// design, and nothing is written.
TEST(Bom, RefusesASheetThatIsNotWhole) {
  std::mt19937 rng(1);
  std::uniform_int_distribution<int> printable(0x20, 0x7e), byte(0, 255);
  std::string noise, bytes;
  for (int i = 0; i < 20000; ++i) {
    noise += static_cast<char>(printable(rng));
    bytes += static_cast<char>(byte(rng));
  }
  // kBomSheet grown past 20 kB with more resistors, and the same cut at 20 kB.
  std::string grown(kBomSheet);
  grown.pop_back();
  for (int i = 100; grown.size() < 30000; ++i) {
    grown += "  (symbol (lib_id \"Device:R\") (at 10 20 0) (unit 1) (uuid \"r" + std::to_string(i) +
             "\")\n    (property \"Reference\" \"R" + std::to_string(i) +
             "\" (at 0 0 0)) (property \"Value\" \"10k\" (at 0 0 0)))\n";
  }
  grown += ")";
  const std::string cut = grown.substr(0, 20 * 1024);
  // Both sides of a merge conflict left in R3's value.
  std::string conflict(kBomSheet);
  const std::string value = "(property \"Value\" \"1k\" (at 0 0 0))";
  const auto at = conflict.find(value);
  ASSERT_NE(at, std::string::npos);
  conflict.replace(at, value.size(),
                   "(property \"Value\"\n<<<<<<< HEAD\n      \"1k\"\n=======\n      \"2k\"\n>>>>>>> theirs\n"
                   "      (at 0 0 0))");
  const auto conflict_line =
      std::count(conflict.begin(), conflict.begin() + static_cast<std::ptrdiff_t>(at), '\n') + 2;

  TempDir dir;
  struct Case {
    const char* name;
    std::string text;
    std::string reason;  // empty: read as a whole sheet
    bool prefix_only = false;
  };
  const Case cases[] = {
      {"grown", grown, ""},
      {"printable noise", noise, "line 1: not a KiCad schematic: the file does not begin with (kicad_sch"},
      {"bytes", bytes, "stream did not contain valid UTF-8"},
      {"cut at 20 kB", cut, "line ", true},
      {"conflict", conflict,
       "line " + std::to_string(conflict_line) +
           ": a merge-conflict marker (<<<<<<<): resolve the conflict, then read the file again"},
  };
  for (const auto& c : cases) {
    write_file(dir / "sheet.kicad_sch", c.text);
    write_file(dir / "top.kicad_sch", root_placing({"sheet.kicad_sch"}));
    // The sheet alone, as the root of a design, and as a sheet in a design.
    const std::vector<std::vector<std::string>> runs = {
        {"bom", "--file", dir / "sheet.kicad_sch", "--json", dir / "bom.json"},
        {"bom", "--hierarchy", "--file", dir / "sheet.kicad_sch", "--json", dir / "bom.json"},
        {"bom", "--hierarchy", "--file", dir / "top.kicad_sch", "--json", dir / "bom.json"},
    };
    for (const auto& args : runs) {
      const std::string shown = std::string(c.name) + (args[1] == "--hierarchy" ? " " + args[3] : "");
      fs::remove(dir / "bom.json");
      const auto r = run(args);
      if (c.reason.empty()) {
        EXPECT_EQ(r.exit_code, 0) << shown << "\n" << r.err;
        EXPECT_TRUE(fs::exists(dir / "bom.json")) << shown;
        continue;
      }
      EXPECT_EQ(r.exit_code, 1) << shown;
      EXPECT_EQ(r.out, "") << shown;
      const std::string head = "Error: read " + (dir / "sheet.kicad_sch") + "\n\nCaused by:\n    ";
      if (c.prefix_only) {
        EXPECT_TRUE(r.err.starts_with(head + c.reason)) << shown << "\n" << r.err;
        EXPECT_TRUE(
            r.err.ends_with(" block that opens there is never closed: the file is cut short or damaged\n"))
            << shown << "\n"
            << r.err;
      } else {
        EXPECT_EQ(r.err, head + c.reason + "\n") << shown;
      }
      EXPECT_FALSE(fs::exists(dir / "bom.json")) << shown;
    }
  }
}

// An output of diff that is a file of either revision's design (a sheet,
// compared or not, the project file, the drawing sheet the project names,
// by any name) is refused before anything is exported or written.
TEST(Outputs, DiffNeverOverwritesAFileOfEitherDesign) {
  FakeService service(kDrawing);
  TempDir dir;
  const std::map<std::string, std::string> files = {
      {"old/top.kicad_sch", root_placing({"sub.kicad_sch"})},
      {"old/sub.kicad_sch", kSheet},
      {"old/top.kicad_pro", R"({"schematic": {"page_layout_descr_file": "frame.kicad_wks"}})"},
      {"old/frame.kicad_wks", "(kicad_wks (version 20231118))\n"},
      {"new/top.kicad_sch", root_placing({"sub.kicad_sch"})},
      {"new/sub.kicad_sch", kSheet},
      {"new/top.kicad_pro", R"({"schematic": {"page_layout_descr_file": "${KIPRJMOD}/frame.kicad_wks"}})"},
      {"new/frame.kicad_wks", "(kicad_wks (version 20231118))\n"},
  };
  fs::create_directory(dir / "old");
  fs::create_directory(dir / "new");
  for (const auto& [name, text] : files) write_file(dir / name, text);
  fs::create_symlink("new/top.kicad_pro", dir / "project-link.json");
  RunOptions opts;
  opts.env = {{"KICAD_SERVICE_API", service.base()}};
  opts.cwd = dir.path.string();
  const std::vector<std::string> sheets = {"diff", "--old", "old/top.kicad_sch", "--new",
                                           "new/top.kicad_sch"};
  const auto with = [&sheets](std::vector<std::string> more) {
    std::vector<std::string> args = sheets;
    args.insert(args.end(), more.begin(), more.end());
    return args;
  };
  struct Case {
    std::vector<std::string> args;
    std::string out, design;
  };
  const Case cases[] = {
      {with({"--json", "new/top.kicad_pro"}), "new/top.kicad_pro", "new/top.kicad_sch"},
      {with({"--markdown", "new/frame.kicad_wks"}), "new/frame.kicad_wks", "new/top.kicad_sch"},
      {with({"--out", "old/frame.kicad_wks"}), "old/frame.kicad_wks", "old/top.kicad_sch"},
      {with({"--json", "old/sub.kicad_sch"}), "old/sub.kicad_sch", "old/top.kicad_sch"},
      {with({"--json", "project-link.json"}), "project-link.json", "new/top.kicad_sch"},
      {with({"--hierarchy", "--markdown", "./new/sub.kicad_sch"}), "./new/sub.kicad_sch",
       "new/top.kicad_sch"},
      {{"diff", "--old", "old", "--new", "new", "--json", "old/top.kicad_pro"},
       "old/top.kicad_pro",
       "old/top.kicad_sch"},
  };
  for (const auto& c : cases) {
    const auto r = run(c.args, opts);
    EXPECT_EQ(r.exit_code, 2) << c.out;
    EXPECT_EQ(r.err,
              error_text("write " + c.out, {c.out + " is a file of the design " + c.design +
                                            "; writing it would destroy it: choose another output path"}))
        << c.out;
  }
  for (const auto& [name, text] : files) EXPECT_EQ(read_file(dir / name), text) << name;
  EXPECT_TRUE(fs::is_symlink(dir / "project-link.json"));
  EXPECT_EQ(service.received(), 0);
}

// Two outputs of one run that are one file (by another spelling, through a
// link, or a file not there yet by its normalised path) are refused before
// anything is written.
TEST(Outputs, TwoOutputsOfOneRunAreNeverOneFile) {
  FakeService service(kDrawing);
  TempDir dir;
  write_file(dir / "a.kicad_sch", kSheet);
  write_file(dir / "b.kicad_sch", kSheet);
  write_file(dir / "board.kicad_sch", kBomSheet);
  write_file(dir / "old.json", "old");
  fs::create_hard_link(dir / "old.json", dir / "hard.json");
  fs::create_symlink("old.json", dir / "link.json");
  fs::create_directory(dir / "sub");
  fs::create_directory_symlink("sub", dir / "via");
  const auto before = names_in(dir.path.string());
  RunOptions opts;
  opts.env = {{"KICAD_SERVICE_API", service.base()}};
  opts.cwd = dir.path.string();
  const std::vector<std::string> diff = {"diff", "--old", "a.kicad_sch", "--new", "b.kicad_sch"};
  const std::vector<std::string> bom = {"bom", "--file", "board.kicad_sch"};
  struct Case {
    const std::vector<std::string>& command;
    std::string first_option, first, second_option, second;
    int status;
  };
  const Case cases[] = {
      {diff, "--json", "c.json", "--markdown", "c.json", 2},
      {diff, "--out", "c.html", "--json", "./c.html", 2},
      {diff, "--json", "sub/../c.json", "--markdown", dir / "c.json", 2},
      {diff, "--json", "old.json", "--markdown", "link.json", 2},
      {diff, "--out", "old.json", "--markdown", "hard.json", 2},
      {bom, "--csv", "bom.csv", "--json", "bom.csv", 1},
      {bom, "--csv", "hard.json", "--json", "link.json", 1},
      {bom, "--csv", "via/x.csv", "--json", "sub/x.csv", 1},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = c.command;
    args.insert(args.end(), {c.first_option, c.first, c.second_option, c.second});
    const auto r = run(args, opts);
    EXPECT_EQ(r.exit_code, c.status) << c.first << " " << c.second;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err,
              error_text("write " + c.second, {c.second_option + " " + c.second + " is the same file as " +
                                               c.first_option + " " + c.first +
                                               "; only the one written last would be kept: choose "
                                               "another output path"}));
  }
  EXPECT_EQ(names_in(dir.path.string()), before);
  EXPECT_TRUE(fs::is_empty(dir / "sub"));
  EXPECT_EQ(read_file(dir / "old.json"), "old");
  EXPECT_EQ(service.received(), 0);
}

// `serve` as a child process, its standard output and error read together
// as they come; killed at the end if it still runs.
class ServeProcess {
 public:
  ServeProcess(const std::vector<std::string>& args, const std::string& extra_env) {
    std::vector<std::string> argv_s{program()};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_s{extra_env};
    for (char** e = environ; *e; ++e) env_s.emplace_back(*e);  // the first entry of a name wins
    std::vector<char*> envp;
    for (auto& e : env_s) envp.push_back(e.data());
    envp.push_back(nullptr);
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, p[1], 1);
    posix_spawn_file_actions_adddup2(&fa, p[1], 2);
    if (posix_spawn(&pid_, argv_s[0].c_str(), &fa, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    ::close(p[1]);
    out_ = p[0];
  }
  ~ServeProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      wait();
    }
    if (out_ >= 0) ::close(out_);
  }
  ServeProcess(const ServeProcess&) = delete;
  ServeProcess& operator=(const ServeProcess&) = delete;

  pid_t pid() const { return pid_; }

  // The output once it holds a whole line, or all of it when the output
  // ends first (at most 20 s).
  const std::string& first_line() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (output_.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline &&
           read_some()) {
    }
    return output_;
  }

  // Waits for the process to end and reads the rest of its output. Its exit
  // status, or 128 + the signal that ended it.
  int wait() {
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    while (read_some()) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  const std::string& output() const { return output_; }

 private:
  // Reads what comes within 100 ms; false once the output has ended.
  bool read_some() {
    pollfd p{out_, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) return p.revents == 0 && pid_ > 0;
    char buf[4096];
    const ssize_t n = ::read(out_, buf, sizeof buf);
    if (n <= 0) return false;
    output_.append(buf, static_cast<std::size_t>(n));
    return true;
  }

  pid_t pid_ = -1;
  int out_ = -1;
  std::string output_;
};

// SIGTERM and Ctrl-C (SIGINT) stop the server as POST /shutdown does: it
// tells the container host that it stopped, closes its port and exits 0.
TEST(Serve, StopSignalsUnregisterAndExitZero) {
  for (const int signal : {SIGTERM, SIGINT}) {
    testing::PortForwardListener forward;
    ASSERT_TRUE(forward.ok());
    ServeProcess serve({"serve", "--port", "0", "--bind", "127.0.0.1"},
                       "QUOR_CONTAINER_HOST=" + forward.host());
    const std::string prefix = "[quor-schematic-viewer] serving on http://127.0.0.1:";
    const std::string line = serve.first_line();
    ASSERT_TRUE(line.starts_with(prefix) && line.ends_with("\n")) << line;
    const int port = std::atoi(line.c_str() + prefix.size());
    ASSERT_GT(port, 0) << line;
    ASSERT_EQ(forward.wait_for(1, std::chrono::seconds(20)).size(), 1u) << "never registered";

    ASSERT_EQ(::kill(serve.pid(), signal), 0);
    EXPECT_EQ(serve.wait(), 0) << "signal " << signal << "\n" << serve.output();
    EXPECT_EQ(serve.output(), line);
    const auto messages = forward.wait_for(2, std::chrono::seconds(20));
    ASSERT_EQ(messages.size(), 2u) << "signal " << signal;
    const auto at = static_cast<std::uint16_t>(port);
    EXPECT_EQ(messages[0], port_forward_request(forward.host(), register_body(at)));
    EXPECT_EQ(messages[1], port_forward_request(forward.host(), unregister_body(at)));
    EXPECT_EQ(testing::connect_loopback(at), -1);
  }
}

}  // namespace
}  // namespace quor
