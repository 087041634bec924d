/*
 * Builds and applies the Landlock rules that kicad-cli runs under. One half prepares a command
 * line: confinement_status tests the kernel and the launcher, resolve_program finds the program,
 * program_files adds its interpreters, and confined_command puts the paths in front of the
 * program's arguments. The other half, restrict_self, runs in the launcher, which passes the same
 * paths back in and restricts itself before it executes the program. Both halves go by
 * landlock_abi, so rights the running kernel does not know are not asked for. No state is kept
 * between calls.
 */
#include "export_service/confine.h"

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "util/process.h"

namespace quor {
namespace {

// Landlock's interface as the kernel documents it, spelled out here because
// the system's headers may predate the newer access rights (they are masked
// by the running ABI below, so an older kernel never sees them).
constexpr int kCreateRulesetVersion = 1 << 0;
constexpr int kRulePathBeneath = 1;

constexpr std::uint64_t kFsExecute = 1ULL << 0;
constexpr std::uint64_t kFsWriteFile = 1ULL << 1;
constexpr std::uint64_t kFsReadFile = 1ULL << 2;
constexpr std::uint64_t kFsReadDir = 1ULL << 3;
// Bits 0 to 12, which is 0x1FFF: the thirteen rights of the first ABI.
constexpr std::uint64_t kFsAbi1 = (1ULL << 13) - 1;  // EXECUTE .. MAKE_SYM
constexpr std::uint64_t kFsRefer = 1ULL << 13;       // ABI 2
constexpr std::uint64_t kFsTruncate = 1ULL << 14;    // ABI 3
constexpr std::uint64_t kFsIoctlDev = 1ULL << 15;    // ABI 5
// The rights that apply to a file (not a folder) in a rule.
constexpr std::uint64_t kFsFileRights = kFsExecute | kFsWriteFile | kFsReadFile | kFsTruncate | kFsIoctlDev;
constexpr std::uint64_t kNetBindTcp = 1ULL << 0;               // ABI 4
constexpr std::uint64_t kNetConnectTcp = 1ULL << 1;            // ABI 4
constexpr std::uint64_t kScopeAbstractUnixSocket = 1ULL << 0;  // ABI 6
constexpr std::uint64_t kScopeSignal = 1ULL << 1;              // ABI 6

// The kernel reads this by layout, so the order of the fields is fixed. restrict_self passes a
// size that ends after the last field the running ABI knows.
struct RulesetAttr {
  std::uint64_t handled_access_fs = 0;
  std::uint64_t handled_access_net = 0;  // ABI 4
  std::uint64_t scoped = 0;              // ABI 6
};

// Packed to 12 bytes, as the kernel's own structure is; natural alignment would pad it to 16.
struct __attribute__((packed)) PathBeneathAttr {
  std::uint64_t allowed_access = 0;
  std::int32_t parent_fd = -1;
};

long create_ruleset(const RulesetAttr* attr, std::size_t size, unsigned flags) {
  return ::syscall(SYS_landlock_create_ruleset, attr, size, flags);
}

// The file-system rights the running ABI knows.
std::uint64_t handled_fs(int abi) {
  // The rights add up: ABI 4 gets those of 1, 2 and 3, since it brought no new file-system right.
  std::uint64_t rights = kFsAbi1;
  if (abi >= 2) rights |= kFsRefer;
  if (abi >= 3) rights |= kFsTruncate;
  if (abi >= 5) rights |= kFsIoctlDev;
  return rights;
}

std::string errno_text(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

}  // namespace

// A null attribute of size 0 with the version flag makes the call return the ABI number and create
// nothing. On failure errno is left set, and the callers put it in their messages.
int landlock_abi() {
  const long abi = create_ruleset(nullptr, 0, kCreateRulesetVersion);
  return abi < 0 ? 0 : static_cast<int>(abi);
}

// For /opt/q/bin/service the result is /opt/q/bin/quor-confine. When the link cannot be read, the
// bare name is returned, without a folder.
std::string confine_launcher_path(const std::string& configured) {
  if (!configured.empty()) return configured;
  std::error_code ec;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return "quor-confine";
  return (self.parent_path() / "quor-confine").string();
}

Result<std::string> confinement_status(const std::string& launcher) {
  const int abi = landlock_abi();
  if (abi < 1) {
    return fail("the kernel offers no Landlock (" + errno_text("landlock_create_ruleset") + ")");
  }
  // A trial run proves that the launcher is there and can apply the rules.
  RunOptions probe;
  probe.timeout = std::chrono::seconds(10);
  probe.clear_env = true;
  // The probe restricts itself with no paths at all, so it exercises the system calls without
  // depending on which files exist.
  auto run = run_process({launcher, "--probe"}, probe);
  if (!run) return fail("cannot run the launcher " + launcher + ": " + run.error().message);
  if (run->exit_code != 0) {
    std::string why = run->err;
    while (!why.empty() && (why.back() == '\n' || why.back() == ' ')) why.pop_back();
    return fail("the launcher " + launcher + " failed" + (why.empty() ? "" : ": " + why));
  }
  return "kicad-cli runs confined by Landlock (ABI " + std::to_string(abi) +
         "): it reads KiCad's installation and system files and writes only its private folder";
}

// A name with a slash is only checked for execute permission and then made absolute; $PATH is not
// consulted. A bare name is looked up folder by folder, and an unset or empty $PATH falls back to
// /bin and /usr/bin.
Result<std::string> resolve_program(const std::string& program) {
  if (program.find('/') != std::string::npos) {
    if (::access(program.c_str(), X_OK) != 0) return fail(std::strerror(errno));
    if (program.front() == '/') return program;
    std::error_code ec;
    return std::filesystem::absolute(program, ec).string();
  }
  const char* path = std::getenv("PATH");
  const std::string folders = path && *path ? path : "/bin:/usr/bin";
  std::size_t start = 0;
  // The test is <= so that an empty last element is still visited: "/a:" gives "/a" and then, at
  // start 3, an empty folder. An empty element means the current folder, hence ".".
  while (start <= folders.size()) {
    std::size_t end = folders.find(':', start);
    if (end == std::string::npos) end = folders.size();
    const std::string folder = end == start ? "." : folders.substr(start, end - start);
    const std::string candidate = folder + "/" + program;
    struct stat st {};
    // Folders usually pass the X_OK test too, so the regular-file test keeps a folder of that name
    // from being taken for the program.
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        ::access(candidate.c_str(), X_OK) == 0) {
      if (candidate.front() == '/') return candidate;
      std::error_code ec;
      return std::filesystem::absolute(candidate, ec).string();
    }
    start = end + 1;
  }
  return fail(std::strerror(ENOENT));
}

// Reads the start of each file and follows its "#!" line. A binary, or a file that cannot be
// opened, ends the chain, so the result holds at least the program itself.
std::vector<std::string> program_files(const std::string& program) {
  std::vector<std::string> files{program};
  std::string current = program;
  // The kernel follows one "#!" line per script; an interpreter that is a
  // script itself is followed again, a few levels deep at most.
  for (int level = 0; level < 4; ++level) {
    char head[256] = {};
    const int fd = ::open(current.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) break;
    const ssize_t n = ::read(fd, head, sizeof head - 1);
    ::close(fd);
    // At least one byte must follow "#!". The comparison is signed, so a failed read (-1) ends
    // here too, before n is converted to an unsigned size.
    if (n < 3 || head[0] != '#' || head[1] != '!') break;
    std::string_view line(head + 2, static_cast<std::size_t>(n) - 2);
    line = line.substr(0, line.find('\n'));
    const auto b = line.find_first_not_of(" \t");
    if (b == std::string_view::npos) break;
    line.remove_prefix(b);
    // The interpreter ends at the first blank; with no blank, e is npos and substr takes the rest
    // of the line.
    const auto e = line.find_first_of(" \t");
    const std::string interpreter(line.substr(0, e));
    if (interpreter.empty() || interpreter.front() != '/') break;
    files.push_back(interpreter);
    // "#!/usr/bin/env NAME": env looks NAME up on PATH; the system's
    // folders are readable anyway, so only an absolute NAME needs a rule.
    if (std::filesystem::path(interpreter).filename() == "env" && e != std::string_view::npos) {
      std::string_view arg = line.substr(e);
      // When only blanks follow, find_first_not_of gives npos; the min turns that into removing
      // the whole of arg, which leaves it empty.
      arg.remove_prefix(std::min(arg.size(), arg.find_first_not_of(" \t")));
      arg = arg.substr(0, arg.find_first_of(" \t"));
      if (!arg.empty() && arg.front() == '/') files.emplace_back(arg);
      break;
    }
    current = interpreter;
  }
  return files;
}

std::vector<std::string> confined_command(const std::string& launcher, std::span<const std::string> reads,
                                          std::span<const std::string> writes,
                                          std::span<const std::string> argv) {
  std::vector<std::string> command{launcher};
  for (const auto& r : reads) {
    command.push_back("--read");
    command.push_back(r);
  }
  for (const auto& w : writes) {
    command.push_back("--write");
    command.push_back(w);
  }
  // Ends the launcher's own options, so arguments of the program that begin with "--" are not read
  // as path options.
  command.push_back("--");
  command.insert(command.end(), argv.begin(), argv.end());
  return command;
}

// Works in a fixed order: choose what to handle, give up new privileges, create the rule set, add
// one rule per path, then enforce it. What is handled but not allowed by a rule is denied. Once
// enforced, the restriction cannot be lifted and carries over to the program executed next.
Result<void> restrict_self(std::span<const std::string> reads, std::span<const std::string> writes) {
  const int abi = landlock_abi();
  if (abi < 1) return fail("Landlock is not available: " + std::string(std::strerror(errno)));
  RulesetAttr attr;
  attr.handled_access_fs = handled_fs(abi);
  // The size grows with the ABI: 8 bytes below ABI 4, 16 from ABI 4 and 24 from ABI 6.
  std::size_t size = sizeof attr.handled_access_fs;
  if (abi >= 4) {
    // No rule allows any port: the process can neither listen nor connect.
    attr.handled_access_net = kNetBindTcp | kNetConnectTcp;
    size += sizeof attr.handled_access_net;
  }
  if (abi >= 6) {
    attr.scoped = kScopeAbstractUnixSocket | kScopeSignal;
    size += sizeof attr.scoped;
  }
  // Without this flag the kernel refuses landlock_restrict_self to an unprivileged process. It
  // stays set even when a later step fails.
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return fail(errno_text("prctl(PR_SET_NO_NEW_PRIVS)"));
  const long ruleset = create_ruleset(&attr, size, 0);
  if (ruleset < 0) return fail(errno_text("landlock_create_ruleset"));
  const int ruleset_fd = static_cast<int>(ruleset);

  auto allow = [&](const std::string& path, std::uint64_t rights) -> Result<void> {
    // O_PATH gives a handle that names the file without opening it for reading, so no read
    // permission on it is needed.
    const int fd = ::open(path.c_str(), O_PATH | O_CLOEXEC);
    if (fd < 0) {
      if (errno == ENOENT || errno == ENOTDIR) return {};
      return fail(errno_text(("open " + path).c_str()));
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
      ::close(fd);
      return fail(errno_text(("stat " + path).c_str()));
    }
    PathBeneathAttr rule;
    // The kernel rejects a rule with rights the rule set does not handle, or with folder rights on
    // a file, so both are masked out. /dev/null as a write path at ABI 3 ends up with execute,
    // write, read and truncate.
    rule.allowed_access = rights & attr.handled_access_fs & (S_ISDIR(st.st_mode) ? ~0ULL : kFsFileRights);
    rule.parent_fd = fd;
    const long rc = ::syscall(SYS_landlock_add_rule, ruleset_fd, kRulePathBeneath, &rule, 0);
    ::close(fd);
    if (rc != 0) return fail(errno_text(("landlock_add_rule " + path).c_str()));
    return {};
  };
  // Starts as success; after the first failure the remaining paths are skipped and the rules are
  // not enforced.
  Result<void> done;
  for (const auto& path : reads) {
    if (done) done = allow(path, kFsExecute | kFsReadFile | kFsReadDir);
  }
  for (const auto& path : writes) {
    if (done) done = allow(path, ~0ULL);
  }
  if (done && ::syscall(SYS_landlock_restrict_self, ruleset_fd, 0) != 0) {
    done = fail(errno_text("landlock_restrict_self"));
  }
  ::close(ruleset_fd);
  return done;
}

}  // namespace quor
