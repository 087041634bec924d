// KiCad's nets of every demo design laid onto its drawing and checked
// against kicad-cli's netlist: every net keeps its members, every wire of
// every sheet instance lies in at most one net (in none only when nothing it
// touches is a netlist pin), no point of an instance lies in two nets, every
// netlist pin is placed, and the mapping reports no problem.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "sch_parse/hierarchy.h"
#include "sch_parse/netlist.h"
#include "sch_parse/nets.h"
#include "sch_parse/project_files.h"
#include "sexpr/sexpr.h"
#include "tests/support/demo_designs.h"
#include "tests/support/temp_dir.h"
#include "util/process.h"

namespace quor {
namespace {

namespace fs = std::filesystem;

using quor::testing::design_roots;
using quor::testing::kDemos;

// kicad-cli's netlist of the design at `root` (KiCad 9's, or the one in
// `kicad_root`); a private HOME keeps the user's KiCad settings out.
std::string export_netlist(const fs::path& root, const fs::path& out, const fs::path& home,
                           const fs::path& kicad_root = {}) {
  RunOptions options;
  options.timeout = std::chrono::minutes(5);
  options.env = {
      {"HOME", home.string()}, {"XDG_CONFIG_HOME", std::nullopt}, {"KICAD_CONFIG_HOME", std::nullopt}};
  const auto run =
      run_process(quor::testing::kicad_cli(kicad_root, home,
                                           {"sch", "export", "netlist", "-o", out.string(), root.string()}),
                  options);
  EXPECT_TRUE(run) << run.error().message;
  if (!run) return {};
  EXPECT_EQ(run->exit_code, 0) << run->err;
  auto text = files_in_folder(out.parent_path())(out.filename().string());
  return text ? *text : std::string();
}

using Segment = std::array<double, 4>;

// The wire segments of a sheet file as written, read independently of the
// mapping: the two (xy X Y) of every top-level (wire ...).
std::vector<Segment> file_wires(const std::string& text) {
  std::vector<Segment> out;
  const std::size_t root = text.find("(kicad_sch");
  if (root == std::string::npos) return out;
  for (const auto wire : child_blocks(std::string_view(text).substr(root), "wire")) {
    const auto pts = child_blocks(wire, "pts");
    if (pts.empty()) continue;
    const auto xy = child_blocks(pts.front(), "xy");
    if (xy.size() < 2) continue;
    Segment s{};
    for (std::size_t k = 0; k < 2; ++k) {
      std::string body(xy[k].substr(3, xy[k].size() - 4));
      std::sscanf(body.c_str(), "%lf %lf", &s[2 * k], &s[2 * k + 1]);
    }
    out.push_back(s);
  }
  return out;
}

std::pair<long long, long long> grid(double x, double y) {
  return {std::llround(x * 1e4), std::llround(y * 1e4)};
}

struct Totals {
  std::size_t designs = 0, nets = 0, wires = 0;
};

// Lays kicad-cli's netlist of the design at `root` onto its drawing and
// checks the result against the netlist and the sheet files.
void check_design(const fs::path& root, const fs::path& demos, const fs::path& kicad_root,
                  const fs::path& scratch, Totals& totals) {
  const std::string name = fs::relative(root, demos).string();
  SCOPED_TRACE(name);
  const std::string text =
      export_netlist(root, scratch / (std::to_string(totals.designs) + ".net"), scratch, kicad_root);
  const auto netlist = parse_netlist(text);
  ASSERT_TRUE(netlist) << netlist.error().message;
  // Every (net ...) and (node ...) of the text is read.
  std::size_t nodes = 0;
  for (const Net& net : *netlist) nodes += net.nodes.size();
  EXPECT_EQ(netlist->size(), find_blocks(text, "net").size());
  EXPECT_EQ(nodes, find_blocks(text, "node").size());

  const auto h = read_hierarchy_file(root);
  ASSERT_TRUE(h) << h.error().message;
  const auto start = std::chrono::steady_clock::now();
  const NetMap map = map_nets(*h, *netlist);
  const double ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();

  // (e) no disagreement between the drawing and the netlist.
  EXPECT_TRUE(map.problems.empty()) << map.problems.size() << " problems, first: " << map.problems.front();
  for (std::size_t k = 0; k < map.problems.size() && k < 10; ++k) ADD_FAILURE() << map.problems[k];

  // (a) every net with its members, in the netlist's order, through the JSON text.
  const auto json = nlohmann::json::parse(nets_json(map));
  ASSERT_EQ(json["nets"].size(), netlist->size());
  for (std::size_t n = 0; n < netlist->size(); ++n) {
    const Net& net = (*netlist)[n];
    const auto& j = json["nets"][n];
    EXPECT_EQ(j["name"], net.name);
    EXPECT_EQ(j["class"], net.net_class);
    ASSERT_EQ(j["pins"].size(), net.nodes.size()) << net.name;
    for (std::size_t k = 0; k < net.nodes.size(); ++k) {
      EXPECT_EQ(j["pins"][k]["ref"], net.nodes[k].ref);
      EXPECT_EQ(j["pins"][k]["pin"], net.nodes[k].pin);
      EXPECT_EQ(j["pins"][k]["function"], net.nodes[k].function);
      EXPECT_EQ(j["pins"][k]["type"], net.nodes[k].type);
    }
  }

  // Per instance: which net each wire and each point belongs to.
  std::map<std::string, std::size_t> instance_of;
  for (std::size_t i = 0; i < h->instances.size(); ++i) instance_of[h->instances[i].path] = i;
  // A wire drawn twice over itself is listed twice, in the same net.
  std::vector<std::map<Segment, std::size_t>> wire_net(h->instances.size());
  std::vector<std::map<std::pair<long long, long long>, std::size_t>> point_net(h->instances.size());
  std::vector<std::set<std::pair<long long, long long>>> pin_points(h->instances.size());
  std::set<std::pair<std::string, std::string>> placed;
  std::size_t doubled_wires = 0, shared_points = 0, previous = 0;
  for (std::size_t n = 0; n < json["nets"].size(); ++n) {
    const auto& sheets = json["nets"][n]["sheets"];
    for (std::size_t s = 0; s < sheets.size(); ++s) {
      const auto& sheet = sheets[s];
      ASSERT_TRUE(instance_of.contains(sheet["path"])) << sheet["path"];
      const std::size_t i = instance_of.at(sheet["path"]);
      if (s > 0) {
        EXPECT_LT(previous, i) << "sheets out of instance order in " << (*netlist)[n].name;
      }
      previous = i;
      const auto point = [&](double x, double y) {
        const auto [it, added] = point_net[i].emplace(grid(x, y), n);
        if (!added && it->second != n) {
          ++shared_points;
          ADD_FAILURE() << sheet["path"] << " (" << x << ", " << y << ") lies in "
                        << (*netlist)[it->second].name << " and " << (*netlist)[n].name;
        }
      };
      for (const auto& w : sheet["segments"]) {
        const Segment seg{w[0].get<double>(), w[1].get<double>(), w[2].get<double>(), w[3].get<double>()};
        const auto [it, added] = wire_net[i].emplace(seg, n);
        if (!added && it->second != n) ++doubled_wires;
        point(seg[0], seg[1]);
        point(seg[2], seg[3]);
      }
      for (const auto& p : sheet["junctions"]) point(p[0], p[1]);
      for (const auto& p : sheet["labels"]) point(p[0], p[1]);
      for (const auto& p : sheet["pins"]) {
        point(p["x"], p["y"]);
        pin_points[i].insert(grid(p["x"], p["y"]));
        placed.emplace(p["ref"], p["pin"]);
      }
    }
  }
  EXPECT_EQ(doubled_wires, 0u) << "wires in two nets";
  EXPECT_EQ(shared_points, 0u);

  // (b) every wire of every instance: in one net, or in none when no
  // netlist pin stands on either of its ends.
  std::size_t wires = 0, unmatched = 0;
  for (std::size_t i = 0; i < h->instances.size(); ++i) {
    const auto file = h->files.find(h->instances[i].file);
    if (file == h->files.end()) continue;
    for (const Segment& seg : file_wires(file->second)) {
      ++wires;
      if (wire_net[i].contains(seg)) continue;
      ++unmatched;
      EXPECT_FALSE(pin_points[i].contains(grid(seg[0], seg[1])) ||
                   pin_points[i].contains(grid(seg[2], seg[3])))
          << h->instances[i].path << ": the wire (" << seg[0] << ", " << seg[1] << ") - (" << seg[2] << ", "
          << seg[3] << ") ends on a netlist pin but lies in no net";
    }
  }
  // (d) every netlist pin stands somewhere on the drawing.
  std::size_t missing = 0;
  for (const Net& net : *netlist) {
    for (const NetNode& node : net.nodes) {
      if (placed.contains({node.ref, node.pin})) continue;
      ++missing;
      ADD_FAILURE() << "pin " << node.ref << "." << node.pin << " of " << net.name << " is not placed";
    }
  }
  std::printf("%-80s %zu instances, %zu nets, %zu wires, %zu in no net, %zu pins unplaced, %.1f ms\n",
              name.c_str(), h->instances.size(), netlist->size(), wires, unmatched, missing, ms);
  ++totals.designs;
  totals.nets += netlist->size();
  totals.wires += wires;
}

TEST(DemoNets, EveryDemoDesignMatchesKicadsNetlist) {
  ASSERT_TRUE(fs::is_directory(kDemos)) << kDemos << " is missing: install the KiCad demos";
  testing::TempDir tmp("demo_nets_test");
  const auto roots = design_roots();
  ASSERT_FALSE(roots.empty());
  Totals totals;
  for (const fs::path& root : roots) check_design(root, kDemos, {}, tmp.path, totals);
  std::printf("%zu designs, %zu nets, %zu wires\n", totals.designs, totals.nets, totals.wires);
}

// KiCad 10's own demos against kicad-cli 10's netlist.
TEST(DemoNets, KicadTenDesignsMatchKicadTensNetlist) {
  ASSERT_TRUE(fs::is_directory(quor::testing::kKicad10Demos))
      << quor::testing::kKicad10Demos << " is missing: scripts/setup.sh installs KiCad 10";
  testing::TempDir tmp("demo_nets_test");
  Totals totals;
  for (const fs::path& root : quor::testing::kicad10_design_roots()) {
    check_design(root, quor::testing::kKicad10Demos, quor::testing::kKicad10Root, tmp.path, totals);
  }
  std::printf("%zu designs, %zu nets, %zu wires\n", totals.designs, totals.nets, totals.wires);
}

}  // namespace
}  // namespace quor
