// Exports through KiCad's own kicad-cli: one sheet, or every sheet instance
// of a project, each run in a fresh private temporary directory (also the
// child's HOME and TMPDIR) that is removed afterwards. Nothing from a
// request is used as an argument except the sheet's file name, and only when
// it is a plain safe basename, or the project root's path inside that
// directory. A design that names a file outside that directory is refused
// before kicad-cli runs (references.h), and kicad-cli itself runs confined
// to reading the system and writing its directory (confine.h), with an
// environment of its own. Its output is read to the end and only its tail
// kept, so no amount of it stops an export. Safe to call from several
// threads at once.
#pragma once

#include <atomic>
#include <string>
#include <string_view>

#include "export_service/kicads.h"
#include "export_service/options.h"
#include "export_service/project_body.h"

namespace quor {

// The name the sheet is exported under: the basename of `requested`
// (percent-decoded) when it is made of ASCII letters, digits, "-", "_" and
// "." only and ends in ".kicad_sch" after at least one other character;
// otherwise "sheet.kicad_sch". KiCad prints this name in the title block.
std::string safe_sheet_name(std::string_view requested);

// What an export makes of the posted design: KiCad's drawings, or KiCad's
// netlist of the same design (`kicad-cli sch export netlist`, its own
// s-expression format).
enum class Product { kSvg, kNetlist };

// One HTTP answer: status, content type and body.
struct Answer {
  int status = 500;
  std::string content_type;
  std::string body;
};

// Status of an export stopped because `cancel` turned true (nobody waits).
inline constexpr int kExportCancelled = 499;

// Exports `sheet` (the .kicad_sch text, written as `file_name`, which must
// be a safe name) with kicad-cli and answers with the SVG (200), or with a
// one-line text/plain reason: 400 empty or non-UTF-8 body or a sheet box
// naming a file outside the sheet's folder (reference_problem), 422 a sheet KiCad
// cannot read (KiCad's message), 504 the export timed out (the child is
// killed), 500 kicad-cli cannot be run or failed, kExportCancelled when
// `cancel` (if given) turned true meanwhile (kicad-cli's process group is
// killed). Does not apply the size or concurrency limits; the server does.
//
// With Product::kNetlist the answer is KiCad's netlist of the sheet instead
// (200 text/plain), every mention of the private directory's path removed,
// so its source reads as the sheet's own name.
Answer export_sheet(std::string_view sheet, const ServiceOptions& options, const KicadInstallation& kicad,
                    std::string_view file_name = "sheet.kicad_sch", const std::atomic<bool>* cancel = nullptr,
                    Product product = Product::kSvg);

// Exports every sheet instance of `project` with `kicad-cli sch export svg`
// (no page selection) and answers 200 application/json
// {"sheets": {"<SVG file name without .svg>": "<SVG>", ...}} with every SVG
// kicad-cli wrote (invalid UTF-8 replaced by U+FFFD), names in byte order.
// The files are written under a fresh private directory exactly as named;
// the root's absolute path there is the only argument taken from them. The
// failures are those of export_sheet (400 when any file names a path
// outside the project's folder); 422 also when the SVGs together exceed
// kMaxProjectDrawingBytes. `project` must have passed parse_project.
// With Product::kNetlist the answer is KiCad's netlist of the whole design
// (200 text/plain), every mention of the private directory's path removed,
// so paths read as the posted names ("design/top.kicad_sch").
Answer export_project(ProjectFiles project, const ServiceOptions& options, const KicadInstallation& kicad,
                      const std::atomic<bool>* cancel = nullptr, Product product = Product::kSvg);

// Runs `kicad-cli version` of `kicad` in a private temporary directory: 200
// with the version ("9.0.8"), or 500 with the reason it cannot be run,
// beginning with the installation's label.
Answer kicad_cli_version(const ServiceOptions& options, const KicadInstallation& kicad);

// The command that runs `argv` (argv[0] kicad-cli's path inside `root`) in
// the root file system `root` through bubblewrap: the root's /usr, /etc,
// /var and /opt read-only and its top-level links as they are, a fresh /proc,
// /dev and /tmp, the private folder `dir` at its own path (also the working
// folder), no network, its own process tree, and ended with its parent.
// `launcher` (the confining launcher of this machine) is placed at
// /run/quor-confine inside, where `argv` may name it.
std::vector<std::string> rooted_command(const std::string& root, const std::string& dir,
                                        const std::string& launcher, std::vector<std::string> argv);

// Where a rooted command finds the confining launcher.
inline constexpr const char* kRootedLauncher = "/run/quor-confine";

// A text/plain answer with `reason` and a newline.
Answer text_answer(int status, std::string reason);

}  // namespace quor
