// quor-sheet-export: the local sheet export service (see service.h).
// Exit statuses: 0 stopped by SIGINT/SIGTERM (or help), 1 cannot listen or
// cannot confine kicad-cli (without --allow-unconfined), 2 command-line error.
#include <fcntl.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <charconv>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>
#include <thread>

#include "export_service/confine.h"
#include "export_service/service.h"

namespace {

// Turns the command line into a ServiceOptions, settles which KiCads to use and whether they can
// be confined, then runs the server until it ends. Each setting passes through a validator before
// it reaches the options, and values whose stored type differs from the typed one go through
// locals that are copied over after parsing. The later steps depend on their order: the pipe
// exists before the signal handlers, the handlers before the service, and the listening socket
// before the watcher thread. Failures along the way return before that thread starts.
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

// Read end first, write end second. It lives at namespace scope because a signal handler gets no
// argument through which it could be handed the descriptor.
int stop_pipe[2] = {-1, -1};

// Does nothing but write(), which is async-signal-safe; locking, allocating or stopping the server
// here could deadlock on a lock the interrupted thread holds. main also calls it directly to wake
// the watcher.
extern "C" void on_stop_signal(int) {
  const char byte = 1;
  [[maybe_unused]] ssize_t n = ::write(stop_pipe[1], &byte, 1);
}

// Plain decimal digits only, within [lo, hi] (the parser alone would read
// "010" as octal and accept signs and blanks).
CLI::Validator decimal(long long lo, long long hi, const char* name) {
  // Runs as a transform, so it sees the typed text before CLI11 converts it and may rewrite it. A
  // non-empty return is the error message; an empty one accepts the value.
  return CLI::Validator(
      [lo, hi, name](std::string& value) -> std::string {
        long long v = -1;
        // Eighteen digits fit a long long (the largest has nineteen), so from_chars cannot
        // overflow and its result needs no check.
        const bool digits = !value.empty() && value.size() <= 18 &&
                            value.find_first_not_of("0123456789") == std::string::npos;
        if (digits) std::from_chars(value.data(), value.data() + value.size(), v);
        if (!digits || v < lo || v > hi) {
          return std::string(name) + " must be an integer from " + std::to_string(lo) + " to " +
                 std::to_string(hi) + ", got '" + value + "'";
        }
        // Writes the number back without leading zeros: "010" becomes "10", which CLI11 then reads
        // as ten, not eight.
        value = std::to_string(v);
        return {};
      },
      "", name);
}

}  // namespace

