// What a render costs next to KiCad's own export, on the largest demo sheet
// (tinytapeout-demo): the real quor-sheet-export with its cache, the real
// kicad-cli, the program and curl run as child processes, side by side in
// one run. Prints figures; asserts nothing.
//
//   export_bench [PAIRS] [BEFORE_PROGRAM]   (default 5 pairs)
//
// 1. Through the service: the first export of the sheet (kicad-cli runs)
//    against repeats of it (answered from the cache).
// 2. PAIRS rounds of three processes, one after the other: `render` of the
//    unchanged sheet (its export answered from the cache), the same exchange
//    alone by curl, and kicad-cli exporting the sheet directly. Wall time of
//    the whole process, and its CPU time (user + system). With
//    BEFORE_PROGRAM (the program of an earlier build), its render of the
//    sheet joins each round, so the two compare side by side.
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/loopback.h"
#include "util/process.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using quor::testing::build_dir;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double children_cpu_ms() {
  rusage u{};
  ::getrusage(RUSAGE_CHILDREN, &u);
  return u.ru_utime.tv_sec * 1e3 + u.ru_utime.tv_usec / 1e3 + u.ru_stime.tv_sec * 1e3 + u.ru_stime.tv_usec / 1e3;
}

struct Cost {
  double wall = 0;
  double cpu = 0;
  bool ok = false;
};

