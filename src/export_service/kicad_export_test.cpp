// What kicad-cli may reach: paths a posted design names are checked against
// its private folder (as KiCad reads them), kicad-cli runs confined by
// Landlock with an environment of its own, and its output, however long,
// never stops an export. The service runs as a child process on loopback,
// with the real kicad-cli or with stand-in scripts.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "export_service/confine.h"
#include "export_service/references.h"
#include "tests/support/service_process.h"
#include "tests/support/temp_dir.h"
#include "util/process.h"

extern char** environ;

namespace quor {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kExportPath = "/kicad/sch/export/svg";
constexpr const char* kProjectPath = "/kicad/sch/export/project/svg";
constexpr const char* kNetlistPath = "/kicad/sch/export/netlist";
constexpr const char* kProjectNetlistPath = "/kicad/sch/export/project/netlist";

using testing::build_dir;
using testing::service_exe;
using testing::ServiceProcess;
using testing::TempDir;

fs::path launcher_exe() { return build_dir() / "src/export_service/quor-confine"; }

void write_file(const fs::path& path, const std::string& data) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << data;
}

void write_script(const fs::path& path, const std::string& text) {
  write_file(path, text);
  fs::permissions(path, fs::perms::owner_all);
}

// A post to the service, waiting as long as kicad-cli may take.
httplib::Result post(const ServiceProcess& service, const std::string& path, const std::string& body,
                     const std::string& sheet_name = "") {
  httplib::Client client("127.0.0.1", service.port());
  client.set_read_timeout(900, 0);
  httplib::Headers headers;
  if (!sheet_name.empty()) headers.emplace("X-Sheet-Name", sheet_name);
  return client.Post(path, headers, body, "application/octet-stream");
}

std::string project_body(const std::string& root, const std::map<std::string, std::string>& files) {
  nlohmann::json j;
  j["root"] = root;
  j["files"] = files;
  return j.dump();
}

// A sheet in KiCad 9's format holding `body` (sheet boxes, texts).
std::string sheet(const std::string& uuid, const std::string& body = "") {
  return "(kicad_sch\n\t(version 20250114)\n\t(generator \"eeschema\")\n\t(generator_version "
         "\"9.0\")\n\t(uuid \"" +
         uuid + "\")\n\t(paper \"A4\")\n" + body +
         "\t(sheet_instances\n\t\t(path \"/\"\n\t\t\t(page \"1\")\n\t\t)\n\t)\n)\n";
}

// A sheet box named `name` placing `file`, at (x, y).
std::string sheet_box(const std::string& name, const std::string& file, const std::string& uuid,
                      double x = 50, double y = 50) {
  const std::string at = std::to_string(x) + " " + std::to_string(y);
  return "\t(sheet\n\t\t(at " + at + ")\n\t\t(size 20 10)\n\t\t(uuid \"" + uuid +
         "\")\n\t\t(property \"Sheetname\" \"" + name + "\"\n\t\t\t(at " + at +
         " 0)\n\t\t\t(effects (font (size 1.27 1.27)) (justify left bottom))\n\t\t)\n\t\t(property "
         "\"Sheetfile\" \"" +
         file + "\"\n\t\t\t(at " + at +
         " 0)\n\t\t\t(effects (font (size 1.27 1.27)) (justify left top) (hide yes))\n\t\t)\n\t)\n";
}

const std::string kRootUuid = "3bb135b1-15ed-43fe-a7bd-da79c3cfcb8b";
const std::string kBoxUuid = "00000000-0000-0000-0000-000048553e53";

