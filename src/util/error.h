// The one error type of the program: a human-readable message plus, when the
// failure wraps lower ones, their messages as causes (outermost first).
// Operations return Result<T>; only the driver prints errors and picks the
// exit status. Plain value types, safe to copy between threads.
#pragma once

#include <expected>
#include <string>
#include <utility>
#include <vector>

namespace quor {

struct Error {
  std::string message;
  std::vector<std::string> causes;

  Error() = default;
  explicit Error(std::string msg) : message(std::move(msg)) {}
  Error(std::string msg, std::string cause) : message(std::move(msg)), causes{std::move(cause)} {}
};

template <class T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(std::string message) { return std::unexpected(Error(std::move(message))); }

// The message and its causes on one line, joined by ": ", for answers that
// carry an error as one text (the command line prints the causes below the
// message instead):
//   quor-sheet-export: http://127.0.0.1:8786/kicad/sch/export/svg: status code 422: kicad-cli cannot read the sheet: ...
inline std::string error_line(const Error& error) {
  std::string out = error.message;
  for (const std::string& cause : error.causes) out.append(": ").append(cause);
  return out;
}

}  // namespace quor
