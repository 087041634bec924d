// quor-sheet-export: a local HTTP service that answers
// POST /kicad/sch/export/svg by running KiCad's own `kicad-cli sch export svg`
// on the posted sheet and returning the root sheet's SVG. Every export runs
// in a fresh private temporary directory (also the child's HOME and TMPDIR)
// that is removed afterwards; nothing from a request is ever used as a path
// or an argument. Exports are bounded in time, body size and concurrency.
//
// ExportService is driven from one thread (bind, then run); stop() may be
// called from any thread. export_sheet() is safe to call concurrently.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "util/error.h"

namespace quor {

struct ServiceOptions {
  std::string bind_address = "127.0.0.1";
  int port = 8786;  // 0 = any free port
  std::size_t max_body_bytes = 16 * 1024 * 1024;
  int max_concurrent = 2;  // exports running at once
  int queue = 8;           // exports waiting for a slot; beyond that: 503
  std::chrono::seconds export_timeout{120};
  std::string kicad_cli = "kicad-cli";  // program name (found on PATH) or path
};

// One HTTP answer: status, content type and body.
struct Answer {
  int status = 500;
  std::string content_type;
  std::string body;
};

// Exports `sheet` (the .kicad_sch text) with kicad-cli and answers with the
// SVG (200), or with a one-line text/plain reason: 400 empty or non-UTF-8
// body, 422 a sheet KiCad cannot read (KiCad's message), 504 the export
// timed out (the child is killed), 500 kicad-cli cannot be run or failed.
// Does not apply the size or concurrency limits; the server does.
Answer export_sheet(std::string_view sheet, const ServiceOptions& options);

// Runs `kicad-cli version` in a private temporary directory: 200 with the
// version, or 500 with the reason it cannot be run.
Answer kicad_cli_health(const ServiceOptions& options);

class ExportService {
 public:
  explicit ExportService(ServiceOptions options);
  ~ExportService();
  ExportService(const ExportService&) = delete;
  ExportService& operator=(const ExportService&) = delete;

  // Binds the listening socket; returns the bound port (the chosen one for
  // port 0). Errors: "cannot listen on ADDRESS:PORT: " and the system's reason.
  Result<int> bind();
  // The base URL clients use, e.g. "http://127.0.0.1:8786"; after bind().
  std::string url() const;
  // Serves until stop(); exports in progress finish, waiting ones get 503.
  void run();
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace quor