// Paths named by a file, checked against its folder.
TEST(OutsidePath, ResolvesLikeKicad) {
  struct Case {
    const char* member;
    const char* path;
    const char* problem;  // nullptr: accepted
  };
  const char* out = "lies outside the project";
  const char* var = "uses a variable other than ${KIPRJMOD}";
  const Case cases[] = {
      {"top.kicad_sch", "sub.kicad_sch", nullptr},
      {"top.kicad_sch", "", nullptr},
      {"top.kicad_sch", "./a/../sub.kicad_sch", nullptr},
      {"design/top.kicad_sch", "../design/sub.kicad_sch", nullptr},
      {"design/top.kicad_sch", "..\\design\\sub.kicad_sch", nullptr},
      {"top.kicad_sch", "${KIPRJMOD}/sub/x.kicad_sch", nullptr},
      {"a/b/top.kicad_sch", "${KIPRJMOD}/x.kicad_sch", nullptr},
      {"top.kicad_sch", "/etc/secret.kicad_sch", out},
      {"top.kicad_sch", "//host/share/x.kicad_sch", out},
      {"top.kicad_sch", "\\\\host\\share\\x.kicad_sch", out},
      {"top.kicad_sch", "../secret.kicad_sch", out},
      {"design/top.kicad_sch", "../../secret.kicad_sch", out},
      {"top.kicad_sch", "..\\secret.kicad_sch", out},
      {"top.kicad_sch", "a\\b/../../x.kicad_sch", out},  // a literal "a\b" folder, then out
      {"top.kicad_sch", "sub/../../x.kicad_sch", out},
      {"top.kicad_sch", "~/x.kicad_sch", out},
      {"top.kicad_sch", "~root/x.kicad_sch", out},
      {"top.kicad_sch", "C:/x.kicad_sch", out},
      {"top.kicad_sch", "c:x.kicad_sch", out},
      {"a/top.kicad_sch", "${KIPRJMOD}/../x.kicad_sch", out},
      {"top.kicad_sch", "${KIPRJMOD}x/y.kicad_sch", out},
      {"top.kicad_sch", "${HOME}/x.kicad_sch", var},
      {"top.kicad_sch", "$(HOME)/x.kicad_sch", var},
      {"top.kicad_sch", "$HOME/x.kicad_sch", var},
      {"top.kicad_sch", "${KIPRJMOD}/${X}.kicad_sch", var},
      {"top.kicad_sch", "a/${KIPRJMOD}/x.kicad_sch", var},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.member) + " names " + c.path);
    const auto problem = outside_path_problem(c.member, c.path);
    if (c.problem) {
      ASSERT_TRUE(problem);
      EXPECT_EQ(*problem, c.problem);
    } else {
      EXPECT_FALSE(problem) << *problem;
    }
  }
}

// Sheet boxes are read as KiCad's lexer reads them, so none hides from the
// check; each of these made kicad-cli 9 open the file the last property names.
TEST(SheetBoxes, ReadsWhatKicadReads) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> values;  // of the one sheet box
  };
  const std::string head = "(kicad_sch (version 20250114) (generator \"eeschema\")\n";
  const std::string box = "(sheet (at 1 1) (size 2 2) (property \"Sheetname\" \"n\" (at 1 1 0)) ";
  const Case cases[] = {
      {"plain", head + box + "(property \"Sheetfile\" \"s.kicad_sch\" (at 1 2 0))))", {"n", "s.kicad_sch"}},
      {"hex and octal escapes",
       head + box + "(property \"Sheetfile\" \"\\x2e\\x2e/\\056\\56/s\\\"\\q\"))))",
       {"n", "../../s\"\\q"}},
      {"unquoted symbols",
       head + "(sheet (property Sheetname n) (property Sheetfile ../s.kicad_sch (at 1 2 0))))",
       {"n", "../s.kicad_sch"}},
      {"comment lines hide quotes",
       head + "# \"\n" + box + "(property \"Sheetfile\" \"../s.kicad_sch\"))\n# \"\n)",
       {"n", "../s.kicad_sch"}},
      {"a quote inside a symbol opens no string",
       head + "(generator_version 9\"x) " + box +
           "(property \"Sheetfile\" \"../s\")) (generator_version y\"z))",
       {"n", "../s"}},
      {"a dash after a string is a token of its own",
       head + "(generator_version \"9\"-\"x\") " + box + "(property \"Sheetfile\" \"../s\")))",
       {"n", "../s"}},
      {"any property names the file by position",
       head + box + "(property \"Foo\" \"/etc/s.kicad_sch\" (id 7))))",
       {"n", "/etc/s.kicad_sch"}},
      {"a string that does not end on its line ends the file",
       head + box + "(property \"Sheetfile\" \"a\nb\")))",
       {"n"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto boxes = sheet_boxes(c.text);
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].name, "n");
    EXPECT_EQ(boxes[0].values, c.values);
  }
  // Boxes nested anywhere count, and a box without a "Sheetname" is named
  // after its first property.
  const auto nested = sheet_boxes("(kicad_sch (x (sheet (property \"A\" \"a\") (property \"B\" \"/b\"))))");
  ASSERT_EQ(nested.size(), 1u);
  EXPECT_EQ(nested[0].name, "a");
  EXPECT_EQ(reference_problem("t.kicad_sch",
                              "(kicad_sch (x (sheet (property \"A\" \"a\") (property \"B\" \"/b\"))))"),
            "file \"t.kicad_sch\": sheet \"a\" names \"/b\", which lies outside the project");
}

