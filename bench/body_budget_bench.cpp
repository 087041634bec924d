// Peak memory of quor-sheet-export under hostile project bodies: CLIENTS
// concurrent clients each post a 64 KB gzip body that inflates to a ~64 MiB
// project (each different, so none shares another's export). The service
// runs as a child process with a stand-in kicad-cli that answers 422 after a
// second; its peak resident memory (VmHWM) is read before it is stopped.
// Prints figures; asserts nothing.
//
//   body_budget_bench [CLIENTS [SERVICE [EXTRA SERVICE ARGUMENTS...]]]
//     CLIENTS  default 16
//     SERVICE  default: the quor-sheet-export of this build
#include <httplib.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/loopback.h"
#include "tests/support/project_bomb.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

long status_kib(pid_t pid, const char* field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(field)) return std::stol(line.substr(std::string(field).size()));
  }
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  const int clients = argc > 1 ? std::max(1, std::atoi(argv[1])) : 16;
  const std::string exe =
      argc > 2 ? argv[2] : (quor::testing::build_dir() / "src/export_service/quor-sheet-export").string();
  std::vector<std::string> extra(argv + std::min(argc, 3), argv + argc);

  quor::testing::TempDir scratch;
  const std::string standin = scratch / "kicad-cli";
  quor::testing::write_file(standin,
                            "#!/bin/sh\nif [ \"$1\" = version ]; then echo 9.0.0; exit 0; fi\n"
                            "sleep 1; echo 'stand-in: cannot load' >&2; exit 3\n");
  fs::permissions(standin, fs::perms::owner_all);

  const std::uint16_t port = quor::testing::free_port();
  std::vector<std::string> args{exe,           "--port", std::to_string(port), "--no-disk-cache",
                                "--kicad-cli", standin};
  args.insert(args.end(), extra.begin(), extra.end());
  std::vector<char*> cargv;
  for (auto& a : args) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  const std::string log = scratch / "service.log";
  posix_spawn_file_actions_addopen(&fa, 2, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = -1;
  if (posix_spawn(&pid, exe.c_str(), &fa, nullptr, cargv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  bool ready = false;
  for (int i = 0; i < 200 && pid > 0 && !ready; ++i) {
    httplib::Client probe("127.0.0.1", port);
    if (auto r = probe.Get("/health"); r && r->status == 200) ready = true;
    if (!ready) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (!ready) {
    std::fprintf(stderr, "%s did not start:\n%s", exe.c_str(), quor::testing::read_file(log).c_str());
    return 1;
  }

  const std::size_t text_bytes = (64u << 20) - 4096;
  std::vector<std::string> bodies;
  for (int i = 0; i < clients; ++i)
    bodies.push_back(quor::testing::gzip_of_project(text_bytes, static_cast<char>('a' + i % 26)));
  std::printf("%s: %d clients at once, each %zu bytes of gzip inflating to %zu bytes of JSON\n", exe.c_str(),
              clients, bodies[0].size(), text_bytes);
  std::printf("  service before: VmHWM %ld KiB\n", status_kib(pid, "VmHWM:"));

  std::mutex mu;
  std::map<int, int> statuses;  // -1: no answer
  const auto t0 = Clock::now();
  std::vector<std::thread> threads;
  for (int i = 0; i < clients; ++i) {
    threads.emplace_back([&, i] {
      httplib::Client c("127.0.0.1", port);
      c.set_read_timeout(std::chrono::seconds(300));
      c.set_write_timeout(std::chrono::seconds(300));
      auto r = c.Post("/kicad/sch/export/project/svg", {{"Content-Encoding", "gzip"}},
                      bodies[static_cast<std::size_t>(i)], "application/json");
      std::lock_guard lock(mu);
      ++statuses[r ? r->status : -1];
    });
  }
  for (auto& t : threads) t.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  const long peak = status_kib(pid, "VmHWM:");
  int status = 0;
  const bool alive = ::waitpid(pid, &status, WNOHANG) == 0;
  std::printf("  answers in %.1f s:", seconds);
  for (const auto& [status, n] : statuses) std::printf("  %d x %d", n, status);
  std::printf("\n  service peak memory (VmHWM): %ld KiB (%.0f MiB)\n", peak, peak / 1024.0);
  if (alive) {
    ::kill(pid, SIGTERM);
    ::waitpid(pid, &status, 0);
    std::printf("  service still running afterwards; stopped with exit status %d\n",
                WIFEXITED(status) ? WEXITSTATUS(status) : -1);
  } else {
    std::printf("  service ended during the run: %s %d\n", WIFSIGNALED(status) ? "signal" : "exit status",
                WIFSIGNALED(status) ? WTERMSIG(status) : WEXITSTATUS(status));
  }
  return 0;
}
