// The KiCad installations quor-sheet-export draws with, and which of them
// answers a request. KiCad saves each sheet with its file format (a date,
// `(version 20250114)`) and, since KiCad 8, the version that saved it
// (`(generator_version "9.0")`); a kicad-cli reads formats up to its own and
// fails on newer ones with no reason given. So every request is answered by
// the KiCad that saved the design when that is installed, else by the oldest
// installed one that reads its newest sheet, and a design newer than every
// installation is refused before kicad-cli runs, with what to install.
//
// An installation is kicad-cli on this machine's own file system, or one in
// a root file system of its own (KiCad 10 from Debian's unstable suite, say),
// run through bubblewrap. Versions are read by running `kicad-cli version`
// once per installation, and again only when its program file changes.
//
// The pure functions are thread-safe; Kicads is safe to use from several
// threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quor {

struct ServiceOptions;

// One KiCad the service can run.
struct KicadInstallation {
  // kicad-cli: a name looked up on PATH or an absolute path; inside `root`
  // when that is set.
  std::string program = "kicad-cli";
  // Empty: this machine's own file system. Otherwise the root file system
  // kicad-cli runs in (through bubblewrap).
  std::string root;
  // How health, logs and messages name it: "kicad-cli" (the program as
  // given), or "kicad-cli in ROOT".
  std::string label() const;
  bool operator==(const KicadInstallation&) const = default;
};

// The roots under `folder` that hold a kicad-cli (FOLDER/NAME/usr/bin/
// kicad-cli), in name order; none when the folder is missing.
std::vector<KicadInstallation> find_kicad_roots(const std::string& folder);

// The format a sheet states at its head.
struct SheetFormat {
  std::int64_t version = 0;       // (version N); 0 when absent or unreadable
  std::string generator_version;  // (generator_version "10.0"); empty when absent
  // The leading number of generator_version ("10.0" -> 10); 0 when none.
  int generator_major() const;
};

// Reads `(version N)` and `(generator_version "...")` of the kicad_sch
// block at the head of `sheet` (within its first few kilobytes, where KiCad
// writes them); fields it cannot find stay empty.
SheetFormat sheet_format(std::string_view sheet);

// The newest schematic format KiCad `major` reads (9 -> 20250114, 10 ->
// 20260306), or 0 when `major` is no KiCad release this table knows: such an
// installation is taken to read every format.
std::int64_t newest_format(int major);

// An installation whose version is known: what `kicad-cli version` printed.
struct KnownKicad {
  KicadInstallation installation;
  std::string version;  // "9.0.8"
  int major = 0;        // its leading number; 0 when it has none
  // "kicad-cli 9.0.8", or "kicad-cli 10.0.7 in ROOT": how health names it,
  // and part of the cache keys of its exports.
  std::string name() const;
};

// One posted sheet: its name in the request and its format.
struct PostedSheet {
  std::string name;
  SheetFormat format;
};

// Which of `kicads` answers a design made of `sheets`: the first whose major
// is the newest generator major of the sheets and that reads their newest
// format; else the oldest that reads their newest format. Fails, with the
// message the client is shown, when none reads it, or when the sheets name
// a major newer than every installation (and every installation is a known
// KiCad release). `kicads` must not be empty.
std::expected<std::size_t, std::string> choose_kicad(std::span<const KnownKicad> kicads,
                                                     std::span<const PostedSheet> sheets);

// The installations of one service and their versions.
class Kicads {
 public:
  explicit Kicads(std::vector<KicadInstallation> installations);
  ~Kicads();
  Kicads(const Kicads&) = delete;
  Kicads& operator=(const Kicads&) = delete;

  // Every installation whose version could be read, in the order given,
  // reading (at once, in parallel) those not read yet or whose program file
  // changed since. Blocks while a reading is under way.
  std::vector<KnownKicad> known(const ServiceOptions& options);

  // What is known now, without running anything: "kicad-cli 9.0.8, kicad-cli
  // 10.0.7 in /var/lib/quor-kicad/10", an installation not read yet as
  // "LABEL (version not read yet)", one that cannot run as "LABEL: REASON".
  // `usable` tells whether any installation can run or may yet.
  std::string summary(bool& usable) const;

  const std::vector<KicadInstallation>& installations() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace quor