TEST(ReferenceProblem, NamesTheMemberAndThePath) {
  struct Case {
    const char* member;
    std::string text;
    std::string problem;
  };
  const Case cases[] = {
      {"top.kicad_sch", sheet(kRootUuid, sheet_box("x", "/etc/secret.kicad_sch", kBoxUuid)),
       "file \"top.kicad_sch\": sheet \"x\" names \"/etc/secret.kicad_sch\", which lies outside the project"},
      {"design/top.kicad_sch", sheet(kRootUuid, sheet_box("x", "../design/sub.kicad_sch", kBoxUuid)), ""},
      {"top.kicad_sch", sheet(kRootUuid, sheet_box("x", "${HOME}/a.kicad_sch", kBoxUuid)),
       "file \"top.kicad_sch\": sheet \"x\" names \"${HOME}/a.kicad_sch\", which uses a variable other than "
       "${KIPRJMOD}"},
      {"amp.kicad_pro", R"({"schematic": {"page_layout_descr_file": "/usr/share/x.kicad_wks"}})",
       "file \"amp.kicad_pro\": the drawing sheet names \"/usr/share/x.kicad_wks\", which lies outside the "
       "project"},
      {"a/amp.kicad_pro", R"({"schematic": {"page_layout_descr_file": "../../x.kicad_wks"}})",
       "file \"a/amp.kicad_pro\": the drawing sheet names \"../../x.kicad_wks\", which lies outside the "
       "project"},
      {"amp.kicad_pro",
       "// KiCad reads comments\n{\"schematic\": {\"page_layout_descr_file\": \"~/x.kicad_wks\"}}",
       "file \"amp.kicad_pro\": the drawing sheet names \"~/x.kicad_wks\", which lies outside the project"},
      {"amp.kicad_pro",
       R"({"schematic": {"page_layout_descr_file": "${KIPRJMOD}/w.kicad_wks"}, "pcbnew": {}})", ""},
      {"amp.kicad_pro", "{", "file \"amp.kicad_pro\": not a project file (invalid JSON)"},
      {"x.kicad_wks", "(kicad_wks (sheet \"/etc/passwd\"))", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.member);
    EXPECT_EQ(reference_problem(c.member, c.text), c.problem);
  }
}

