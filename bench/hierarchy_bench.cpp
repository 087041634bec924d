// Times reading a design's sheet tree from disk and reading the components of
// every sheet instance with its own references, beside reading each file's
// components once.
//   hierarchy_bench [ROOT] [RUNS]
// ROOT defaults to the largest KiCad demo design (vme-wren).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "sch_parse/hierarchy.h"
#include "sch_parse/sch_parse.h"

namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

void print(const char* what, std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  std::printf("%-40s median %8.2f ms  min %8.2f  max %8.2f  (%zu runs)\n", what, ms[ms.size() / 2], ms.front(),
              ms.back(), ms.size());
}

}  // namespace

int main(int argc, char** argv) {
  const std::string root = argc > 1 ? argv[1] : "/usr/share/kicad/demos/vme-wren/vme-wren.kicad_sch";
  const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;

  std::vector<double> tree_ms, instances_ms, files_ms;
  std::size_t instances = 0, files = 0, bytes = 0, components = 0;
  for (int run = 0; run < runs; ++run) {
    auto t0 = Clock::now();
    const auto h = quor::read_hierarchy_file(root);
    tree_ms.push_back(ms_since(t0));
    if (!h) {
      std::fprintf(stderr, "%s\n", h.error().message.c_str());
      return 1;
    }
    instances = h->instances.size();
    files = h->files.size();
    bytes = 0;
    for (const auto& [name, text] : h->files) bytes += text.size();

    // The two ways side by side in one run.
    t0 = Clock::now();
    components = 0;
    for (const auto& inst : h->instances) {
      components += quor::parse_schematic(h->files.at(inst.file), inst.path).components.size();
    }
    instances_ms.push_back(ms_since(t0));
    t0 = Clock::now();
    for (const auto& [name, text] : h->files) (void)quor::parse_schematic(text);
    files_ms.push_back(ms_since(t0));
  }
  std::printf("design: %s (%zu sheet instances, %zu files, %zu bytes, %zu components over all instances)\n",
              root.c_str(), instances, files, bytes, components);
  print("read sheet tree (files from disk)", tree_ms);
  print("components of every instance", instances_ms);
  print("components of every file once", files_ms);
  return 0;
}
