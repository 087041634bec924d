// Output files that are replaced whole or not at all. Each file is written to
// a temporary file in its target's folder, flushed to the disk and then
// renamed over the target, so a failure at any point (a full disk, a size
// limit, a folder that turned read-only) leaves the previous file byte for
// byte as it was and no temporary file behind. Several files are committed
// together: all are written first and renamed only when every write
// succeeded. Thread-safe (no shared state); paths are raw bytes.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "util/error.h"

namespace quor {

struct FileWrite {
  std::string path;
  std::string_view bytes;
};

// Writes every file of `files`; on success every target holds its new bytes,
// on failure every target is as it was. A new file gets read and write
// permission for everybody less the file-creation mask; a replaced file keeps
// its permission bits. A target that is a symbolic link to an existing file
// replaces that file and keeps the link. Errors: "write " + path (shown as
// lossy UTF-8), caused by what went wrong and what to do.
Result<void> write_files_atomically(std::span<const FileWrite> files);

inline Result<void> write_file_atomically(const std::string& path, std::string_view bytes) {
  const FileWrite one{path, bytes};
  return write_files_atomically({&one, 1});
}

// Checks, before a long piece of work, that `path` could be written now: it
// is not a folder, and its folder exists and lets this process create files.
// The error has the same form as write_files_atomically's.
Result<void> check_writable(const std::string& path);

}  // namespace quor