// A design that names a file outside the project is refused before
// kicad-cli runs, on both routes; one that leaves and comes back is drawn.
TEST(ExportWithKicad, RefusesFilesOutsideTheProject) {
  TempDir scratch("quor-confine-test");
  // The outside files: a sheet and a drawing sheet kicad-cli would draw.
  const fs::path secret = scratch.path / "secret.kicad_sch";
  write_file(
      secret,
      sheet("11111111-15ed-43fe-a7bd-da79c3cfcb8b",
            "\t(text \"SECRET-MARK\"\n\t\t(at 50 50 0)\n\t\t(effects (font (size 1.27 1.27)))\n\t)\n"));
  const fs::path wks = scratch.path / "secret.kicad_wks";
  fs::copy_file("/usr/share/kicad/demos/vme-wren/cern-ohl-left.kicad_wks", wks);
  ServiceProcess service;
  ASSERT_GT(service.port(), 0) << service.log();

  struct Case {
    const char* name;
    const char* route;
    std::string body;
    std::string reason;
  };
  const std::string root = sheet(kRootUuid, sheet_box("x", secret.string(), kBoxUuid));
  const std::string climbing =
      sheet(kRootUuid, sheet_box("x", "../../../../../../../.." + secret.string(), kBoxUuid));
  const std::string plain = sheet(kRootUuid);
  const Case cases[] = {
      {"single sheet, absolute", kExportPath, root,
       "file \"top.kicad_sch\": sheet \"x\" names " + nlohmann::json(secret.string()).dump() +
           ", which lies outside the project"},
      {"single sheet, climbing", kExportPath, climbing,
       "file \"top.kicad_sch\": sheet \"x\" names " +
           nlohmann::json("../../../../../../../.." + secret.string()).dump() +
           ", which lies outside the project"},
      {"project, sub-sheet climbing", kProjectPath,
       project_body("design/top.kicad_sch",
                    {{"design/top.kicad_sch", sheet(kRootUuid, sheet_box("s", "sub.kicad_sch", kBoxUuid))},
                     {"design/sub.kicad_sch", climbing}}),
       "file \"design/sub.kicad_sch\": sheet \"x\" names " +
           nlohmann::json("../../../../../../../.." + secret.string()).dump() +
           ", which lies outside the project"},
      {"project, absolute drawing sheet", kProjectPath,
       project_body("top.kicad_sch", {{"top.kicad_sch", plain},
                                      {"top.kicad_pro", R"({"schematic": {"page_layout_descr_file": ")" +
                                                            wks.string() + "\"}}"}}),
       "file \"top.kicad_pro\": the drawing sheet names " + nlohmann::json(wks.string()).dump() +
           ", which lies outside the project"},
      {"project, climbing drawing sheet", kProjectPath,
       project_body(
           "top.kicad_sch",
           {{"top.kicad_sch", plain},
            {"top.kicad_pro", R"({"schematic": {"page_layout_descr_file": "../../../../../../../..)" +
                                  wks.string() + "\"}}"}}),
       "file \"top.kicad_pro\": the drawing sheet names " +
           nlohmann::json("../../../../../../../.." + wks.string()).dump() +
           ", which lies outside the project"},
  };
  for (const Case& c : cases) {
    // The netlist routes read the same designs and refuse the same paths.
    const std::string netlist_route = c.route == std::string(kExportPath) ? kNetlistPath : kProjectNetlistPath;
    for (const std::string& route : {std::string(c.route), netlist_route}) {
      SCOPED_TRACE(std::string(c.name) + " " + route);
      auto r = post(service, route, c.body, "top.kicad_sch");
      ASSERT_TRUE(r);
      EXPECT_EQ(r->status, 400);
      EXPECT_EQ(r->body, c.reason + "\n");
      EXPECT_EQ(r->body.find("SECRET"), std::string::npos);
      EXPECT_EQ(r->body.find("<svg"), std::string::npos);
    }
  }

  // design/top -> ../design/sub comes back inside: both sheets are drawn.
  auto r = post(service, kProjectPath,
                project_body("design/top.kicad_sch",
                             {{"design/top.kicad_sch",
                               sheet(kRootUuid, sheet_box("sub", "../design/sub.kicad_sch", kBoxUuid))},
                              {"design/sub.kicad_sch", sheet("22222222-15ed-43fe-a7bd-da79c3cfcb8b")}}));
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200) << r->body;
  const auto sheets = nlohmann::json::parse(r->body).at("sheets");
  EXPECT_EQ(sheets.size(), 2u);
  EXPECT_TRUE(sheets.contains("top-sub")) << r->body.substr(0, 300);
}

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The part of a netlist from its nets on: what does not depend on where
// and when it was made.
std::string nets_section(const std::string& netlist) {
  const auto at = netlist.find("\n  (nets");
  return at == std::string::npos ? std::string() : netlist.substr(at);
}

