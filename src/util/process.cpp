#include "util/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>

extern char** environ;

namespace quor {
namespace {

// Closes a descriptor when it goes out of scope.
struct Fd {
  int fd = -1;
  Fd() = default;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

// The child's environment: ours (or none, with `clear`) with `changes`
// applied.
std::vector<std::string> child_environment(
    const std::vector<std::pair<std::string, std::optional<std::string>>>& changes, bool clear) {
  std::map<std::string, std::string> vars;
  std::vector<std::string> order;  // keep the inherited order for untouched names
  for (char** e = clear ? nullptr : environ; e && *e; ++e) {
    std::string_view kv(*e);
    const auto eq = kv.find('=');
    if (eq == std::string_view::npos) continue;
    std::string name(kv.substr(0, eq));
    if (vars.emplace(name, std::string(kv.substr(eq + 1))).second) order.push_back(name);
  }
  for (const auto& [name, value] : changes) {
    if (value) {
      if (vars.insert_or_assign(name, *value).second) order.push_back(name);
    } else {
      vars.erase(name);
    }
  }
  std::vector<std::string> out;
  for (const auto& name : order) {
    const auto it = vars.find(name);
    if (it != vars.end()) out.push_back(name + "=" + it->second);
  }
  return out;
}

}  // namespace

Result<RunResult> run_process(const std::vector<std::string>& argv, const RunOptions& options) {
  if (argv.empty()) return fail("no program given");

  Fd out_r, out_w, err_r, err_w;
  {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) return fail(std::strerror(errno));
    out_r.fd = p[0];
    out_w.fd = p[1];
    if (::pipe2(p, O_CLOEXEC) != 0) return fail(std::strerror(errno));
    err_r.fd = p[0];
    err_w.fd = p[1];
  }

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, out_w.fd, 1);
  if (options.capture_err) {
    posix_spawn_file_actions_adddup2(&fa, err_w.fd, 2);
  } else {
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  }
  // Nothing else reaches the child: not our pipes, not a server's sockets.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  if (!options.cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, options.cwd.c_str());

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // The child starts with default signal handling (SIGPIPE ignored by us
  // must not be inherited) and in its own process group, so a time-out can
  // kill the whole tree it starts.
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);

  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<std::string> env_strings;
  std::vector<char*> envp;
  char** env = environ;
  if (!options.env.empty() || options.clear_env) {
    env_strings = child_environment(options.env, options.clear_env);
    for (auto& e : env_strings) envp.push_back(e.data());
    envp.push_back(nullptr);
    env = envp.data();
  }

  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, argv[0].c_str(), &fa, &attr, args.data(), env);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return fail(std::strerror(rc));
  out_w.reset();
  err_w.reset();

  RunResult result;
  const auto start = std::chrono::steady_clock::now();
  const bool limited = options.timeout.count() > 0;
  // Kills the child's whole process group. The child is not reaped before
  // this, so its id (and with it the group's) cannot have been reused.
  auto kill_group = [&] {
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
  };
  bool stopped = false;
  auto stop = [&] {
    kill_group();
    stopped = true;
  };

  // A stopped run reads no further: a process that left the group could
  // otherwise hold the pipes open for as long as it likes.
  if (!options.capture_err) err_r.reset();
  pollfd fds[2] = {{out_r.fd, POLLIN, 0}, {err_r.fd, POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open_streams = options.capture_err ? 2 : 1;
  char buf[65536];
  while (open_streams > 0 && !stopped) {
    int wait_ms = -1;
    if (limited) {
      const auto left = options.timeout - std::chrono::duration_cast<std::chrono::milliseconds>(
                                              std::chrono::steady_clock::now() - start);
      if (left.count() <= 0) {
        result.timed_out = true;
        stop();
        break;
      }
      wait_ms = static_cast<int>(left.count());
    }
    if (options.cancel) {
      if (options.cancel->load()) {
        result.cancelled = true;
        stop();
        break;
      }
      wait_ms = wait_ms < 0 ? 50 : std::min(wait_ms, 50);
    }
    const int n = ::poll(fds, 2, wait_ms);
    if (n < 0) {
      if (errno == EINTR) continue;
      stop();
      break;
    }
    if (n == 0) continue;  // time-out or cancel: handled at the top of the loop
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) {
        fds[i].fd = -1;
        --open_streams;
        continue;
      }
      if (options.keep_tail) {
        // Drop the oldest bytes in batches, so the copying stays linear.
        std::string& sink = *sinks[i];
        sink.append(buf, static_cast<std::size_t>(got));
        if (sink.size() >= 2 * options.keep_tail) {
          sink.erase(0, sink.size() - options.keep_tail);
          result.output_truncated = true;
        }
        continue;
      }
      if (options.max_output && sinks[i]->size() + static_cast<std::size_t>(got) > options.max_output) {
        sinks[i]->append(buf, options.max_output - sinks[i]->size());
        result.output_truncated = true;
        stop();
        break;
      }
      sinks[i]->append(buf, static_cast<std::size_t>(got));
    }
  }

  if (options.keep_tail) {
    for (std::string* sink : sinks) {
      if (sink->size() > options.keep_tail) {
        sink->erase(0, sink->size() - options.keep_tail);
        result.output_truncated = true;
      }
    }
  }

  // Wait for the child without reaping it, kill what it left running in its
  // group, then reap it.
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
  }
  kill_group();
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.term_signal = WTERMSIG(status);
  return result;
}

}  // namespace quor
