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
// Each request is answered by the installed KiCad that fits its design
// (kicads.h: the one that saved it, else the oldest that reads it); a
// design newer than every installation is refused with 422 before any
// kicad-cli runs, and /health answers from what is known, running nothing.
//
// Finished exports are kept in a content-addressed cache (cache.h): the same
// sheet under the same name with the same kicad-cli is answered without
// running kicad-cli again, and identical requests that arrive while one is
// exporting wait for that export. An export whose every client has left is
// stopped (its process group killed, its directory removed).
//
// Only requests for this machine and from no web page are served (403
// otherwise, see util/access.h), so no page in the user's browser can drive
// the service. Request bodies, as sent, inflated and parsed, count against
// one memory budget until their export is done with them (503 with
// Retry-After beyond it, see budget.h).
//
// Every connection has a deadline for its request and its answer, and a
// body must keep arriving at a minimum rate, so slow clients cannot hold
// the service; each connection is served on its own thread, up to
// max_connections at once.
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

#include "export_service/kicad_export.h"
#include "export_service/options.h"
#include "util/error.h"

namespace quor {

// The folder the cache keeps its own folder in (ExportCache::kFolderName)
// when none is given: $XDG_CACHE_HOME (when absolute), else ~/.cache; empty
// when neither is known.
std::string default_cache_folder();

class ExportService {
 public:
  explicit ExportService(ServiceOptions options);
  ~ExportService();
  ExportService(const ExportService&) = delete;
  ExportService& operator=(const ExportService&) = delete;

  // Opens the cache folder (a problem there, such as a folder another user
  // could write or one another service uses, is logged in one line; the
  // cache stays in memory) and binds the listening socket; returns the bound port (the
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
