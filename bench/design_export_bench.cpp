// A whole design next to KiCad's own export of it, side by side in one run
// (vme-wren by default, 73 sheet instances, exported from a copy): each round
// runs, one after the other,
//   - kicad-cli exporting every sheet of the design as SVG (the irreducible
//     cost of a view);
//   - `embed --hierarchy` against a freshly started export service (its
//     cache cold: kicad-cli runs for the drawings and the netlist);
//   - `embed --hierarchy` again against the same service (answered from its
//     cache);
// and, given an earlier build folder, the same two embeds with that build's
// program and service. Wall time of the whole process as the user runs it;
// the service is started and ready before the clock starts. Prints medians
// with their spread and the ratios to kicad-cli; asserts nothing.
//
//   design_export_bench [ROUNDS] [BEFORE_BUILD_DIR|-] [ROOT.kicad_sch]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/service_process.h"
#include "util/process.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double timed(const std::vector<std::string>& argv, const quor::RunOptions& options) {
  const auto t0 = Clock::now();
  const auto r = quor::run_process(argv, options);
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  if (!r || r->exit_code != 0) {
    std::fprintf(stderr, "%s failed: %s\n", argv[0].c_str(), r ? r->err.c_str() : r.error().message.c_str());
    return -1;
  }
  return ms;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n == 0 ? 0 : n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

void print(const std::string& label, const std::vector<double>& v, const char* unit) {
  if (v.empty()) return;
  std::printf("  %-52s median %8.2f %s  (min %.2f, max %.2f, n=%zu)\n", label.c_str(), median(v), unit,
              *std::min_element(v.begin(), v.end()), *std::max_element(v.begin(), v.end()), v.size());
}

struct Build {
  std::string name;
  fs::path dir;
  std::vector<double> cold, warm, cold_ratio, warm_ratio;
};

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  const std::string before = argc > 2 ? argv[2] : "-";
  const fs::path root = argc > 3 ? fs::path(argv[3]) : fs::path("/usr/share/kicad/demos/vme-wren/vme-wren.kicad_sch");
  if (!fs::exists(root)) {
    std::fprintf(stderr, "%s not found\n", root.c_str());
    return 1;
  }
  const fs::path scratch = fs::temp_directory_path() / ("quor-design-export-bench-" + std::to_string(::getpid()));
  fs::create_directories(scratch / "home");
  fs::copy(root.parent_path(), scratch / "design", fs::copy_options::recursive);
  const fs::path copy = scratch / "design" / root.filename();

  std::vector<Build> builds{{"this build", quor::testing::build_dir(), {}, {}, {}, {}}};
  if (before != "-") builds.push_back({"before (" + before + ")", before, {}, {}, {}, {}});

  quor::RunOptions kicad_env;
  kicad_env.env = {{"HOME", (scratch / "home").string()}, {"TMPDIR", (scratch / "home").string()}};
  kicad_env.cwd = scratch.string();
  std::vector<double> kicad;
  for (int round = 0; round < rounds; ++round) {
    fs::remove_all(scratch / "kicad");
    const double k = timed({"kicad-cli", "sch", "export", "svg", "--output", (scratch / "kicad").string(), copy.string()},
                           kicad_env);
    if (k < 0) return 1;
    kicad.push_back(k);
    for (Build& b : builds) {
      quor::testing::ServiceProcess service({}, {}, b.dir / "src/export_service/quor-sheet-export");
      if (!service.ready()) {
        std::fprintf(stderr, "%s: quor-sheet-export did not start: %s\n", b.name.c_str(), service.log().c_str());
        return 1;
      }
      quor::RunOptions env;
      env.env = {{"KICAD_SERVICE_API", service.base()}};
      const std::vector<std::string> embed{(b.dir / "src/main/quor-schematic-viewer").string(),
                                           "embed", "--hierarchy", "--file", copy.string(), "--out",
                                           (scratch / "page.html").string()};
      const double cold = timed(embed, env);
      const double warm = timed(embed, env);
      if (cold < 0 || warm < 0) return 1;
      b.cold.push_back(cold);
      b.warm.push_back(warm);
      b.cold_ratio.push_back(cold / k);
      b.warm_ratio.push_back(warm / k);
    }
  }
  std::printf("design %s (a copy), %d rounds\n", root.c_str(), rounds);
  print("kicad-cli sch export svg, every sheet", kicad, "ms");
  for (const Build& b : builds) {
    std::printf(" %s:\n", b.name.c_str());
    print("embed --hierarchy, service cache cold", b.cold, "ms");
    print("embed --hierarchy, service cache warm", b.warm, "ms");
    print("cold / kicad-cli (goal at most 1.15)", b.cold_ratio, "x");
    print("warm / kicad-cli (goal at most 0.15)", b.warm_ratio, "x");
  }
  fs::remove_all(scratch);
  return 0;
}