// KiCad's netlist of a design and of a sheet, through the service: the nets
// are kicad-cli's own, the service's private folders never show, and the
// answer is cached like a drawing.
TEST(ExportWithKicad, NetlistsAreKicadsOwnWithoutPrivatePaths) {
  const fs::path demo = "/usr/share/kicad/demos/complex_hierarchy";
  TempDir scratch("quor-netlist-test");
  RunOptions options;
  options.timeout = std::chrono::minutes(5);
  options.env = {{"HOME", scratch.path.string()}};
  const fs::path expected_file = scratch.path / "expected.net";
  const auto run = run_process({"kicad-cli", "sch", "export", "netlist", "-o", expected_file.string(),
                                (demo / "complex_hierarchy.kicad_sch").string()},
                               options);
  ASSERT_TRUE(run) << run.error().message;
  ASSERT_EQ(run->exit_code, 0) << run->err;
  const std::string expected = nets_section(read_text(expected_file));
  ASSERT_NE(expected.find("(net (code \"1\")"), std::string::npos);

  ServiceProcess service;
  ASSERT_GT(service.port(), 0) << service.log();
  const std::string body =
      project_body("complex_hierarchy.kicad_sch",
                   {{"complex_hierarchy.kicad_sch", read_text(demo / "complex_hierarchy.kicad_sch")},
                    {"ampli_ht.kicad_sch", read_text(demo / "ampli_ht.kicad_sch")},
                    {"complex_hierarchy.kicad_pro", read_text(demo / "complex_hierarchy.kicad_pro")}});
  for (int round = 0; round < 2; ++round) {
    auto r = post(service, kProjectNetlistPath, body);
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200) << r->body;
    EXPECT_EQ(r->get_header_value("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_TRUE(r->body.starts_with("(export")) << r->body.substr(0, 200);
    EXPECT_NE(r->body.find("(source \"complex_hierarchy.kicad_sch\")"), std::string::npos);
    EXPECT_EQ(r->body.find("quor-sheet-export-"), std::string::npos);
    EXPECT_EQ(nets_section(r->body), expected);
  }

  auto sheet = post(service, kNetlistPath, read_text(demo / "ampli_ht.kicad_sch"), "ampli_ht.kicad_sch");
  ASSERT_TRUE(sheet);
  ASSERT_EQ(sheet->status, 200) << sheet->body;
  EXPECT_NE(sheet->body.find("(source \"ampli_ht.kicad_sch\")"), std::string::npos);
  EXPECT_EQ(sheet->body.find("quor-sheet-export-"), std::string::npos);
  EXPECT_NE(sheet->body.find("(nets"), std::string::npos);

  httplib::Client client("127.0.0.1", service.port());
  auto health = client.Get("/health");
  ASSERT_TRUE(health);
  EXPECT_NE(health->body.find(" 1 hits, 2 misses"), std::string::npos) << health->body;
}

// Stand-in for kicad-cli that tries to reach past its folder: it reads a
// file outside, writes one outside, lists its environment, and draws what it
// got as the SVG.
constexpr const char* kProbe = R"(#!/bin/sh
if [ "$1" = version ]; then echo 9.9.9; exit 0; fi
out="$7"
{
  printf '<svg>\nread: '; cat "@SECRET@" 2>&1
  printf '\nwrite: '; (echo x > "@OUTSIDE@/written") 2>&1 && echo written
  printf '\nown: '; (echo x > "$HOME/mine" && cat "$HOME/mine") 2>&1
  printf '\nhome: '; ls /root 2>&1
  printf '\nenv:\n'; env | sort
  printf '</svg>\n'
} > "$out/sheet.svg"
)";

std::string replaced(std::string text, const std::string& from, const std::string& to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

TEST(Confinement, KicadCliReachesOnlyItsFolder) {
  TempDir scratch("quor-confine-test");
  const fs::path outside = scratch.path / "outside";
  fs::create_directories(outside);
  write_file(outside / "secret", "SECRET-MARK");
  const fs::path program = scratch.path / "bin/kicad-cli";
  write_script(program, replaced(replaced(kProbe, "@SECRET@", (outside / "secret").string()), "@OUTSIDE@",
                                 outside.string()));
  ServiceProcess service({"--kicad-cli", program.string()}, {{"QUOR_CALLER_SECRET", "caller-mark"}});
  ASSERT_GT(service.port(), 0) << service.log();
  EXPECT_NE(service.log().find("quor-sheet-export: kicad-cli runs confined by Landlock (ABI "),
            std::string::npos)
      << service.log();

  auto r = post(service, kExportPath, "(kicad_sch)");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200) << r->body;
  const std::string& got = r->body;
  EXPECT_EQ(got.find("SECRET-MARK"), std::string::npos) << got;
  EXPECT_NE(got.find("read: cat: " + (outside / "secret").string() + ": Permission denied"),
            std::string::npos)
      << got;
  EXPECT_NE(got.find((outside / "written").string() + ": Permission denied"), std::string::npos) << got;
  EXPECT_FALSE(fs::exists(outside / "written"));
  EXPECT_NE(got.find("own: x"), std::string::npos) << got;
  EXPECT_NE(got.find("home: ls: cannot open directory '/root': Permission denied"), std::string::npos) << got;
  // Nothing of the caller's environment; only what kicad-cli needs.
  EXPECT_EQ(got.find("caller-mark"), std::string::npos) << got;
  EXPECT_NE(got.find("\nPATH=/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin\n"), std::string::npos) << got;
  EXPECT_NE(got.find("\nLANG=C.UTF-8\n"), std::string::npos) << got;
}

// The launcher on its own: the rules hold for any program it runs, and it
// never runs one unconfined.
TEST(Confinement, LauncherAppliesTheRules) {
  TempDir scratch("quor-confine-test");
  const fs::path own = scratch.path / "own";
  const fs::path outside = scratch.path / "outside";
  fs::create_directories(own);
  fs::create_directories(outside);
  write_file(outside / "secret", "SECRET-MARK");
  const std::vector<std::string> reads(std::begin(kConfinedReads), std::end(kConfinedReads));
  const std::vector<std::string> writes{own.string()};
  auto run = [&](std::vector<std::string> argv) {
    auto r = run_process(confined_command(launcher_exe().string(), reads, writes, argv));
    EXPECT_TRUE(r);
    return r ? *r : RunResult{};
  };
  const std::string secret = (outside / "secret").string();
  struct Case {
    std::vector<std::string> argv;
    int exit_code;
    std::string err;
  };
  const Case cases[] = {
      {{"/bin/cat", secret}, 1, "/bin/cat: " + secret + ": Permission denied\n"},
      {{"/bin/cat", "/etc/shadow"}, 1, "/bin/cat: /etc/shadow: Permission denied\n"},
      {{"/bin/cat", "/etc/passwd"}, 1, "/bin/cat: /etc/passwd: Permission denied\n"},
      {{"/bin/touch", (outside / "new").string()},
       1,
       "/bin/touch: cannot touch '" + (outside / "new").string() + "': Permission denied\n"},
      {{"/bin/touch", (own / "new").string()}, 0, ""},
      {{"/bin/cat", "/usr/share/kicad/template/kicad.kicad_pro"}, 0, ""},
      {{"cat", secret}, 126, ""},  // no path: refused, never looked up
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.argv[0] + " " + c.argv[1]);
    const RunResult r = run(c.argv);
    EXPECT_EQ(r.exit_code, c.exit_code) << r.err;
    if (c.exit_code != 126) {
      EXPECT_EQ(r.err, c.err);
    }
    EXPECT_EQ(r.out.find("SECRET"), std::string::npos);
  }
  EXPECT_FALSE(fs::exists(outside / "new"));
  EXPECT_TRUE(fs::exists(own / "new"));
}

