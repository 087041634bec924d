// The one error type of the program: a human-readable message plus, when the
// failure wraps lower ones, their messages as causes (outermost first), and a
// kind for the callers that must tell failures apart (they branch on the
// kind, never on the text). Operations return Result<T>; only the driver
// prints errors and picks the exit status. Plain value types, safe to copy
// between threads.
#pragma once

#include <expected>
#include <string>
#include <utility>
#include <vector>

namespace quor {

enum class ErrorKind {
  kFailed,    // the operation failed (the kind of every error not marked otherwise)
  kTerminal,  // a line could not be written to the terminal: the program must end at once
};

struct Error {
  std::string message;
  std::vector<std::string> causes;
  ErrorKind kind = ErrorKind::kFailed;

  Error() = default;
  explicit Error(std::string msg) : message(std::move(msg)) {}
  Error(std::string msg, std::string cause) : message(std::move(msg)), causes{std::move(cause)} {}
  Error(ErrorKind k, std::string msg) : message(std::move(msg)), kind(k) {}

  bool is_terminal() const { return kind == ErrorKind::kTerminal; }
};

template <class T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(std::string message) { return std::unexpected(Error(std::move(message))); }
inline std::unexpected<Error> fail(ErrorKind kind, std::string message) {
  return std::unexpected(Error(kind, std::move(message)));
}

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
