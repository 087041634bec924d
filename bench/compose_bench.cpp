// Composition speed and memory against KiCad's own export of the same sheet.
//
//   compose_bench [SHEET.kicad_sch] [RUNS]
//
// Runs kicad-cli once to export the sheet's SVG (timing that export), then
// times the composition of that SVG: parse_schematic, extract_drawing,
// tag_drawing and compose_document, as render_sheet runs them minus the
// network exchange. Prints the best and median times, their ratio to the
// export, and the peak heap the composition holds on top of the SVG answer.
// The first run is shown on its own: it pays for mapping fresh memory, as a
// one-shot render does; later runs reuse the memory freed by earlier ones.
#include <malloc.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <new>
#include <sstream>
#include <string>
#include <vector>

#include "kicad_sch/compose.h"
#include "sch_parse/sch_parse.h"
#include "util/process.h"

// Heap accounting: bytes currently allocated through operator new and the
// high-water mark since the last reset.
namespace {
std::atomic<std::size_t> g_live{0};
std::atomic<std::size_t> g_peak{0};

void note_alloc(void* p) {
  const std::size_t now = g_live += malloc_usable_size(p);
  std::size_t peak = g_peak.load();
  while (now > peak && !g_peak.compare_exchange_weak(peak, now)) {
  }
}
}  // namespace

void* operator new(std::size_t n) {
  void* p = std::malloc(n == 0 ? 1 : n);
  if (p == nullptr) throw std::bad_alloc();
  note_alloc(p);
  return p;
}
void operator delete(void* p) noexcept {
  if (p == nullptr) return;
  g_live -= malloc_usable_size(p);
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }

namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

long max_rss_kib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const std::filesystem::path sheet_path =
      argc > 1 ? argv[1] : "/usr/share/kicad/demos/tiny_tapeout/tinytapeout-demo.kicad_sch";
  const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 15;

  char dir_template[] = "/tmp/quor_compose_bench_XXXXXX";
  if (mkdtemp(dir_template) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  const std::filesystem::path dir = dir_template;

  quor::RunOptions options;
  options.timeout = std::chrono::minutes(5);
  const auto export_start = Clock::now();
  const auto run = quor::run_process(
      {"kicad-cli", "sch", "export", "svg", "--pages", "1", "-o", dir.string(), sheet_path.string()},
      options);
  const double export_ms = ms_since(export_start);
  if (!run || run->exit_code != 0) {
    std::fprintf(stderr, "kicad-cli failed: %s\n", run ? run->err.c_str() : run.error().message.c_str());
    std::filesystem::remove_all(dir);
    return 1;
  }
  const std::string answer = read_file(dir / (sheet_path.stem().string() + ".svg"));
  std::filesystem::remove_all(dir);
  const std::string sheet = read_file(sheet_path);
  if (answer.empty() || sheet.empty()) {
    std::fprintf(stderr, "nothing to compose\n");
    return 1;
  }

  std::vector<double> total, parse, tag, document;
  std::size_t peak_extra = 0;
  std::size_t out_size = 0, components = 0, tagged_elements = 0;
  const long rss_before = max_rss_kib();
  for (int i = 0; i < runs; ++i) {
    const std::size_t base = g_live.load();
    g_peak = base;
    const auto t0 = Clock::now();
    const quor::ParsedSheet parsed = quor::parse_schematic(sheet);
    const auto t1 = Clock::now();
    std::string tagged = quor::tag_drawing(quor::extract_drawing(answer), parsed.components);
    const auto t2 = Clock::now();
    const std::string svg = quor::compose_document(parsed.view_box, tagged, parsed.components);
    const auto t3 = Clock::now();
    const auto ms = [](auto a, auto b) { return std::chrono::duration<double, std::milli>(b - a).count(); };
    parse.push_back(ms(t0, t1));
    tag.push_back(ms(t1, t2));
    document.push_back(ms(t2, t3));
    total.push_back(ms(t0, t3));
    peak_extra = std::max(peak_extra, g_peak.load() - base);
    out_size = svg.size();
    components = parsed.components.size();
    tagged_elements = 0;
    for (std::size_t p = svg.find(" data-cref=\""); p != std::string::npos;
         p = svg.find(" data-cref=\"", p + 1)) {
      ++tagged_elements;
    }
  }
  const long rss_after = max_rss_kib();

  const double best = *std::min_element(total.begin(), total.end());
  const double mid = median(total);
  const double mib = 1024.0 * 1024.0;
  std::printf("sheet            %s\n", sheet_path.c_str());
  std::printf("svg answer       %.2f MiB, %zu components, %zu tagged elements, composed %.2f MiB\n",
              answer.size() / mib, components, tagged_elements, out_size / mib);
  std::printf("kicad-cli export %.1f ms (one run, process start to exit)\n", export_ms);
  std::printf("composition      best %.1f ms, median %.1f ms over %d runs; first run %.1f ms\n", best, mid,
              runs, total.front());
  std::printf("  first run      parse %.1f ms, extract+tag %.1f ms, document %.1f ms\n", parse.front(),
              tag.front(), document.front());
  std::printf("  parse          best %.1f ms, median %.1f ms\n",
              *std::min_element(parse.begin(), parse.end()), median(parse));
  std::printf("  extract+tag    best %.1f ms, median %.1f ms\n", *std::min_element(tag.begin(), tag.end()),
              median(tag));
  std::printf("  document       best %.1f ms, median %.1f ms\n",
              *std::min_element(document.begin(), document.end()), median(document));
  std::printf("ratio            best %.2f%%, median %.2f%%, first run %.2f%% of the export\n",
              100.0 * best / export_ms, 100.0 * mid / export_ms, 100.0 * total.front() / export_ms);
  std::printf("heap peak        %.2f MiB on top of the answer = %.2fx the SVG (%.2fx with the answer)\n",
              peak_extra / mib, static_cast<double>(peak_extra) / answer.size(),
              static_cast<double>(peak_extra + answer.size()) / answer.size());
  std::printf("max RSS          %.1f MiB before composing, %.1f MiB after\n", rss_before / 1024.0,
              rss_after / 1024.0);
  return 0;
}