// Without the launcher beside it the service does not start, unless told
// that kicad-cli may run unconfined.
TEST(Confinement, ServiceRefusesToRunUnconfined) {
  TempDir scratch("quor-confine-test");
  const fs::path lone = scratch.path / "quor-sheet-export";
  fs::copy_file(service_exe(), lone);
  {
    ServiceProcess refused({}, {}, lone);
    EXPECT_EQ(refused.port(), -1);
    EXPECT_EQ(refused.wait(), 1);
    EXPECT_NE(refused.log().find("quor-sheet-export: kicad-cli cannot be confined: cannot run the launcher " +
                                 (scratch.path / "quor-confine").string()),
              std::string::npos)
        << refused.log();
    EXPECT_NE(refused.log().find("--allow-unconfined"), std::string::npos);
  }
  ServiceProcess allowed({"--allow-unconfined"}, {}, lone);
  EXPECT_GT(allowed.port(), 0) << allowed.log();
  EXPECT_NE(allowed.log().find("quor-sheet-export: kicad-cli runs unconfined (--allow-unconfined): "),
            std::string::npos)
      << allowed.log();
}

// Output of any length is read, and all but its end dropped; the end still
// gives the reason of a failure.
TEST(ChildOutput, NeverStopsAnExport) {
  TempDir scratch("quor-confine-test");
  const fs::path program = scratch.path / "bin/kicad-cli";
  write_script(program, R"(#!/bin/sh
if [ "$1" = version ]; then echo 9.9.9; exit 0; fi
read -r verb < "$8"
head -c 6000000 /dev/zero | tr '\0' o
head -c 6000000 /dev/zero | tr '\0' e >&2
if [ "$verb" = fail ]; then exit 1; fi
printf '<svg/>' > "$7/sheet.svg"
)");
  ServiceProcess service({"--kicad-cli", program.string()});
  ASSERT_GT(service.port(), 0) << service.log();
  auto ok = post(service, kExportPath, "draw\n");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200) << ok->body.substr(0, 300);
  EXPECT_EQ(ok->body, "<svg/>");
  auto failed = post(service, kExportPath, "fail\n");
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->status, 500);
  EXPECT_TRUE(failed->body.starts_with("kicad-cli failed with exit status 1: eeee"))
      << failed->body.substr(0, 300);
}

