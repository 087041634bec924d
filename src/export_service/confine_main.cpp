// quor-confine: runs a program confined by Landlock (see confine.h).
//
//   quor-confine [--read PATH]... [--write PATH]... -- PROGRAM [ARG]...
//   quor-confine --probe     apply an empty rule set, print the ABI, exit 0
//
// PROGRAM must be a path; it is executed with the environment as given. Exit
// status 126 with a line on standard error when the rules cannot be applied
// or the program cannot be executed: it never runs unconfined.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "export_service/confine.h"

namespace {

constexpr int kExitCannotRun = 126;

}  // namespace

// Built with the sanitizers, the launcher would look for leaks when it ends
// without executing a program (--probe, or an error). Its own rules deny
// /proc, which that check reads, so the check could only fail: it is off.
extern "C" int __lsan_is_turned_off() { return 1; }

namespace {

int usage() {
  std::fprintf(stderr,
               "usage: quor-confine [--read PATH]... [--write PATH]... -- PROGRAM [ARG]...\n"
               "       quor-confine --probe\n");
  return kExitCannotRun;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> reads, writes;
  if (argc == 2 && std::string_view(argv[1]) == "--probe") {
    if (auto done = quor::restrict_self(reads, writes); !done) {
      std::fprintf(stderr, "quor-confine: %s\n", done.error().message.c_str());
      return kExitCannotRun;
    }
    std::printf("Landlock ABI %d\n", quor::landlock_abi());
    return 0;
  }
  int i = 1;
  for (; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--") {
      ++i;
      break;
    }
    if ((arg == "--read" || arg == "--write") && i + 1 < argc) {
      (arg == "--read" ? reads : writes).emplace_back(argv[++i]);
    } else {
      return usage();
    }
  }
  if (i >= argc || std::strchr(argv[i], '/') == nullptr) return usage();
  if (auto done = quor::restrict_self(reads, writes); !done) {
    std::fprintf(stderr, "quor-confine: %s\n", done.error().message.c_str());
    return kExitCannotRun;
  }
  ::execv(argv[i], argv + i);
  std::fprintf(stderr, "quor-confine: cannot execute %s: %s\n", argv[i], std::strerror(errno));
  return kExitCannotRun;
}
