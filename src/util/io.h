// Writing to file descriptors. Thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quor {

// Writes all of `text` to `fd`, retrying short and interrupted writes; the
// system's reason (strerror text) when a write fails.
std::optional<std::string> write_all(int fd, std::string_view text);

}  // namespace quor