Cost run(const std::vector<std::string>& argv, const quor::RunOptions& options = {}) {
  const double cpu0 = children_cpu_ms();
  const auto t0 = Clock::now();
  const auto r = quor::run_process(argv, options);
  Cost c{ms(Clock::now() - t0), children_cpu_ms() - cpu0, r && r->exit_code == 0};
  if (!c.ok) std::fprintf(stderr, "%s failed: %s\n", argv[0].c_str(), r ? r->err.c_str() : r.error().message.c_str());
  return c;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n == 0 ? 0 : n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

void print(const char* label, const std::vector<double>& v, const char* unit) {
  if (v.empty()) return;
  std::printf("  %-44s median %8.1f %s  (min %.1f, max %.1f, n=%zu)\n", label, median(v), unit,
              *std::min_element(v.begin(), v.end()), *std::max_element(v.begin(), v.end()), v.size());
}

fs::path find_sheet(const std::string& name) {
  for (const auto& e : fs::recursive_directory_iterator("/usr/share/kicad/demos")) {
    if (e.path().filename() == name) return e.path();
  }
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  const int pairs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  const std::string before = argc > 2 ? argv[2] : "";
  const fs::path sheet = find_sheet("tinytapeout-demo.kicad_sch");
  if (sheet.empty()) {
    std::fprintf(stderr, "tinytapeout-demo.kicad_sch not found under /usr/share/kicad/demos\n");
    return 1;
  }
  quor::testing::ExportService service;
  if (!service.ready()) {
    std::fprintf(stderr, "quor-sheet-export did not start\n");
    return 1;
  }
  const std::string url = service.base() + "/kicad/sch/export/svg";
  const std::string name = sheet.filename().string();
  const std::string text = quor::testing::read_file(sheet.string());
  std::printf("sheet %s (%zu bytes)\n", sheet.c_str(), text.size());

  // 1. First export against repeats, as a client of the service sees them.
  {
    httplib::Client client("127.0.0.1", static_cast<int>(std::stoi(service.base().substr(service.base().rfind(':') + 1))));
    client.set_read_timeout(std::chrono::seconds(300));
    client.set_decompress(false);
    const httplib::Headers headers{{"Accept-Encoding", "gzip"}, {"X-Sheet-Name", name}};
    auto t0 = Clock::now();
    auto res = client.Post("/kicad/sch/export/svg", headers, text, "application/octet-stream");
    const double first = ms(Clock::now() - t0);
    if (!res || res->status != 200) {
      std::fprintf(stderr, "export failed: %s\n", res ? res->body.c_str() : "no answer");
      return 1;
    }
    std::vector<double> repeats;
    for (int i = 0; i < 20; ++i) {
      t0 = Clock::now();
      res = client.Post("/kicad/sch/export/svg", headers, text, "application/octet-stream");
      if (res && res->status == 200) repeats.push_back(ms(Clock::now() - t0));
    }
    std::printf("export through quor-sheet-export (%zu bytes of gzip on the wire):\n", res ? res->body.size() : 0);
    std::printf("  %-44s %8.1f ms\n", "first (kicad-cli runs)", first);
    print("repeat (from the cache)", repeats, "ms");
    std::printf("  %-44s %8.1f x\n", "first / median repeat", first / median(repeats));
  }

  // 2. Paired process runs.
  const fs::path scratch = fs::temp_directory_path() / ("quor-export-bench-" + std::to_string(::getpid()));
  fs::create_directories(scratch / "home");
  fs::copy_file(sheet, scratch / name, fs::copy_options::overwrite_existing);
  const std::string program = (build_dir() / "src/main/quor-schematic-viewer").string();
  quor::RunOptions render_env;
  render_env.env = {{"KICAD_SERVICE_API", service.base()}};
  quor::RunOptions kicad_env;
  kicad_env.env = {{"HOME", (scratch / "home").string()}, {"TMPDIR", (scratch / "home").string()}};
  kicad_env.cwd = scratch.string();

  std::vector<double> render_wall, render_cpu, curl_wall, curl_cpu, kicad_wall, kicad_cpu;
  std::vector<double> extra_wall_share, extra_cpu_share, render_share;
  std::vector<double> before_wall, before_cpu, before_extra_share, before_share;
  for (int i = 0; i < pairs; ++i) {
    const Cost r = run({program, "render", "--file", sheet.string(), "--out", (scratch / "out.svg").string()},
                       render_env);
    // The exchange as render makes it with a service on this machine: the
    // drawing as it is, uncompressed.
    const Cost c = run({"curl", "-s", "-o", "/dev/null", "-H", "Accept-Encoding: identity", "-H", "Content-Type: application/octet-stream",
                        "-H", "Expect:", "-H", "X-Sheet-Name: " + name, "--data-binary", "@" + (scratch / name).string(),
                        url});
    const Cost k = run({"kicad-cli", "sch", "export", "svg", "--pages", "1", "--output", (scratch / "kicad").string(),
                        (scratch / name).string()},
                       kicad_env);
    Cost b{0, 0, true};
    if (!before.empty()) {
      b = run({before, "render", "--file", sheet.string(), "--out", (scratch / "before.svg").string()}, render_env);
    }
    if (!r.ok || !c.ok || !k.ok || !b.ok) continue;
    if (!before.empty()) {
      before_wall.push_back(b.wall);
      before_cpu.push_back(b.cpu);
      before_extra_share.push_back(100 * (b.wall - c.wall) / k.wall);
      before_share.push_back(100 * b.wall / k.wall);
    }
    render_wall.push_back(r.wall);
    render_cpu.push_back(r.cpu);
    curl_wall.push_back(c.wall);
    curl_cpu.push_back(c.cpu);
    kicad_wall.push_back(k.wall);
    kicad_cpu.push_back(k.cpu);
    extra_wall_share.push_back(100 * (r.wall - c.wall) / k.wall);
    extra_cpu_share.push_back(100 * (r.cpu - c.cpu) / k.cpu);
    render_share.push_back(100 * r.wall / k.wall);
  }
  fs::remove_all(scratch);
  std::printf("processes, %d paired rounds (render of the unchanged sheet; its export from the cache):\n", pairs);
  print("render, wall", render_wall, "ms");
  print("render, CPU", render_cpu, "ms");
  print("curl, the same exchange alone, wall", curl_wall, "ms");
  print("curl, the same exchange alone, CPU", curl_cpu, "ms");
  print("kicad-cli sch export svg, wall", kicad_wall, "ms");
  print("kicad-cli sch export svg, CPU", kicad_cpu, "ms");
  print("(render - curl) / kicad-cli, wall", extra_wall_share, "%");
  print("(render - curl) / kicad-cli, CPU", extra_cpu_share, "%");
  print("render / kicad-cli, wall", render_share, "%");
  if (!before.empty()) {
    std::printf("the same rounds, render of %s:\n", before.c_str());
    print("render, wall", before_wall, "ms");
    print("render, CPU", before_cpu, "ms");
    print("(render - curl) / kicad-cli, wall", before_extra_share, "%");
    print("render / kicad-cli, wall", before_share, "%");
  }
  return 0;
}
