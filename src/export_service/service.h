// quor-sheet-export: a local HTTP service that answers
// POST /kicad/sch/export/svg by running KiCad's own `kicad-cli sch export svg`
// on the posted sheet and returning the root sheet's SVG, and
// POST /kicad/sch/export/project/svg by exporting every sheet instance of a
// posted project (its files in one JSON object) and returning all the SVGs.
// Every export runs in a fresh private temporary directory (also the child's
// HOME and TMPDIR) that is removed afterwards; nothing from a request is used
// as an argument except the sheet's file name, and only when it is a plain
// safe basename, or the project root's path inside that directory. Exports
// are bounded in time, body size and concurrency.
//
// Finished exports are kept in a content-addressed cache (cache.h): the same
// sheet under the same name with the same kicad-cli is answered without
// running kicad-cli again, and identical requests that arrive while one is
// exporting wait for that export. An export whose every client has left is
// stopped (its process group killed, its directory removed).
//
// Every connection has a deadline for its request and its answer, so slow
// clients cannot hold the service; each connection is served on its own
// thread, up to max_connections at once.
//
// ExportService is driven from one thread (bind, then run); stop() may be
// called from any thread. export_sheet() is safe to call concurrently.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "util/error.h"

namespace quor {

struct ServiceOptions {
  std::string bind_address = "127.0.0.1";
  int port = 8786;  // 0 = any free port
  std::size_t max_body_bytes = 16 * 1024 * 1024;
  // Body limit of the project route, as sent and after gzip decompression.
  std::size_t max_project_bytes = 64 * 1024 * 1024;
  int max_concurrent = 2;  // exports running at once
  int queue = 8;           // exports waiting for a slot; beyond that: 503
  std::chrono::seconds export_timeout{120};
  std::string kicad_cli = "kicad-cli";  // program name (found on PATH) or path
  // Time for a request's line and headers (and, plus its length at
  // 64 KiB/s, for its body); the same for sending an answer.
  std::chrono::milliseconds request_timeout{10000};
  int max_connections = 256;  // connections served at once; more are closed at once
  // Cache bound in bytes (0 = no cache) and its folder (empty = memory only).
  std::size_t cache_bytes = 512 * 1024 * 1024;
  std::string cache_folder;
};

// The cache folder used when none is given: $XDG_CACHE_HOME (when absolute)
// or ~/.cache, then "quor-sheet-export"; empty when neither is known.
std::string default_cache_folder();

// The name the sheet is exported under: the basename of `requested`
// (percent-decoded) when it is made of ASCII letters, digits, "-", "_" and
// "." only and ends in ".kicad_sch" after at least one other character;
// otherwise "sheet.kicad_sch". KiCad prints this name in the title block.
std::string safe_sheet_name(std::string_view requested);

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
// one-line text/plain reason: 400 empty or non-UTF-8 body, 422 a sheet KiCad
// cannot read (KiCad's message), 504 the export timed out (the child is
// killed), 500 kicad-cli cannot be run or failed, kExportCancelled when
// `cancel` (if given) turned true meanwhile (kicad-cli's process group is
// killed). Does not apply the size or concurrency limits; the server does.
Answer export_sheet(std::string_view sheet, const ServiceOptions& options,
                    std::string_view file_name = "sheet.kicad_sch", const std::atomic<bool>* cancel = nullptr);

// A project as the project route takes it: the files by relative path
// ("/"-separated) and which of them is the root sheet.
struct ProjectFiles {
  std::string root;
  std::map<std::string, std::string> files;
};

inline constexpr std::size_t kMaxProjectFiles = 4096;
inline constexpr std::size_t kMaxProjectLevels = 8;
// The SVGs of one project answer, together; beyond that the export is 422.
inline constexpr std::size_t kMaxProjectDrawingBytes = 512 * 1024 * 1024;

// Why `name` cannot name a file of a project, or empty when it can. A name
// is relative and "/"-separated, with 1 to kMaxProjectLevels parts, each
// non-empty, not "." or "..", at most 255 bytes, of valid UTF-8 without
// control characters or backslashes; it ends in ".kicad_sch", ".kicad_pro"
// or ".kicad_wks" after at least one other character.
std::string project_file_name_problem(std::string_view name);

// Reads the project route's body: {"root": NAME, "files": {NAME: TEXT, ...}}
// and nothing else. Fails with the one-line reason of a 400, which names the
// offending member or file. Text values are moved out of the parser, never
// copied; nesting beyond the expected shape is refused as soon as it opens.
Result<ProjectFiles> parse_project(std::string_view json);

// Exports every sheet instance of `project` with `kicad-cli sch export svg`
// (no page selection) and answers 200 application/json
// {"sheets": {"<SVG file name without .svg>": "<SVG>", ...}} with every SVG
// kicad-cli wrote (invalid UTF-8 replaced by U+FFFD), names in byte order.
// The files are written under a fresh private directory exactly as named;
// the root's absolute path there is the only argument taken from them. The
// failures are those of export_sheet; 422 also when the SVGs together exceed
// kMaxProjectDrawingBytes. `project` must have passed parse_project.
Answer export_project(ProjectFiles project, const ServiceOptions& options, const std::atomic<bool>* cancel = nullptr);

// Runs `kicad-cli version` in a private temporary directory: 200 with the
// version, or 500 with the reason it cannot be run.
Answer kicad_cli_health(const ServiceOptions& options);

class ExportService {
 public:
  explicit ExportService(ServiceOptions options);
  ~ExportService();
  ExportService(const ExportService&) = delete;
  ExportService& operator=(const ExportService&) = delete;

  // Opens the cache folder (a problem there is logged; the cache stays in
  // memory) and binds the listening socket; returns the bound port (the
  // chosen one for port 0). Errors: "cannot listen on ADDRESS:PORT: " and
  // the system's reason.
  Result<int> bind();
  // The base URL clients use, e.g. "http://127.0.0.1:8786"; after bind().
  std::string url() const;
  // Serves until stop(); exports in progress finish, waiting ones get 503,
  // and run() returns once every connection and export has ended.
  void run();
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace quor
