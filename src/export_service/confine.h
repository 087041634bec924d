// Confinement of kicad-cli with Landlock: the process may read and execute
// the system's software and the few system files KiCad needs (kConfinedReads),
// its own program file and interpreter, and read and write its private
// folder and /dev/null; everything else on the file system is denied, as are TCP, abstract
// Unix sockets and signals to processes outside it where the kernel knows
// them. The rules are applied by the small launcher `quor-confine` (built
// beside quor-sheet-export), which then executes the program:
//
//   quor-confine --read /usr --write /tmp/quor-sheet-export-Ab12Cd -- /usr/bin/kicad-cli sch export svg ...
//
// Pure functions apart from the probes of the kernel and the file system;
// thread-safe.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace quor {

// Folders and files every confined kicad-cli may read (and execute): the
// system's programs, libraries and data (KiCad's installation, fonts,
// locales, time zones), the dynamic linker's cache, fontconfig's settings and
// cache, the locale aliases, OpenSSL's settings, the list of online CPUs
// (for the size of KiCad's thread pool), and the zero and random devices. Paths that do
// not exist are left out at run time. Everything else is denied, /etc/passwd
// included (KiCad runs without it).
inline constexpr std::string_view kConfinedReads[] = {"/usr",
                                                      "/bin",
                                                      "/sbin",
                                                      "/lib",
                                                      "/lib64",
                                                      "/etc/ld.so.cache",
                                                      "/etc/fonts",
                                                      "/etc/localtime",
                                                      "/etc/locale.alias",
                                                      "/etc/ssl/openssl.cnf",
                                                      "/var/cache/fontconfig",
                                                      "/sys/devices/system/cpu/online",
                                                      "/dev/zero",
                                                      "/dev/urandom"};

// The Landlock ABI version of the running kernel; 0 when Landlock is not
// available (not built in, disabled at boot, or blocked).
int landlock_abi();

// The launcher next to the running executable ("<folder of
// /proc/self/exe>/quor-confine"), or `configured` when that is not empty.
std::string confine_launcher_path(const std::string& configured);

// Whether kicad-cli can be confined here: the line the service logs at start,
//   kicad-cli runs confined by Landlock (ABI 7): it reads KiCad's installation and system files and writes
//   only its private folder
// or the reason it cannot be (no Landlock, launcher missing).
Result<std::string> confinement_status(const std::string& launcher);

// `program` as posix_spawnp would find it, as an absolute path: itself when
// it contains a "/", else the first executable regular file of that name in
// the folders of $PATH. Errors: the system's reason ("No such file or
// directory", "Permission denied").
Result<std::string> resolve_program(const std::string& program);

// The files that running `program` (an absolute path) opens before its own
// code runs: the program itself and, for a "#!" script, its interpreter
// (followed one level, as the kernel does, and through "env NAME").
std::vector<std::string> program_files(const std::string& program);

// The command line that runs `argv` (argv[0] an absolute path) under
// `launcher` with the given read-only and read-write paths.
std::vector<std::string> confined_command(const std::string& launcher, std::span<const std::string> reads,
                                          std::span<const std::string> writes,
                                          std::span<const std::string> argv);

// Applies the rules to the calling process for good: no new privileges, then
// a Landlock domain that allows reading (and executing) under `reads`,
// everything under `writes`, and nothing else of what the kernel's ABI can
// restrict. Paths that do not exist are skipped. Errors name the step.
Result<void> restrict_self(std::span<const std::string> reads, std::span<const std::string> writes);

}  // namespace quor
