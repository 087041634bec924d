// The built quor-sheet-export as a child process on a loopback port the
// system picks: started with the given arguments and environment, ready once
// it says where it listens, its standard error kept as its log, stopped with
// SIGTERM and reaped at the end.
#pragma once

#include <fcntl.h>
#include <httplib.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace quor::testing {

// The build folder: $QUOR_BUILD_DIR, or the folder above this executable
// holding CMakeCache.txt (test executables live in <build>/src/<module> or
// <build>/tests).
inline std::filesystem::path build_dir() {
  if (const char* d = std::getenv("QUOR_BUILD_DIR"); d && *d) return d;
  std::filesystem::path p = std::filesystem::read_symlink("/proc/self/exe").parent_path();
  while (!p.empty() && !std::filesystem::exists(p / "CMakeCache.txt") && p != p.parent_path())
    p = p.parent_path();
  return p;
}

inline std::filesystem::path service_exe() { return build_dir() / "src/export_service/quor-sheet-export"; }

class ServiceProcess {
 public:
  // `env` entries replace those of the same name in this process's
  // environment; `exe` is the program to run (a copy placed elsewhere, say).
  // The cache stays in memory unless `args` name a --cache-dir: tests never
  // write into the user's cache folder.
  explicit ServiceProcess(const std::vector<std::string>& args = {},
                          const std::map<std::string, std::string>& env = {},
                          const std::filesystem::path& exe = service_exe()) {
    std::vector<std::string> argv{exe.string(), "--port", "0"};
    argv.insert(argv.end(), args.begin(), args.end());
    if (std::find(args.begin(), args.end(), "--cache-dir") == args.end()) argv.push_back("--no-disk-cache");
    std::vector<std::string> envs;
    for (char** e = environ; *e; ++e) {
      const std::string kv = *e;
      if (!env.contains(kv.substr(0, kv.find('=')))) envs.push_back(kv);
    }
    for (const auto& [k, v] : env) envs.push_back(k + "=" + v);
    std::vector<char*> cargv, cenv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    for (auto& e : envs) cenv.push_back(e.data());
    cenv.push_back(nullptr);

    int err[2];
    if (::pipe2(err, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    if (posix_spawn(&pid_, cargv[0], &fa, nullptr, cargv.data(), cenv.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    ::close(err[1]);
    reader_ = std::thread([this, fd = err[0]] {
      char buf[4096];
      ssize_t n;
      while ((n = ::read(fd, buf, sizeof buf)) > 0) {
        std::lock_guard lock(mu_);
        log_.append(buf, static_cast<std::size_t>(n));
        cv_.notify_all();
      }
      ::close(fd);
      std::lock_guard lock(mu_);
      ended_ = true;
      cv_.notify_all();
    });
    // The service either says where it listens or ends (its log says why).
    const std::string marker = "quor-sheet-export listening on http://127.0.0.1:";
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] {
      const auto at = log_.find(marker);
      if (at != std::string::npos && log_.find('\n', at) != std::string::npos) {
        port_ = std::stoi(log_.substr(at + marker.size()));
        return true;
      }
      return ended_;
    });
  }
  ServiceProcess(const ServiceProcess&) = delete;
  ServiceProcess& operator=(const ServiceProcess&) = delete;
  ~ServiceProcess() {
    if (pid_ > 0) stop();
    if (reader_.joinable()) reader_.join();
  }

  int port() const { return port_; }
  bool ready() const { return port_ > 0; }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  pid_t pid() const { return pid_; }

  std::string log() {
    std::lock_guard lock(mu_);
    return log_;
  }
  // Whether `text` reaches the log: request log lines are written after the
  // answer is sent. Gives up when the service's standard error ends, or
  // after a minute without it.
  bool logged(const std::string& text) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::minutes(1), [&] {
      return ended_ || log_.find(text) != std::string::npos;
    }) && log_.find(text) != std::string::npos;
  }

  // SIGTERM, then the exit status (-1 when it did not exit normally).
  int stop() {
    if (pid_ > 0) ::kill(pid_, SIGTERM);
    return wait();
  }
  // The exit status once the service has ended (-1 when it did not exit
  // normally); the whole log has been read by then.
  int wait() {
    if (pid_ <= 0) return -1;
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    if (reader_.joinable()) reader_.join();
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  httplib::Client client() const {
    httplib::Client c("127.0.0.1", port_);
    c.set_read_timeout(60, 0);
    return c;
  }

 private:
  pid_t pid_ = -1;
  int port_ = -1;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string log_;
  bool ended_ = false;
};

// A real export service for tests that only need one to draw with: the one
// a whole test run shares when $QUOR_EXPORT_SERVICE names it (scripts/test.sh
// starts it with a disk cache, so a sheet is exported once per run whichever
// test asks first), else a service of its own.
class RealExportService {
 public:
  RealExportService() {
    if (const char* shared = std::getenv("QUOR_EXPORT_SERVICE"); shared && *shared) {
      base_ = shared;
    } else {
      own_ = std::make_unique<ServiceProcess>();
      if (own_->ready()) base_ = own_->base();
    }
  }
  bool ready() const { return !base_.empty(); }
  const std::string& base() const { return base_; }

 private:
  std::unique_ptr<ServiceProcess> own_;
  std::string base_;
};

}  // namespace quor::testing