int main(int argc, char** argv) {
  quor::ServiceOptions options;
  // Both time limits are parsed as whole seconds. Starting from the option defaults makes --help
  // show them: the request timeout is held in milliseconds, so 10000 becomes 10.
  long long timeout_s = options.export_timeout.count();
  long long request_timeout_s = options.request_timeout.count() / 1000;
  // Kept apart from options.cache_folder, where empty means memory only; here empty means that no
  // folder was given.
  std::string cache_folder;
  bool no_disk_cache = false;

  CLI::App app(
      "Local sheet export service: answers POST /kicad/sch/export/svg with KiCad's SVG of the posted "
      ".kicad_sch, and POST /kicad/sch/export/project/svg with the SVG of every sheet instance of a posted "
      "project, made by kicad-cli; POST /kicad/sch/export/netlist and /kicad/sch/export/project/netlist answer "
      "with KiCad's netlist of the same bodies",
      "quor-sheet-export");
  app.set_version_flag("--version,-V", "quor-sheet-export 0.1.0");
  // Must come before the options are added, since each one takes over these defaults when it is
  // created.
  app.option_defaults()->always_capture_default();
  app.add_option("--bind", options.bind_address, "address to listen on")->type_name("ADDRESS");
  app.add_option("--port", options.port, "TCP port (0 = any free port, printed at start)")
      ->type_name("PORT")
      ->transform(decimal(0, 65535, "PORT"));
  app.add_option("--max-body-bytes", options.max_body_bytes, "largest accepted sheet; larger ones get 413")
      ->type_name("BYTES")
      ->transform(decimal(1, std::numeric_limits<int>::max(), "BYTES"));
  app.add_option("--max-project-bytes", options.max_project_bytes,
                 "largest accepted project body, as sent and after gzip decompression; larger ones get 413")
      ->type_name("BYTES")
      ->transform(decimal(1, std::numeric_limits<int>::max(), "BYTES"));
  app.add_option("--max-concurrent", options.max_concurrent, "exports running at once")
      ->type_name("N")
      ->transform(decimal(1, 64, "N"));
  app.add_option("--queue", options.queue, "exports waiting for a slot; beyond that 503")
      ->type_name("N")
      ->transform(decimal(0, 1024, "N"));
  app.add_option("--export-timeout-seconds", timeout_s, "time limit of one export; then 504")
      ->type_name("SECONDS")
      ->transform(decimal(1, 3600, "SECONDS"));
  std::string kicad_cli;
  std::vector<std::string> kicad_roots;
  app.add_option("--kicad-cli", kicad_cli,
                 "the kicad-cli program (name on PATH or path) of this machine's KiCad; with --kicad-root, "
                 "replaces the KiCads found by default: kicad-cli on PATH and every root in $QUOR_KICAD_ROOTS "
                 "(default " QUOR_KICAD_ROOTS ")")
      ->type_name("PROGRAM");
  app.add_option("--kicad-root", kicad_roots,
                 "a root file system with a KiCad of its own (ROOT/usr/bin/kicad-cli, run through bubblewrap); "
                 "repeatable")
      ->type_name("ROOT")
      ->check(CLI::ExistingDirectory);
  app.add_option("--request-timeout-seconds", request_timeout_s,
                 "time for a request's head (and body, plus its length at 64 KiB/s); then 408")
      ->type_name("SECONDS")
      ->transform(decimal(1, 3600, "SECONDS"));
  app.add_option("--max-connections", options.max_connections, "connections served at once")
      ->type_name("N")
      ->transform(decimal(1, 4096, "N"));
  // The upper limit, 2^50, has 16 digits and so stays within the 18 the validator accepts.
  app.add_option("--cache-bytes", options.cache_bytes, "bound of the export cache in bytes (0 = no cache)")
      ->type_name("BYTES")
      ->transform(decimal(0, 1LL << 50, "BYTES"));
  app.add_option("--cache-dir", cache_folder,
                 "folder in which the cache keeps its own folder, quor-sheet-export, across restarts "
                 "(default: $XDG_CACHE_HOME, else ~/.cache)")
      ->type_name("DIR");
  app.add_option("--body-budget-bytes", options.body_budget_bytes,
                 "bytes of request bodies held at once, as sent and after decompression; beyond that 503")
      ->type_name("BYTES")
      ->transform(decimal(1, 1LL << 50, "BYTES"));
  app.add_option("--allow-host", options.allowed_hosts,
                 "a host name answered besides IP addresses, localhost and *.localhost (repeatable)")
      ->type_name("NAME");
  // With this policy a repeated flag is a command-line error.
  app.add_flag("--no-disk-cache", no_disk_cache, "keep the cache in memory only")
      ->multi_option_policy(CLI::MultiOptionPolicy::Throw);
  app.add_flag("--allow-unconfined", options.allow_unconfined,
               "run kicad-cli even where it cannot be confined (no Landlock in the kernel)")
      ->multi_option_policy(CLI::MultiOptionPolicy::Throw);
  app.add_option("--confine-writable", options.confine_writable,
                 "a further folder kicad-cli may read and write besides its private one (repeatable)")
      ->type_name("DIR");
  try {
    // CallForHelp and CallForVersion derive from ParseError, so their handlers must stand before
    // the general one, or --help would end with status 2.
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForVersion& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    std::fprintf(stderr, "error: %s\n\n%s\nRun with --help for more information.\n", e.what(),
                 CLI::Formatter().make_usage(&app, "quor-sheet-export").c_str());
    return kExitUsage;
  }
  // The KiCads: those named, or kicad-cli on PATH and every root the set-up
  // made.
  options.kicads.clear();
  // Either option replaces the whole default set: with --kicad-root alone, kicad-cli on PATH is
  // not added.
  if (!kicad_cli.empty() || !kicad_roots.empty()) {
    if (!kicad_cli.empty()) options.kicads.push_back({kicad_cli, ""});
    for (const auto& root : kicad_roots) {
      // Trailing slashes are dropped, so "/opt/k//" becomes "/opt/k", while "/" itself stays
      // because the loop keeps at least one character.
      std::string r = root;
      while (r.size() > 1 && r.back() == '/') r.pop_back();
      options.kicads.push_back({"/usr/bin/kicad-cli", r});
    }
  } else {
    options.kicads.push_back({});
    // Only an unset variable selects the compiled-in list; one that is set but empty is passed on
    // as it is.
    const char* roots = std::getenv("QUOR_KICAD_ROOTS");
    for (auto& found : quor::find_kicad_roots(roots ? roots : QUOR_KICAD_ROOTS)) {
      options.kicads.push_back(std::move(found));
    }
  }
  options.export_timeout = std::chrono::seconds(timeout_s);
  options.request_timeout = std::chrono::seconds(request_timeout_s);
  if (no_disk_cache && !cache_folder.empty()) {
    std::fprintf(stderr, "error: --cache-dir and --no-disk-cache exclude each other\n");
    return kExitUsage;
  }
  // With --no-disk-cache the field keeps its empty default, which means memory only.
  if (!no_disk_cache) options.cache_folder = cache_folder.empty() ? quor::default_cache_folder() : cache_folder;

  // kicad-cli reads whatever the posted designs make it read: it runs
  // confined, or only when the operator accepts that it cannot be.
  if (auto confined = quor::confinement_status(quor::confine_launcher_path(options.confine_launcher))) {
    std::fprintf(stderr, "quor-sheet-export: %s\n", confined->c_str());
  } else if (options.allow_unconfined) {
    std::fprintf(stderr, "quor-sheet-export: kicad-cli runs unconfined (--allow-unconfined): %s\n",
                 confined.error().message.c_str());
  } else {
    std::fprintf(stderr,
                 "quor-sheet-export: kicad-cli cannot be confined: %s. Run on a kernel with Landlock (Linux 5.13 "
                 "or later, enabled in the \"lsm=\" boot list) with quor-confine beside quor-sheet-export, or "
                 "start with --allow-unconfined to let kicad-cli read everything this service can\n",
                 confined.error().message.c_str());
    return kExitFailure;
  }

  // Signals only write to a close-on-exec pipe; a watcher thread turns that
  // into an orderly stop of the server.
  if (::pipe2(stop_pipe, O_CLOEXEC) != 0) {
    std::perror("quor-sheet-export: pipe");
    return kExitFailure;
  }
  // Installed only now that stop_pipe holds real descriptors; before that the handler would write
  // to -1.
  struct sigaction sa {};
  sa.sa_handler = on_stop_signal;
  sigemptyset(&sa.sa_mask);
  // SA_RESTART lets restartable system calls interrupted by the signal resume instead of failing
  // with EINTR.
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);

  // A signal arriving from here on is not lost before the watcher exists: its byte waits in the
  // pipe and is read as soon as the thread starts.
  quor::ExportService service(options);
  auto port = service.bind();
  if (!port) {
    std::fprintf(stderr, "quor-sheet-export: %s\n", port.error().message.c_str());
    return kExitFailure;
  }
  // Started after the last early return, because destroying a thread that is still joinable
  // terminates the program.
  std::thread watcher([&service] {
    char byte = 0;
    while (::read(stop_pipe[0], &byte, 1) < 0 && errno == EINTR) {
    }
    // Runs on an ordinary thread, where the limits on signal handlers do not apply.
    service.stop();
  });
  std::fprintf(stderr, "quor-sheet-export listening on %s\n", service.url().c_str());
  std::fflush(stderr);
  service.run();
  // After a signal the watcher has already been woken, and this extra byte just stays unread.
  on_stop_signal(0);  // wake the watcher if the server ended on its own
  // The watcher holds a reference to service, so it must finish before main returns and destroys
  // it.
  watcher.join();
  std::fprintf(stderr, "quor-sheet-export stopped\n");
  return 0;
}
