// KiCad 10 beside KiCad 9 through quor-sheet-export, as a user runs the
// program: KiCad 10's demo designs are drawn by the KiCad that reads them
// (KiCad 10 for its own formats, KiCad 9 for designs KiCad 9 saved), a
// design newer than every installed KiCad is refused with what to install,
// and a KiCad 9 sheet draws byte for byte as with KiCad 9 alone.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tests/support/demo_designs.h"
#include "tests/support/service_process.h"
#include "tests/support/temp_dir.h"
#include "util/process.h"

namespace quor {
namespace {

namespace fs = std::filesystem;
using quor::testing::ServiceProcess;

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

Result<RunResult> viewer(const std::vector<std::string>& args, const std::string& service) {
  std::vector<std::string> argv{(quor::testing::build_dir() / "src/main/quor-schematic-viewer").string()};
  argv.insert(argv.end(), args.begin(), args.end());
  RunOptions options;
  options.timeout = std::chrono::minutes(10);
  options.env = {{"KICAD_SERVICE_API", service}};
  return run_process(argv, options);
}

// Whether any sheet file beside `root` is in a format only KiCad 10 reads.
bool saved_in_kicad10_format(const fs::path& root) {
  for (const auto& e : fs::directory_iterator(root.parent_path())) {
    if (e.path().extension() != ".kicad_sch") continue;
    const std::string head = read_text(e.path()).substr(0, 200);
    const auto at = head.find("(version ");
    if (at != std::string::npos && std::stoll(head.substr(at + 9, 8)) > 20250114) return true;
  }
  return false;
}

TEST(KicadTen, DemosAreDrawnByTheKicadThatReadsThem) {
  ASSERT_TRUE(fs::is_directory(quor::testing::kKicad10Demos))
      << quor::testing::kKicad10Demos << " is missing: scripts/setup.sh installs KiCad 10";
  quor::testing::TempDir tmp("kicad10_test");
  quor::testing::RealExportService service;
  ASSERT_TRUE(service.ready()) << "quor-sheet-export did not start";
  std::size_t ten = 0;
  for (const fs::path& root : quor::testing::kicad10_design_roots()) {
    SCOPED_TRACE(root.string());
    const bool kicad10 = saved_in_kicad10_format(root);
    ten += kicad10;
    const fs::path out = tmp.path / root.stem();
    const auto run =
        viewer({"render", "--hierarchy", "--file", root.string(), "--out", out.string()}, service.base());
    ASSERT_TRUE(run) << run.error().message;
    ASSERT_EQ(run->exit_code, 0) << run->err;

    const auto tree = nlohmann::json::parse(read_text(out / "hierarchy.json"));
    ASSERT_FALSE(tree["sheets"].empty());
    const std::string drawn_by = kicad10 ? "KiCad E.D.A. 10." : "KiCad E.D.A. 9.";
    for (const auto& instance : tree["sheets"]) {
      const std::string svg = read_text(out / (instance["svg"].get<std::string>()));
      ASSERT_FALSE(svg.empty()) << instance["svg"];
      EXPECT_NE(svg.find(drawn_by), std::string::npos) << instance["svg"] << " is not drawn by " << drawn_by;
      EXPECT_NE(svg.find("<g class=\"quor-overlay\">"), std::string::npos) << instance["svg"];
    }
    const auto nets = nlohmann::json::parse(read_text(out / "nets.json"));
    EXPECT_GT(nets["nets"].size(), 10u);
  }
  EXPECT_GE(ten, 3u) << "KiCad 10's formats are not covered";
}

TEST(KicadTen, NewerThanEveryInstallationIsRefusedWithWhatToInstall) {
  quor::testing::TempDir tmp("kicad10_test");
  ServiceProcess nine({"--kicad-cli", "kicad-cli"});
  ASSERT_TRUE(nine.ready()) << nine.log();
  const fs::path design = quor::testing::kKicad10Demos / "pic_programmer";
  struct Case {
    std::vector<std::string> args;
    std::string file;
  };
  const std::vector<Case> cases = {
      {{"render", "--file", (design / "pic_sockets.kicad_sch").string(), "--out",
        (tmp.path / "s.svg").string()},
       "pic_sockets.kicad_sch"},
      {{"render", "--hierarchy", "--file", (design / "pic_programmer.kicad_sch").string(), "--out",
        (tmp.path / "d").string()},
       "pic_programmer.kicad_sch"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const auto run = viewer(c.args, nine.base());
    ASSERT_TRUE(run) << run.error().message;
    EXPECT_EQ(run->exit_code, 1) << run->err;
    EXPECT_NE(
        run->err.find(c.file + " was saved by KiCad 10.0 in file format 20260101, newer than every KiCad "
                               "this service has (kicad-cli 9."),
        std::string::npos)
        << run->err;
    EXPECT_NE(run->err.find(" reads formats up to 20250114): install KiCad 10 or later"), std::string::npos)
        << run->err;
    EXPECT_EQ(run->err.find("Failed to load schematic"), std::string::npos) << run->err;
  }
  // Refused before kicad-cli ran: nothing but the version was asked of it.
  EXPECT_TRUE(nine.logged("POST /kicad/sch/export/svg 422 ")) << nine.log();
  EXPECT_TRUE(nine.logged("POST /kicad/sch/export/project/svg 422 ")) << nine.log();
}

// KiCad's drawing names the second it was made in its <title>.
std::string without_title(std::string svg) {
  const auto open = svg.find("<title>");
  const auto close = svg.find("</title>", open);
  if (open != std::string::npos && close != std::string::npos) svg.erase(open, close - open);
  return svg;
}

TEST(KicadTen, KicadNineSheetsDrawAsWithKicadNineAlone) {
  quor::testing::TempDir tmp("kicad10_test");
  ServiceProcess both;
  ServiceProcess nine({"--kicad-cli", "kicad-cli"});
  ASSERT_TRUE(both.ready() && nine.ready()) << both.log() << nine.log();
  const std::string sheet = (quor::testing::kDemos / "complex_hierarchy/ampli_ht.kicad_sch").string();
  for (auto* service : {&both, &nine}) {
    const fs::path out = tmp.path / (service == &both ? "both.svg" : "nine.svg");
    const auto run = viewer({"render", "--file", sheet, "--out", out.string(), "--meta"}, service->base());
    ASSERT_TRUE(run) << run.error().message;
    ASSERT_EQ(run->exit_code, 0) << run->err;
  }
  for (const char* kind : {".svg", ".meta.json"}) {
    SCOPED_TRACE(kind);
    const std::string drawn = without_title(read_text(tmp.path / ("both" + std::string(kind))));
    const std::string alone = without_title(read_text(tmp.path / ("nine" + std::string(kind))));
    ASSERT_FALSE(drawn.empty());
    // Drawings are large: say where they part, not what both hold.
    const auto differ = std::mismatch(drawn.begin(), drawn.end(), alone.begin(), alone.end());
    EXPECT_TRUE(drawn == alone)
        << "they differ from byte " << (differ.first - drawn.begin()) << ": "
        << std::string(differ.first, differ.first + std::min<std::ptrdiff_t>(120, drawn.end() - differ.first))
        << "\nagainst: "
        << std::string(differ.second,
                       differ.second + std::min<std::ptrdiff_t>(120, alone.end() - differ.second));
  }
  EXPECT_NE(read_text(tmp.path / "both.svg").find("KiCad E.D.A. 9."), std::string::npos);
}

}  // namespace
}  // namespace quor
