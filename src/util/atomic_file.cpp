#include "util/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <random>
#include <vector>

#include "util/io.h"
#include "util/text.h"

namespace quor {
namespace {

// Leaves room in a 255-byte file name for the temporary name's dot, random
// part and suffix.
constexpr std::size_t kMaxStemInTempName = 200;

std::string shown(std::string_view path) { return utf8_lossy(path); }

// Where the bytes for `path` go: the file a symbolic link points to when it
// exists (so the link stays a link), else `path` itself.
std::string resolve(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    if (char* real = ::realpath(path.c_str(), nullptr)) {
      std::string out(real);
      std::free(real);
      return out;
    }
  }
  return path;
}

std::string folder_of(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string name_of(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

Error write_error(const std::string& path, std::string cause) {
  return Error("write " + (path.empty() ? std::string("\"\"") : shown(path)), std::move(cause));
}

// The folder named in messages: the one the user typed unless a link led
// elsewhere.
std::string shown_folder(const std::string& path, const std::string& target) {
  return shown(folder_of(target == path ? path : target));
}

std::string random_tag() {
  static constexpr char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  std::random_device rd;
  std::string tag;
  for (int i = 0; i < 8; ++i) tag += kDigits[rd() % 36];
  return tag;
}

struct Pending {
  std::string path;    // as given, for messages
  std::string target;  // where the file goes
  std::string temp;    // the new bytes, until renamed
  enum { kWritten, kExchanged, kCreated, kReplaced } state = kWritten;
};

void remove_quietly(const std::string& path) { ::unlink(path.c_str()); }

void sync_folder(const std::string& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);  // best effort: some file systems refuse to sync folders
  ::close(fd);
}

// Writes `bytes` to a new temporary file beside `p.target`, flushed to the
// disk, with the permission bits of the file it will replace.
Result<void> write_temp(Pending& p, std::string_view bytes) {
  const std::string folder = folder_of(p.target);
  const std::string stem = name_of(p.target).substr(0, kMaxStemInTempName);
  int fd = -1;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    p.temp = (folder == "/" ? "" : folder) + "/." + stem + "." + random_tag() + ".tmp";
    fd = ::open(p.temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) {
    const int e = errno;
    p.temp.clear();
    return std::unexpected(write_error(p.path, "cannot create a file in the folder " +
                                                   shown_folder(p.path, p.target) + ": " + std::strerror(e)));
  }
  struct stat old;
  std::optional<std::string> err;
  if (::stat(p.target.c_str(), &old) == 0 && S_ISREG(old.st_mode) && ::fchmod(fd, old.st_mode & 0777) != 0)
    err = std::strerror(errno);
  if (!err) err = write_all(fd, bytes);
  if (!err && ::fsync(fd) != 0) err = std::strerror(errno);
  if (::close(fd) != 0 && !err) err = std::strerror(errno);
  if (err) {
    remove_quietly(p.temp);
    p.temp.clear();
    return std::unexpected(write_error(p.path, *err + "; nothing was changed"));
  }
  return {};
}

// Puts the temporary file in place. An existing target is swapped with it,
// so the old file stays reachable under the temporary name until every file
// of the set is in place.
bool place(Pending& p) {
  struct stat st;
  const bool exists = ::lstat(p.target.c_str(), &st) == 0;
  const unsigned flags = exists ? RENAME_EXCHANGE : RENAME_NOREPLACE;
  if (::renameat2(AT_FDCWD, p.temp.c_str(), AT_FDCWD, p.target.c_str(), flags) == 0) {
    p.state = exists ? Pending::kExchanged : Pending::kCreated;
    return true;
  }
  // File systems without these flags: a plain rename, which cannot be undone.
  if (errno != EINVAL && errno != ENOSYS && errno != EEXIST) return false;
  if (::rename(p.temp.c_str(), p.target.c_str()) != 0) return false;
  p.state = Pending::kReplaced;
  p.temp.clear();
  return true;
}

// Undoes place(): the old file goes back, a created one goes away.
void unplace(Pending& p) {
  if (p.state == Pending::kExchanged &&
      ::renameat2(AT_FDCWD, p.temp.c_str(), AT_FDCWD, p.target.c_str(), RENAME_EXCHANGE) == 0) {
    p.state = Pending::kWritten;
  } else if (p.state == Pending::kCreated) {
    remove_quietly(p.target);
    p.state = Pending::kWritten;
  }
}

}  // namespace

Result<void> check_writable(const std::string& path) {
  if (path.empty()) return std::unexpected(write_error(path, "the path is empty: give a file name"));
  const std::string target = resolve(path);
  struct stat st;
  if (name_of(target).empty() || (::stat(target.c_str(), &st) == 0 && S_ISDIR(st.st_mode)))
    return std::unexpected(write_error(path, shown(path) + " is a folder: remove it or choose another path"));
  const std::string folder = folder_of(target);
  const std::string folder_text = shown_folder(path, target);
  if (::stat(folder.c_str(), &st) != 0) {
    const int e = errno;
    if (e == ENOENT) {
      return std::unexpected(write_error(
          path, "the folder " + folder_text + " does not exist: create it or choose another path"));
    }
    return std::unexpected(
        write_error(path, "cannot reach the folder " + folder_text + ": " + std::strerror(e)));
  }
  if (!S_ISDIR(st.st_mode))
    return std::unexpected(write_error(path, folder_text + " is not a folder: choose another path"));
  if (::faccessat(AT_FDCWD, folder.c_str(), W_OK | X_OK, AT_EACCESS) != 0) {
    return std::unexpected(write_error(path, "cannot create files in the folder " + folder_text + ": " +
                                                 std::strerror(errno) +
                                                 ": choose another path or make the folder writable"));
  }
  // A file made read-only stays protected, as when it was overwritten in place.
  if (::stat(target.c_str(), &st) == 0 && ::faccessat(AT_FDCWD, target.c_str(), W_OK, AT_EACCESS) != 0) {
    return std::unexpected(write_error(path, shown(path) + " cannot be replaced: " + std::strerror(errno) +
                                                 ": make it writable or choose another path"));
  }
  return {};
}

Result<void> write_files_atomically(std::span<const FileWrite> files) {
  std::vector<Pending> pending;
  pending.reserve(files.size());
  auto discard = [&pending] {
    for (auto it = pending.rbegin(); it != pending.rend(); ++it) unplace(*it);
    for (const Pending& p : pending)
      if (!p.temp.empty()) remove_quietly(p.temp);
  };

  for (const FileWrite& f : files) {
    if (auto ok = check_writable(f.path); !ok) {
      discard();
      return ok;
    }
    pending.push_back({f.path, resolve(f.path), {}});
    if (auto ok = write_temp(pending.back(), f.bytes); !ok) {
      discard();
      return ok;
    }
  }
  for (Pending& p : pending) {
    if (!place(p)) {
      const int e = errno;
      discard();
      return std::unexpected(write_error(p.path, std::string(std::strerror(e)) + "; nothing was changed"));
    }
  }
  // Every file is in place: drop the old ones and make the names durable.
  std::vector<std::string> folders;
  for (Pending& p : pending) {
    if (p.state == Pending::kExchanged) remove_quietly(p.temp);
    const std::string folder = folder_of(p.target);
    if (std::find(folders.begin(), folders.end(), folder) == folders.end()) folders.push_back(folder);
  }
  for (const std::string& folder : folders) sync_folder(folder);
  return {};
}

}  // namespace quor
