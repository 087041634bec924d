// The largest KiCad demo design exported whole through the real
// quor-sheet-export and kicad-cli: the client gets one drawing per sheet
// instance, named as the sheet tree says kicad-cli names them, and the same
// drawings again from the service's cache. Prints the sizes and times.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <set>
#include <string>

#include "kicad_sch/export_client.h"
#include "sch_parse/hierarchy.h"
#include "tests/support/loopback.h"

namespace quor {
namespace {

namespace fs = std::filesystem;

const fs::path kDesign = "/usr/share/kicad/demos/vme-wren";

TEST(DemoProject, VmeWrenExportsEverySheetInstance) {
  if (!fs::exists(kDesign)) GTEST_FAIL() << kDesign << " is missing: install kicad-demos (scripts/setup.sh)";
  std::map<std::string, std::string> files;
  std::size_t raw = 0;
  for (const auto& e : fs::directory_iterator(kDesign)) {
    const std::string ext = e.path().extension().string();
    if (ext == ".kicad_sch" || ext == ".kicad_pro" || ext == ".kicad_wks") {
      files[e.path().filename().string()] = testing::read_file(e.path().string());
      raw += files[e.path().filename().string()].size();
    }
  }
  auto hierarchy = read_hierarchy_file(kDesign / "vme-wren.kicad_sch");
  ASSERT_TRUE(hierarchy) << hierarchy.error().message;
  std::set<std::string> stems;
  for (std::size_t i = 0; i < hierarchy->instances.size(); ++i) stems.insert(kicad_plot_stem(*hierarchy, i));

  testing::ExportService service;
  ASSERT_TRUE(service.ready()) << "quor-sheet-export did not start";
  ExportOptions options;
  options.base = service.base();
  options.deadline = std::chrono::minutes(5);
  const auto start = std::chrono::steady_clock::now();
  const auto got = export_project_svgs("vme-wren.kicad_sch", files, options);
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  ASSERT_TRUE(got) << got.error().message;

  EXPECT_EQ(got->size(), 73u);
  std::set<std::string> names;
  std::size_t drawings = 0;
  for (const auto& [name, svg] : *got) {
    names.insert(name);
    drawings += svg.size();
    EXPECT_NE(svg.find("<path"), std::string::npos) << name;
  }
  EXPECT_EQ(names, stems);

  // The same project again comes from the service's cache: what is left is
  // the cost of the exchange itself (compressing, sending, parsing).
  const auto again_start = std::chrono::steady_clock::now();
  const auto again = export_project_svgs("vme-wren.kicad_sch", files, options);
  const auto again_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - again_start).count();
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_TRUE(*again == *got);
  std::printf("vme-wren: %zu files, %zu bytes of text; %zu drawings, %zu bytes; client call %lld ms, "
              "again from the cache %lld ms\n",
              files.size(), raw, got->size(), drawings, static_cast<long long>(ms), static_cast<long long>(again_ms));
}

}  // namespace
}  // namespace quor
