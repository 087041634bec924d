/*
 * Writes text to a descriptor in full, and reads a regular file into memory under a size cap,
 * where the path overload opens and closes the descriptor that the other overload checks and
 * reads.
 */
#include "util/io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace quor {

std::optional<std::string> write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::strerror(errno);
    }
    // A write may take only part of the text: if 10 of 25 bytes went out, the next round sends the
    // other 15.
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return std::nullopt;
}

std::expected<BoundedFile, BoundedReadError> read_bounded(int fd, std::uint64_t max_bytes) {
  using Kind = BoundedReadError::Kind;
  const auto system = [] { return std::unexpected(BoundedReadError{.kind = Kind::kSystem, .error = errno}); };
  struct stat st {};
  if (::fstat(fd, &st) != 0) return system();
  if (S_ISDIR(st.st_mode)) return std::unexpected(BoundedReadError{.kind = Kind::kSystem, .error = EISDIR});
  if (!S_ISREG(st.st_mode)) return std::unexpected(BoundedReadError{.kind = Kind::kNotRegular, .mode = st.st_mode});
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (size > max_bytes) return std::unexpected(BoundedReadError{.kind = Kind::kTooBig, .size = size});
  BoundedFile file{{}, st.st_dev, st.st_ino};
  file.text.reserve(static_cast<std::size_t>(size));
  char buffer[1 << 16];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return system();
    if (n == 0) break;
    file.text.append(buffer, static_cast<std::size_t>(n));
    // The file can grow after fstat, so the cap is checked again after each chunk; the text
    // overshoots it by at most one buffer.
    if (file.text.size() > max_bytes)
      return std::unexpected(BoundedReadError{.kind = Kind::kTooBig, .size = file.text.size(), .grew = true});
  }
  return file;
}

std::expected<BoundedFile, BoundedReadError> read_bounded(const std::string& path, std::uint64_t max_bytes) {
  // O_NONBLOCK keeps the open of a FIFO without a writer from blocking, so the type check gets to
  // refuse it.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return std::unexpected(BoundedReadError{.kind = BoundedReadError::Kind::kSystem, .error = errno});
  auto file = read_bounded(fd, max_bytes);
  ::close(fd);
  return file;
}

}  // namespace quor
