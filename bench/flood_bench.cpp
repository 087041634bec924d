// Live server under a flood of part lookups: threads, open descriptors,
// child processes and resident memory of the process before and after N
// distinct /enrich keys (default 5,000) asked over loopback, with fast fake
// catalogue and wiki tools (shell scripts answering at once). Prints
// figures; asserts nothing.
//
// Usage: flood_bench [keys, default 5000]
#include <httplib.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <string>
#include <thread>

#include "server/server.h"
#include "tests/support/loopback.h"

namespace {

using namespace quor::testing;
using Clock = std::chrono::steady_clock;


void print(const char* label, const ProcessUsage& f) {
  std::printf("%-22s threads %3zu, descriptors %3zu, child processes %2zu, resident %6.1f MiB\n", label,
              f.threads, f.fds, f.children, static_cast<double>(f.rss_kib) / 1024.0);
}

}  // namespace

int main(int argc, char** argv) {
  const int keys = argc > 1 ? std::atoi(argv[1]) : 5000;
  TempDir tools;
  write_file(tools / "quor-wiki", "#!/bin/sh\necho '{\"data\":{\"results\":[{\"title\":\"x\",\"slug\":\"s\"}]}}'\n");
  write_file(tools / "quor-jlcpcb", "#!/bin/sh\necho '{\"components\":[]}'\n");
  fs::permissions(tools.path / "quor-wiki", fs::perms::owner_all);
  fs::permissions(tools.path / "quor-jlcpcb", fs::perms::owner_all);
  const char* path = std::getenv("PATH");
  ::setenv("PATH", (tools.path.string() + ":/usr/bin:" + (path ? path : "/bin")).c_str(), 1);

  std::promise<std::uint16_t> bound;
  quor::ServerOptions options;
  options.port = 0;
  options.bind = "127.0.0.1";
  options.container_host = "127.0.0.1";
  options.on_listening = [&](std::uint16_t p) { bound.set_value(p); };
  quor::LiveServer live(std::move(options));
  std::thread server([&] {
    if (const auto r = live.run(); !r) {
      std::fprintf(stderr, "%s\n", r.error().message.c_str());
      std::exit(1);
    }
  });
  const std::uint16_t port = bound.get_future().get();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  print("before", process_usage());

  httplib::Client client("127.0.0.1", port);
  client.set_keep_alive(true);
  ProcessUsage most;
  long pending = 0;
  const auto t0 = Clock::now();
  for (int i = 0; i < keys; ++i) {
    const auto res = client.Get("/enrich?mpn=flood-" + std::to_string(i) + "&lcsc=C" + std::to_string(i + 1));
    if (res && res->body == quor::kPendingAnswer) ++pending;
    if (i % 100 == 0) {
      const ProcessUsage f = process_usage();
      most = {std::max(most.threads, f.threads), std::max(most.fds, f.fds), std::max(most.children, f.children),
              std::max(most.rss_kib, f.rss_kib)};
    }
  }
  const double asking = std::chrono::duration<double>(Clock::now() - t0).count();
  print("most during the flood", most);
  // Bounded wait for the queued lookups to finish.
  for (int i = 0; i < 1200 && live.enrichment().pending() > 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  print("after", process_usage());
  std::printf("%d keys asked in %.2f s (%ld answered pending), %zu results cached, %zu still pending\n", keys,
              asking, pending, live.enrichment().entries(), live.enrichment().pending());

  httplib::Client("127.0.0.1", port).Post("/shutdown", "", "application/json");
  server.join();
  return 0;
}
