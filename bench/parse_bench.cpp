// Times parse_schematic on one sheet and measures the heap it needs beyond
// the sheet text itself.
//   parse_bench [SHEET] [RUNS]
// SHEET defaults to the largest KiCad demo sheet.
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <new>
#include <sstream>
#include <string>
#include <vector>

#include "sch_parse/sch_parse.h"

namespace {

std::atomic<std::size_t> g_live{0};
std::atomic<std::size_t> g_peak{0};

void* counted_alloc(std::size_t n) {
  void* p = std::malloc(n == 0 ? 1 : n);
  if (p == nullptr) throw std::bad_alloc();
  const std::size_t live = g_live += malloc_usable_size(p);
  std::size_t peak = g_peak.load();
  while (live > peak && !g_peak.compare_exchange_weak(peak, live)) {
  }
  return p;
}

void counted_free(void* p) {
  if (p == nullptr) return;
  g_live -= malloc_usable_size(p);
  std::free(p);
}

}  // namespace

void* operator new(std::size_t n) { return counted_alloc(n); }
void* operator new[](std::size_t n) { return counted_alloc(n); }
void operator delete(void* p) noexcept { counted_free(p); }
void operator delete[](void* p) noexcept { counted_free(p); }
void operator delete(void* p, std::size_t) noexcept { counted_free(p); }
void operator delete[](void* p, std::size_t) noexcept { counted_free(p); }

int main(int argc, char** argv) {
  const std::string path = argc > 1 ? argv[1] : "/usr/share/kicad/demos/vme-wren/fpga-power.kicad_sch";
  const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 30;
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "cannot read %s\n", path.c_str());
    return 1;
  }
  std::ostringstream buffer;
  buffer << in.rdbuf();
  const std::string text = std::move(buffer).str();

  std::vector<double> ms;
  std::size_t first_extra = 0, extra = 0, components = 0;
  for (int i = 0; i < runs; ++i) {
    const std::size_t base = g_live.load();
    g_peak = base;
    const auto t0 = std::chrono::steady_clock::now();
    const quor::ParsedSheet sheet = quor::parse_schematic(text);
    const auto t1 = std::chrono::steady_clock::now();
    const std::size_t used = g_peak.load() - base;
    if (i == 0) first_extra = used;
    extra = std::max(extra, used);
    components = sheet.components.size();
    ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
  }
  std::vector<double> sorted = ms;
  std::sort(sorted.begin(), sorted.end());
  std::printf("sheet: %s (%zu bytes, %zu components)\n", path.c_str(), text.size(), components);
  std::printf("runs: %d  first: %.3f ms  best: %.3f ms  median: %.3f ms\n", runs, ms.front(), sorted.front(),
              sorted[sorted.size() / 2]);
  std::printf(
      "peak extra heap: first run %zu bytes (%.2fx sheet), later runs up to %zu bytes (%.2fx sheet)\n",
      first_extra, static_cast<double>(first_extra) / static_cast<double>(text.size()), extra,
      static_cast<double>(extra) / static_cast<double>(text.size()));
  return 0;
}
