// Renders every KiCad demo sheet end to end: the real quor-sheet-export
// service running the real kicad-cli, and the program run as a user runs it.
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "kicad_sch/compose.h"
#include "kicad_sch/export_client.h"
#include "kicad_sch/sanitize.h"
#include "tests/support/loopback.h"
#include "util/process.h"

namespace fs = std::filesystem;

namespace quor {
namespace {

const fs::path kDemos = "/usr/share/kicad/demos";

using testing::build_dir;
using testing::RealExportService;

// A file that can't be opened gives an empty string rather than an error. For the JSON files read
// below, that shows up as a parse exception.
std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Counts matches that don't overlap, since each search resumes after the whole needle: "aa" is
// found twice in "aaaa". The needle must not be empty, or the search would never move forward.
std::size_t count(std::string_view text, std::string_view needle) {
  std::size_t n = 0;
  for (auto p = text.find(needle); p != std::string_view::npos; p = text.find(needle, p + needle.size())) ++n;
  return n;
}

// Every data-cref="..." value of the drawing.
std::set<std::string> tagged_references(std::string_view svg) {
  // The values stay as written in the SVG, with XML escapes intact, so a caller has to escape a
  // reference before looking it up. A reference tagged on several elements is kept once.
  std::set<std::string> refs;
  constexpr std::string_view key = "data-cref=\"";
  for (auto p = svg.find(key); p != std::string_view::npos; p = svg.find(key, p)) {
    p += key.size();
    const auto end = svg.find('"', p);
    refs.emplace(svg.substr(p, end - p));
  }
  return refs;
}

TEST(DemoSheets, RenderEveryDemoThroughKicad) {
  if (!fs::exists(kDemos)) GTEST_FAIL() << kDemos << " is missing: install kicad-demos (scripts/setup.sh)";
  std::vector<fs::path> sheets;
  for (const auto& e : fs::recursive_directory_iterator(kDemos))
    if (e.path().extension() == ".kicad_sch") sheets.push_back(e.path());
  // Directory iteration has no specified order; sorting makes the printed table comparable between
  // runs.
  std::sort(sheets.begin(), sheets.end());
  ASSERT_GT(sheets.size(), 50u);

  RealExportService service;
  ASSERT_TRUE(service.ready()) << "quor-sheet-export did not start";
  // The process id keeps test runs going on at the same time out of each other's output.
  const fs::path out = fs::temp_directory_path() / ("quor-demo-" + std::to_string(::getpid()));
  fs::create_directories(out);
  const std::string program = (build_dir() / "src/main/quor-schematic-viewer").string();

  std::size_t components = 0, owning = 0, net_pins = 0, placed_pins = 0;
  ExportOptions export_options;
  export_options.base = service.base();
  export_options.deadline = std::chrono::minutes(5);
  for (const auto& sheet : sheets) {
    // KiCad's own drawing passes the drawing filter unchanged, so its
    // composed SVG is the same byte for byte.
    {
      // Under the name render sends, so that render's export of the sheet is
      // a hit in the service's cache.
      export_options.sheet_name = sheet.string();
      const auto exported = export_sheet_svg(slurp(sheet), export_options);
      ASSERT_TRUE(exported.has_value()) << sheet << ": " << exported.error().message;
      const std::string_view drawing = extract_drawing(*exported);
      // Checked on its own because an empty drawing could pass the comparison below without
      // proving anything.
      EXPECT_FALSE(drawing.empty()) << sheet;
      EXPECT_TRUE(sanitize_drawing(drawing) == drawing) << sheet << " changes under sanitize_drawing";
    }
    const fs::path svg_path = out / "sheet.svg";
    RunOptions opts;
    opts.env = {{"KICAD_SERVICE_API", service.base()}};
    // Each sheet overwrites the same sheet.svg, sheet.meta.json and sheet.nets.json. The exit code
    // is therefore asserted before they are read, so a failed render can't be judged by the
    // preceding sheet's files.
    auto r = run_process(
        {program, "render", "--file", sheet.string(), "--out", svg_path.string(), "--meta", "--nets"}, opts);
    ASSERT_TRUE(r.has_value());
    ASSERT_EQ(r->exit_code, 0) << sheet << "\n" << r->err;
    const std::string svg = slurp(svg_path);
    // The title block names the sheet's own file when the name is a plain one.
    const std::string file_name = sheet.filename().string();
    // Any other character, such as a space, makes the expected title "File: sheet.kicad_sch". The
    // cast is needed because isalnum is undefined for negative char values.
    const bool plain = std::all_of(file_name.begin(), file_name.end(), [](char c) {
      return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.';
    });
    EXPECT_NE(svg.find("File: " + (plain ? file_name : std::string("sheet.kicad_sch"))), std::string::npos)
        << sheet;
    const auto meta = nlohmann::json::parse(slurp(out / "sheet.meta.json"));
    const auto& comps = meta["components"];
    EXPECT_EQ(meta["comp_count"].get<std::size_t>(), comps.size()) << sheet;
    EXPECT_EQ(count(svg, "<rect class=\"quor-comp\""), comps.size()) << sheet;
    // The opening parenthesis makes the number match whole: without it, a sheet of 2 components
    // would also accept "12 components".
    EXPECT_NE(r->err.find("(" + std::to_string(comps.size()) + " components)"), std::string::npos) << r->err;

    // KiCad's nets of the sheet, each pin placed on it.
    const auto nets = nlohmann::json::parse(slurp(out / "sheet.nets.json"))["nets"];
    std::size_t pins = 0, placed = 0;
    for (const auto& net : nets) {
      pins += net["pins"].size();
      // A set, so that a pin listed more than once within a net, on one sheet entry or several,
      // counts as placed once.
      std::set<std::pair<std::string, std::string>> at;
      for (const auto& on : net["sheets"])
        for (const auto& pin : on["pins"]) at.emplace(pin["ref"], pin["pin"]);
      placed += at.size();
    }
    net_pins += pins;
    placed_pins += placed;
    EXPECT_EQ(r->err.find("warning"), std::string::npos) << sheet << "\n" << r->err;

    const auto tagged = tagged_references(svg);
    std::size_t here = 0;
    // Each component adds 0 or 1 however many elements carry its reference, so the count can't
    // exceed the number of components.
    for (const auto& c : comps) here += tagged.count(escape_xml(c["reference"].get<std::string>()));
    components += comps.size();
    owning += here;
    // A sheet without components is shown as 100%, which avoids dividing zero by zero.
    std::printf(
        "%-60s %4zu components, %4zu own a tagged element (%5.1f%%)\n", fs::relative(sheet, kDemos).c_str(),
        comps.size(), here,
        comps.empty() ? 100.0 : 100.0 * static_cast<double>(here) / static_cast<double>(comps.size()));
  }
  fs::remove_all(out);
  // Pooled over all components, not averaged per sheet: 2 of 2 on one sheet and 90 of 98 on
  // another give 92%. With no components at all the result is NaN, which fails the check below.
  const double share = 100.0 * static_cast<double>(owning) / static_cast<double>(components);
  std::printf("all %zu sheets: %zu components, %zu own a tagged element (%.2f%%)\n", sheets.size(),
              components, owning, share);
  EXPECT_GE(share, QUOR_MIN_OWNED_SHARE);
  std::printf("nets: %zu netlist pins, %zu placed on their sheet\n", net_pins, placed_pins);
  // Keeps the test from passing when the net files come out nearly empty, since the loops above
  // would then have little to count.
  EXPECT_GT(net_pins, 1000u);
}

}  // namespace
}  // namespace quor
