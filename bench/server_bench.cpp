// Live server figures over loopback: /enrich answered from the cache by
// concurrent keep-alive clients while slow lookups run (requests per second,
// latency percentiles), and /state of the largest KiCad demo sheet, loaded
// through the real quor-sheet-export. Prints figures; asserts nothing.
//
// Usage: server_bench [seconds per enrich run, default 3]
#include <httplib.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "server/server.h"
#include "tests/support/loopback.h"

namespace {

using namespace quor::testing;
using Clock = std::chrono::steady_clock;

constexpr int kCachedKeys = 16;
constexpr std::string_view kPending = R"({"pending":true})";

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

void print_percentiles(const char* label, std::vector<double> v) {
  if (v.empty()) {
    std::printf("%s: no answers\n", label);
    return;
  }
  std::sort(v.begin(), v.end());
  const auto at = [&](double q) { return v[std::min(v.size() - 1, static_cast<std::size_t>(q * v.size()))]; };
  std::printf("%s: p50 %.3f ms, p90 %.3f ms, p99 %.3f ms, max %.3f ms (%zu requests)\n", label, at(0.5),
              at(0.9), at(0.99), v.back(), v.size());
}

fs::path largest_demo_sheet() {
  fs::path best;
  std::uintmax_t size = 0;
  for (const auto& e : fs::recursive_directory_iterator("/usr/share/kicad/demos")) {
    if (e.is_regular_file() && e.path().extension() == ".kicad_sch" && e.file_size() > size) {
      size = e.file_size();
      best = e.path();
    }
  }
  return best;
}

void bench_enrich(std::uint16_t port, int threads, double seconds) {
  std::atomic<bool> stop{false};
  std::atomic<long> failures{0};
  std::vector<std::vector<double>> latencies(threads);
  std::vector<std::thread> pool;
  const auto start = Clock::now();
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      httplib::Client client("127.0.0.1", port);
      client.set_keep_alive(true);
      for (long i = 0; !stop; ++i) {
        const std::string target = "/enrich?mpn=bench-cached-" + std::to_string((i + t) % kCachedKeys);
        const auto t0 = Clock::now();
        const auto res = client.Get(target);
        const auto t1 = Clock::now();
        if (!res || res->status != 200 || res->body == kPending) {
          ++failures;
          continue;
        }
        latencies[t].push_back(ms(t1 - t0));
      }
    });
  }
  // Slow lookups keep starting while the clients run.
  std::thread starter([&] {
    httplib::Client client("127.0.0.1", port);
    for (int i = 0; !stop; ++i) {
      client.Get("/enrich?mpn=bench-slow-" + std::to_string(threads) + "-" + std::to_string(i));
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
  });
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop = true;
  for (auto& p : pool) p.join();
  starter.join();
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  std::vector<double> all;
  for (const auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
  std::printf("/enrich from the cache, %d keep-alive clients: %.0f requests/s, %ld failures\n", threads,
              static_cast<double>(all.size()) / elapsed, failures.load());
  print_percentiles("  latency", std::move(all));
}

void bench_state(std::uint16_t port, const char* encoding, int runs) {
  httplib::Client client("127.0.0.1", port);
  client.set_keep_alive(true);
  client.set_decompress(false);
  client.set_read_timeout(std::chrono::seconds(120));
  httplib::Headers headers;
  if (*encoding) headers.emplace("Accept-Encoding", encoding);
  std::vector<double> lat;
  std::size_t bytes = 0;
  for (int i = 0; i < runs; ++i) {
    const auto t0 = Clock::now();
    const auto res = client.Get("/state", headers);
    const auto t1 = Clock::now();
    if (!res || res->status != 200) continue;
    bytes = res->body.size();
    lat.push_back(ms(t1 - t0));
  }
  std::printf("/state, Accept-Encoding \"%s\": %zu bytes on the wire\n", encoding, bytes);
  print_percentiles("  latency", std::move(lat));
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 3.0;
  const fs::path tools = fs::path(QUOR_SOURCE_DIR) / "tools/stand-ins";
  const char* path = std::getenv("PATH");
  // The system's python3 first: a version-manager shim would cost more CPU
  // than the server under test.
  ::setenv("PATH", (tools.string() + ":/usr/bin:" + (path ? path : "/bin")).c_str(), 1);
  ::setenv("QUOR_STANDIN_DELAY_MS", "2000", 1);

  ExportService service;
  if (!service.ready()) {
    std::fprintf(stderr, "quor-sheet-export did not start\n");
    return 1;
  }

  std::promise<std::uint16_t> bound;
  auto bound_port = bound.get_future();
  quor::ServerOptions options;
  options.port = 0;
  options.exporting.base = service.base();
  options.container_host = "127.0.0.1";
  options.on_listening = [&](std::uint16_t p) { bound.set_value(p); };
  quor::LiveServer live(std::move(options));
  std::thread server([&] {
    const auto r = live.run();
    if (!r) {
      std::fprintf(stderr, "%s\n", r.error().message.c_str());
      std::exit(1);
    }
  });
  const std::uint16_t port = bound_port.get();

  // Fill the cache (each lookup takes the stand-ins' delay).
  {
    httplib::Client client("127.0.0.1", port);
    for (int round = 0; round < 200; ++round) {
      int done = 0;
      for (int k = 0; k < kCachedKeys; ++k) {
        const auto res = client.Get("/enrich?mpn=bench-cached-" + std::to_string(k));
        if (res && res->status == 200 && res->body != kPending) ++done;
      }
      if (done == kCachedKeys) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  for (int threads : {4, 16}) bench_enrich(port, threads, seconds);

  const fs::path sheet = largest_demo_sheet();
  {
    httplib::Client client("127.0.0.1", port);
    client.set_read_timeout(std::chrono::seconds(120));
    const auto t0 = Clock::now();
    const auto res = client.Post(
        "/load",
        nlohmann::json{{"kicadSch", read_file(sheet.string())}, {"name", sheet.stem().string()}}.dump(),
        "application/json");
    std::printf("/load of %s (%ju bytes): status %d in %.0f ms\n", sheet.string().c_str(),
                static_cast<std::uintmax_t>(fs::file_size(sheet)), res ? res->status : 0,
                ms(Clock::now() - t0));
  }
  {
    std::vector<double> build;
    std::size_t size = 0;
    for (int i = 0; i < 50; ++i) {
      const auto t0 = Clock::now();
      size = live.state_json().size();
      build.push_back(ms(Clock::now() - t0));
    }
    std::printf("/state text built in the process (%zu bytes):\n", size);
    print_percentiles("  build", std::move(build));
  }
  bench_state(port, "", 50);
  bench_state(port, "gzip", 20);
  bench_state(port, "gzip, deflate, br", 3);

  httplib::Client("127.0.0.1", port).Post("/shutdown", "", "application/json");
  server.join();
  return 0;
}