TEST(ChildOutput, KeepsTheTailAndStartsFromAnEmptyEnvironment) {
  RunOptions options;
  options.keep_tail = 1000;
  options.clear_env = true;
  options.env = {{"ONLY", "this"}};
  auto r =
      run_process({"/bin/sh", "-c", "head -c 3000000 /dev/zero | tr '\\0' a; echo end; env >&2"}, options);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->exit_code, 0);
  EXPECT_TRUE(r->output_truncated);
  EXPECT_EQ(r->out, std::string(996, 'a') + "end\n");
  // sh adds PWD (and dash nothing else) to what it was given.
  EXPECT_NE(r->err.find("ONLY=this\n"), std::string::npos) << r->err;
  EXPECT_EQ(r->err.find("HOME="), std::string::npos) << r->err;
}

// A design of 1,801 sheet instances whose sheet names are about 100
// characters long: kicad-cli prints a line per instance, far more than the
// output once allowed, and renders them all.
TEST(LargeDesign, RendersEveryInstance) {
  constexpr int kMiddles = 30, kLeaves = 59;  // 1 + 30 + 30 * 59 = 1,801 instances
  auto long_name = [](const std::string& stem) {
    return stem + "_" + std::string(100 - stem.size() - 1, 'n');
  };
  auto uuid = [](int a, int b) {
    char text[40];
    std::snprintf(text, sizeof text, "%08x-0000-4000-8000-%012x", a, b);
    return std::string(text);
  };
  std::string middle_boxes, root_boxes;
  for (int i = 0; i < kLeaves; ++i) {
    middle_boxes += sheet_box(long_name("leaf" + std::to_string(i)), "leaf.kicad_sch", uuid(2, i),
                              10 + (i % 10) * 25, 10 + (i / 10) * 25);
  }
  for (int i = 0; i < kMiddles; ++i) {
    root_boxes += sheet_box(long_name("middle" + std::to_string(i)), "sub/middle.kicad_sch", uuid(1, i),
                            10 + (i % 10) * 25, 10 + (i / 10) * 25);
  }
  const std::string body =
      project_body("big.kicad_sch", {{"big.kicad_sch", sheet(uuid(0, 0), root_boxes)},
                                     {"sub/middle.kicad_sch", sheet(uuid(0, 1), middle_boxes)},
                                     {"sub/leaf.kicad_sch", sheet(uuid(0, 2))}});
  ServiceProcess service({"--export-timeout-seconds", "900"});
  ASSERT_GT(service.port(), 0) << service.log();
  const auto start = std::chrono::steady_clock::now();
  auto r = post(service, kProjectPath, body);
  const auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200) << r->body.substr(0, 500);
  const auto sheets = nlohmann::json::parse(r->body).at("sheets");
  EXPECT_EQ(sheets.size(), 1801u);
  EXPECT_TRUE(sheets.contains("big-" + long_name("middle29") + "-" + long_name("leaf58")));
  std::printf("1,801 instances: %.1f s, answer %zu bytes\n", seconds, r->body.size());
}

}  // namespace
}  // namespace quor
