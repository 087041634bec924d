// `bom --hierarchy --json` over every KiCad demo design against kicad-cli's
// BOM grouped by value and footprint: the same lines in the same order, each
// with the same references, value, footprint, quantity and DNP mark; and the
// parts kicad-cli leaves out of its BOM (those it lists only with
// --include-excluded-from-bom) are exactly those under "excluded".
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/demo_designs.h"
#include "tests/support/temp_dir.h"
#include "util/process.h"

namespace quor {
namespace {

namespace fs = std::filesystem;

using quor::testing::design_roots;
using quor::testing::kDemos;

// The built program: under $QUOR_BUILD_DIR, else beside this test's folder.
std::string program_path() {
  const char* dir = std::getenv("QUOR_BUILD_DIR");
  const fs::path build =
      dir && *dir ? fs::path(dir) : fs::read_symlink("/proc/self/exe").parent_path().parent_path();
  return (build / "src/main/quor-schematic-viewer").string();
}

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The rows of a CSV text whose every cell is quoted ("" inside a cell is a quote).
std::vector<std::vector<std::string>> csv_rows(const std::string& text) {
  std::vector<std::vector<std::string>> rows;
  std::vector<std::string> row;
  std::string cell;
  bool quoted = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (quoted) {
      if (c == '"' && i + 1 < text.size() && text[i + 1] == '"') {
        cell += '"';
        ++i;
      } else if (c == '"') {
        quoted = false;
      } else {
        cell += c;
      }
    } else if (c == '"') {
      quoted = true;
    } else if (c == ',') {
      row.push_back(std::move(cell));
      cell.clear();
    } else if (c == '\n') {
      row.push_back(std::move(cell));
      cell.clear();
      rows.push_back(std::move(row));
      row.clear();
    } else if (c != '\r') {
      cell += c;
    }
  }
  if (!row.empty() || !cell.empty()) {
    row.push_back(std::move(cell));
    rows.push_back(std::move(row));
  }
  return rows;
}

// One BOM line as both sides state it: "R1 R2|10k|R_0603|2|DNP".
std::string line_text(const std::string& refs, const std::string& value, const std::string& footprint,
                      const std::string& qty, bool dnp) {
  return refs + "|" + value + "|" + footprint + "|" + qty + "|" + (dnp ? "DNP" : "");
}

// kicad-cli's BOM of the design at `root` grouped by value and footprint, one
// line_text per line; references are separated by spaces and never ranged.
std::vector<std::string> kicad_bom(const fs::path& root, const fs::path& out, const fs::path& home,
                                   bool include_excluded, const fs::path& kicad_root = {}) {
  RunOptions options;
  options.timeout = std::chrono::minutes(5);
  options.env = {
      {"HOME", home.string()}, {"XDG_CONFIG_HOME", std::nullopt}, {"KICAD_CONFIG_HOME", std::nullopt}};
  std::vector<std::string> argv = {"sch",
                                   "export",
                                   "bom",
                                   "--group-by",
                                   "Value,Footprint",
                                   "--fields",
                                   "Reference,Value,Footprint,${QUANTITY},${DNP}",
                                   "--labels",
                                   "Refs,Value,Footprint,Qty,DNP",
                                   "--ref-delimiter",
                                   " ",
                                   "--ref-range-delimiter",
                                   "",
                                   "-o",
                                   out.string()};
  if (include_excluded) argv.push_back("--include-excluded-from-bom");
  argv.push_back(root.string());
  const auto run = run_process(quor::testing::kicad_cli(kicad_root, out.parent_path(), argv), options);
  EXPECT_TRUE(run) << run.error().message;
  if (!run) return {};
  EXPECT_EQ(run->exit_code, 0) << run->err;
  auto rows = csv_rows(read_text(out));
  std::vector<std::string> lines;
  for (std::size_t i = 1; i < rows.size(); ++i) {
    const auto& r = rows[i];
    EXPECT_EQ(r.size(), 5u);
    if (r.size() != 5) continue;
    EXPECT_TRUE(r[4].empty() || r[4] == "DNP") << r[4];
    lines.push_back(line_text(r[0], r[1], r[2], r[3], r[4] == "DNP"));
  }
  return lines;
}

std::vector<std::string> our_lines(const nlohmann::json& lines) {
  std::vector<std::string> out;
  for (const auto& line : lines) {
    std::string refs;
    for (const auto& ref : line["refs"]) refs += (refs.empty() ? "" : " ") + ref.get<std::string>();
    out.push_back(line_text(refs, line["value"], line["footprint"], std::to_string(line["qty"].get<int>()),
                            line["dnp"].get<bool>()));
  }
  return out;
}

std::set<std::string> references(const std::vector<std::string>& lines) {
  std::set<std::string> refs;
  for (const auto& line : lines) {
    std::istringstream words(line.substr(0, line.find('|')));
    for (std::string ref; words >> ref;) refs.insert(ref);
  }
  return refs;
}

struct Checked {
  std::size_t lines = 0, excluded = 0, dnp = 0;
};

// `bom --hierarchy --json` of the design at `root` against kicad-cli's BOM
// (KiCad 9's, or the one in `kicad_root`).
void check_design(const fs::path& root, const fs::path& kicad_root, const fs::path& scratch,
                  Checked& checked) {
  SCOPED_TRACE(root.string());
  const auto kicad = kicad_bom(root, scratch / "kicad.csv", scratch / "home", false, kicad_root);

  RunOptions options;
  options.timeout = std::chrono::minutes(5);
  const fs::path out = scratch / "bom.json";
  const auto run = run_process(
      {program_path(), "bom", "--hierarchy", "--file", root.string(), "--json", out.string()}, options);
  ASSERT_TRUE(run) << run.error().message;
  ASSERT_EQ(run->exit_code, 0) << run->err;
  const auto doc = nlohmann::json::parse(read_text(out));
  const auto ours = our_lines(doc["lines"]);
  EXPECT_EQ(ours, kicad);

  checked.lines += ours.size();
  for (const auto& line : ours) checked.dnp += line.ends_with("|DNP");
  // KiCad 10's kicad-cli ignores --include-excluded-from-bom: the lines
  // above, where both leave the excluded parts out, are all it tells.
  if (!kicad_root.empty()) return;

  // What kicad-cli adds with --include-excluded-from-bom is ours to exclude.
  const auto kicad_all = kicad_bom(root, scratch / "kicad-all.csv", scratch / "home", true, kicad_root);
  std::set<std::string> left_out;
  const auto all = references(kicad_all);
  const auto listed = references(kicad);
  std::set_difference(all.begin(), all.end(), listed.begin(), listed.end(),
                      std::inserter(left_out, left_out.end()));
  EXPECT_EQ(references(our_lines(doc["excluded"])), left_out);

  checked.excluded += left_out.size();
}

TEST(DemoBom, EveryDesignGroupsAsKicadDoes) {
  testing::TempDir tmp("demo_bom_test");
  fs::create_directories(tmp.path / "home");
  const auto roots = design_roots();
  ASSERT_GE(roots.size(), 30u);
  Checked checked;
  for (const fs::path& root : roots) check_design(root, {}, tmp.path, checked);
  // The demos hold excluded parts and DNP parts: the comparison covers both.
  EXPECT_GT(checked.lines, 500u);
  EXPECT_GT(checked.excluded, 0u);
  EXPECT_GT(checked.dnp, 0u);
}

// KiCad 10's own demos against kicad-cli 10's BOM.
TEST(DemoBom, KicadTenDesignsGroupAsKicadTenDoes) {
  ASSERT_TRUE(fs::is_directory(quor::testing::kKicad10Demos))
      << quor::testing::kKicad10Demos << " is missing: scripts/setup.sh installs KiCad 10";
  testing::TempDir tmp("demo_bom_test");
  fs::create_directories(tmp.path / "home");
  Checked checked;
  for (const fs::path& root : quor::testing::kicad10_design_roots()) {
    check_design(root, quor::testing::kKicad10Root, tmp.path, checked);
  }
  EXPECT_GT(checked.lines, 100u);
}

}  // namespace
}  // namespace quor
