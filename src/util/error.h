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

}  // namespace quor
