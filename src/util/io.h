// Reading and writing files through file descriptors: whole writes, and
// whole reads of regular files up to a size bound. Thread-safe.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace quor {

// Writes all of `text` to `fd`, retrying short and interrupted writes; the
// system's reason (strerror text) when a write fails.
std::optional<std::string> write_all(int fd, std::string_view text);

// A regular file read whole, with the identity of the file it came from.
struct BoundedFile {
  std::string text;
  dev_t device = 0;
  ino_t inode = 0;
};

// Why read_bounded gave no text; callers phrase it for their users.
struct BoundedReadError {
  enum class Kind {
    kSystem,      // a call failed: `error` holds errno (EISDIR for a folder)
    kNotRegular,  // neither a regular file nor a folder: `mode` holds its st_mode
    kTooBig,      // `size` bytes, more than the limit
  };
  Kind kind = Kind::kSystem;
  int error = 0;
  mode_t mode = 0;
  std::uint64_t size = 0;
  // kTooBig: the file was within the limit when opened and grew past it
  // while being read; `size` is how much had been read.
  bool grew = false;
};

// Reads the regular file open at `fd` whole (the descriptor stays open).
// A file of more than `max_bytes` is refused by its size before anything is
// read, and again as soon as it grows past the limit while being read, so a
// device such as /dev/zero or a growing file cannot fill the memory.
std::expected<BoundedFile, BoundedReadError> read_bounded(int fd, std::uint64_t max_bytes);

// Opens `path` read-only and reads it as read_bounded does. The open does
// not block (a named pipe without a writer is refused as not regular, not
// waited for) and never makes a terminal the controlling one.
std::expected<BoundedFile, BoundedReadError> read_bounded(const std::string& path, std::uint64_t max_bytes);

}  // namespace quor
