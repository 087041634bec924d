// Client of the sheet export service (`quor-sheet-export`, or another one at
// KICAD_SERVICE_API): posts a schematic and returns KiCad's SVG drawing of
// it. Each call builds its own HTTP client; the built-in trusted roots are
// parsed once per process, on the first TLS connection. Safe to call from
// several threads at once. Errors carry causes that say what went wrong and
// what to do (the service's own reason for an error status, the address
// tried for a refused connection).
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "util/error.h"

namespace quor {

struct ExportOptions {
  // Service base; when absent, KICAD_SERVICE_API or the built-in default.
  std::optional<std::string> base{};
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
};

// The base from KICAD_SERVICE_API (unless unset or not valid UTF-8) or the
// built-in default, with all trailing "/" removed.
std::string export_service_base();

// POSTs `sheet` to base + "/kicad/sch/export/svg" and returns the answer text
// (invalid UTF-8 replaced by U+FFFD), which is guaranteed to contain "<path".
Result<std::string> export_sheet_svg(std::string_view sheet, const ExportOptions& options = {});

}  // namespace quor
