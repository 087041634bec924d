// The body of the project route: a JSON object of a project's files and the
// name of its root sheet, read into memory with every name checked; a gzip
// body is inflated as the parser reads it, so its JSON text is never held
// whole, only the files parsed from it. Pure functions, thread-safe.
#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "export_service/budget.h"
#include "util/error.h"

namespace quor {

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

// Why a project body was refused.
enum class BodyFault {
  kInvalid,     // not gzip, not JSON, or not the expected object: 400
  kTooLarge,    // the JSON text is longer than the bound: 413
  kOverBudget,  // the service could not hold more body bytes: 503
};
struct BodyError {
  BodyFault fault = BodyFault::kInvalid;
  std::string reason;  // one line
};

// parse_project on the body as sent (`gzip`: one or more gzip members one
// after the other, inflated as the parser asks for more). At most
// `max_text_bytes` of JSON text are read (kTooLarge beyond). `charge` (when
// given) pays for the JSON text: twice while the parser runs (its lexer
// keeps a copy of the token in progress), once when it returns (the files
// parsed). The expected length (the body's, or the one its gzip trailer
// states, within the bound) is charged before reading starts, and text
// beyond it as it is read, 64 KiB at a time; when the charge cannot grow,
// reading stops with kOverBudget.
std::expected<ProjectFiles, BodyError> read_project_body(std::string_view body, bool gzip,
                                                         std::size_t max_text_bytes, BodyCharge* charge = nullptr);

// `s` for a one-line message: in double quotes, cut after about 200 bytes,
// with quotes, backslashes and control characters escaped as in JSON.
std::string shown_quoted(std::string_view s);

}  // namespace quor
