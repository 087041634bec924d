// Client of the sheet export service (`quor-sheet-export`, or another one at
// the base the caller gives): posts a schematic and returns KiCad's SVG
// drawing of it. The program's entry point turns KICAD_SERVICE_API into
// ExportOptions (export_service_options); nothing here reads it. Each call
// builds its own HTTP client; the built-in trusted roots are parsed once per
// process, on the first TLS connection. Safe to call from several threads at
// once. Errors carry causes that say what went wrong and what to do (the
// service's own reason for an error status, the address tried for a refused
// connection).
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "util/error.h"

namespace quor {

// Where the service base came from. The hints of a failed connection name
// it, so the user knows what to change.
enum class BaseSource {
  kCaller,       // set by the calling code: not named
  kEnvironment,  // KICAD_SERVICE_API
  kBuiltIn,      // the default built into the program (KICAD_SERVICE_API is not set)
};

struct ExportOptions {
  // Service base; when absent, the built-in default.
  std::optional<std::string> base{};
  // Where `base` came from; an absent base counts as kBuiltIn.
  BaseSource base_source = BaseSource::kCaller;
  // Deadline over the whole exchange, redirects and body included.
  std::chrono::milliseconds deadline{30000};
  std::chrono::milliseconds connect_timeout{30000};
  // PEM certificates of the only roots trusted for https; empty = the roots
  // built into the program (parsed once per process, shared read-only).
  std::string_view trusted_roots{};
  // File name of the sheet (a path is cut to its last part; ".kicad_sch" is
  // added when missing), sent as the header X-Sheet-Name, percent-encoded,
  // so the service exports the sheet under its own name and KiCad's title
  // block shows it; empty = not sent.
  std::string sheet_name{};
  // Bodies to and from a service on this machine (a loopback address or
  // "localhost") travel as they are: there compressing and inflating them
  // costs more time than sending the bytes. True compresses them as for any
  // other host.
  bool compress_on_loopback = false;
};

// The service base for `setting`, the value of KICAD_SERVICE_API (nullptr
// when unset): the setting unless unset or not valid UTF-8, else the built-in
// default, with all trailing "/" removed; `base_source` says which.
ExportOptions export_service_options(const char* setting);

// POSTs `sheet` to base + "/kicad/sch/export/svg" and returns the answer text
// (invalid UTF-8 replaced by U+FFFD), which is guaranteed to contain "<path".
Result<std::string> export_sheet_svg(std::string_view sheet, const ExportOptions& options = {});

// Posts the project's files (relative path -> text; the root among them) to
// base + "/kicad/sch/export/project/svg" (gzip-compressed unless the service
// is on this machine, see ExportOptions::compress_on_loopback), and returns the
// drawing of every sheet instance keyed by the name kicad-cli gave its file,
// without ".svg" (see kicad_plot_stem): the root's file name without folder
// and extension for the root, then "-" and each sheet name on the way down.
// Guaranteed on success: the drawing of the root is there under that name,
// and every drawing is valid UTF-8 (the service replaces invalid bytes) and
// holds an "<svg" start tag and a later "</svg>". A drawing holds "<path" as
// soon as its sheet or its drawing sheet (frame, title block) draws anything;
// an instance of an empty sheet with an empty drawing sheet may hold none.
// The answer may take up to 512 MiB after decompression; `options.deadline`
// covers the whole exchange (a large design takes seconds: pass minutes).
// `options.sheet_name` is not used. Errors as export_sheet_svg, and a file
// text that is not valid UTF-8 fails before anything is sent.
Result<std::map<std::string, std::string>> export_project_svgs(std::string_view root,
                                                                const std::map<std::string, std::string>& files,
                                                                const ExportOptions& options = {});

// A project's request body, made once and posted for both its drawings and
// its netlist: the JSON form of root and files, gzip-compressed unless the
// service is on this machine. Errors: a file or the root that is not valid
// UTF-8.
struct ProjectRequest {
  std::string root;
  std::string body;
  bool gzip = false;
};
Result<ProjectRequest> project_request(std::string_view root, const std::map<std::string, std::string>& files,
                                       const ExportOptions& options = {});
Result<std::map<std::string, std::string>> export_project_svgs(const ProjectRequest& request,
                                                                const ExportOptions& options = {});

// KiCad's netlist (`kicad-cli sch export netlist`, its s-expression form) of
// the same inputs: POSTs `sheet` to base + "/kicad/sch/export/netlist", or
// the project's files to base + "/kicad/sch/export/project/netlist". The
// answer is guaranteed valid UTF-8 and to begin (after white space) with
// "(export". Errors as export_sheet_svg and export_project_svgs.
Result<std::string> export_sheet_netlist(std::string_view sheet, const ExportOptions& options = {});
Result<std::string> export_project_netlist(std::string_view root, const std::map<std::string, std::string>& files,
                                           const ExportOptions& options = {});
Result<std::string> export_project_netlist(const ProjectRequest& request, const ExportOptions& options = {});

}  // namespace quor
