// Invariants, all under mu_:
// - every key of index_ has exactly one slot in lru_ and the other way round;
// - bytes_ is the sum of the slots' bytes and, after every put() or open(),
//   at most max_bytes_;
// - a slot's bytes are the size of its file (header and content), whether
//   or not the file exists yet or the content is in memory, so the folder
//   never holds more than the bound either;
// - a slot without an entry exists only with a folder (its file was indexed
//   by open() and not read yet).
//
// The folder, "<parent>/quor-sheet-export", holds:
//   "lock"                      empty; flock'ed by the cache that uses the folder
//   "<key>.entry"               one entry:
//       "quor-sheet-export cache 1\n"
//       "<key> <svg bytes> <gzip bytes> <sha-256 of the content>\n"
//       content: the SVG, then its gzip form
//   "<key>.entry.tmp-<digits>"  an entry being written, renamed into place
//                               when complete
// Only names of these forms are ever removed; every other file is left alone.
#include "export_service/cache.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <vector>

#include "util/gzip.h"
#include "util/sha256.h"
#include "util/io.h"

namespace quor {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kMagic = "quor-sheet-export cache 1\n";
constexpr std::string_view kSuffix = ".entry";
constexpr std::string_view kTempMarker = ".tmp-";
constexpr const char* kLockName = "lock";


bool is_key(std::string_view s) {
  return s.size() == 64 && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// "<key>.entry"
bool is_entry_name(std::string_view name) {
  return name.size() == 64 + kSuffix.size() && name.ends_with(kSuffix) && is_key(name.substr(0, 64));
}

// "<key>.entry.tmp-<digits>"
bool is_temp_name(std::string_view name) {
  const std::size_t head = 64 + kSuffix.size() + kTempMarker.size();
  if (name.size() <= head || !is_entry_name(name.substr(0, 64 + kSuffix.size()))) return false;
  if (name.substr(64 + kSuffix.size(), kTempMarker.size()) != kTempMarker) return false;
  const std::string_view tail = name.substr(head);
  return std::all_of(tail.begin(), tail.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string entry_name(const std::string& key) { return key + std::string(kSuffix); }

std::string mode_text(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

// Creates `path` and its missing parents, each new one with mode 0700;
// leaves existing folders as they are. The reason when it cannot.
std::optional<std::string> make_folders(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return std::nullopt;
  if (errno != ENOENT) return path + ": " + std::strerror(errno);
  if (const auto slash = path.find_last_of('/'); slash != std::string::npos && slash > 0) {
    if (auto problem = make_folders(path.substr(0, slash))) return problem;
  }
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
    return "cannot create " + path + ": " + std::strerror(errno);
  }
  return std::nullopt;
}

std::size_t digits(std::size_t v) { return std::to_string(v).size(); }

// The size of an entry's file: the two header lines and the content.
std::size_t stored_size(const ExportCache::Entry& e) {
  return kMagic.size() + 64 + 1 + digits(e.svg_size) + 1 + digits(e.data.size() - e.svg_size) + 1 + 64 + 1 +
         e.data.size();
}


// The bytes of the file `name` in the folder `dir_fd` when it is a regular
// file of this user (not a link, a device or a pipe) of at most `max_bytes`;
// nothing is read otherwise, and never more than its size when opened.
std::optional<std::string> read_entry_file(int dir_fd, const std::string& name, std::size_t max_bytes) {
  const int fd = ::openat(dir_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || st.st_size < 0 ||
      static_cast<std::uintmax_t>(st.st_size) > max_bytes) {
    ::close(fd);
    return std::nullopt;
  }
  std::string data(static_cast<std::size_t>(st.st_size), '\0');
  std::size_t got = 0;
  while (got < data.size()) {
    const ssize_t n = ::read(fd, data.data() + got, data.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;  // cut short meanwhile: the hash check refuses it
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  data.resize(got);
  return data;
}

// The entry stored in `file` under `key`, or nothing when the file does not
// have the expected form, belongs to another key or its content does not
// match its hash.
std::shared_ptr<const ExportCache::Entry> parse_file(std::string file, const std::string& key) {
  if (!file.starts_with(kMagic)) return nullptr;
  const std::size_t eol = file.find('\n', kMagic.size());
  if (eol == std::string::npos) return nullptr;
  const std::string_view line = std::string_view(file).substr(kMagic.size(), eol - kMagic.size());
  // "<key> <svg bytes> <gzip bytes> <hash>"
  if (line.size() < 64 + 1 || line.substr(0, 64) != key || line[64] != ' ') return nullptr;
  std::size_t svg_size = 0, gzip_size = 0;
  const char* p = line.data() + 65;
  const char* end = line.data() + line.size();
  auto r = std::from_chars(p, end, svg_size);
  if (r.ec != std::errc{} || r.ptr == end || *r.ptr != ' ') return nullptr;
  r = std::from_chars(r.ptr + 1, end, gzip_size);
  if (r.ec != std::errc{} || r.ptr == end || *r.ptr != ' ') return nullptr;
  const std::string_view hash(r.ptr + 1, static_cast<std::size_t>(end - r.ptr - 1));
  const std::size_t content = eol + 1;
  if (file.size() - content != svg_size + gzip_size || svg_size + gzip_size < svg_size) return nullptr;
  if (sha256_hex({std::string_view(file).substr(content)}) != hash) return nullptr;
  auto entry = std::make_shared<ExportCache::Entry>();
  file.erase(0, content);
  entry->data = std::move(file);
  entry->svg_size = svg_size;
  return entry;
}

}  // namespace

std::string export_key(std::string_view kicad_version, std::string_view file_name, std::string_view sheet) {
  return sha256_hex({"quor-sheet-export key 1: kicad-cli sch export svg --pages 1", kicad_version, file_name,
                     sheet});
}

std::string netlist_key(std::string_view kicad_version, std::string_view file_name, std::string_view sheet) {
  return sha256_hex({"quor-sheet-export key 1: kicad-cli sch export netlist", kicad_version, file_name, sheet});
}

namespace {

std::string files_key(std::string_view format, std::string_view kicad_version, std::string_view root,
                      const std::map<std::string, std::string>& files) {
  Sha256 digest;
  // Parts end with a NUL (names and versions hold none); a file's text is
  // preceded by its length, so no two projects give the same bytes.
  auto add = [&](std::string_view part) {
    digest.update(part);
    digest.update(std::string_view("", 1));
  };
  add(format);
  add(kicad_version);
  add(root);
  for (const auto& [name, text] : files) {
    add(name);
    add(std::to_string(text.size()));
    digest.update(text);
  }
  return digest.hex();
}

}  // namespace

std::string project_export_key(std::string_view kicad_version, std::string_view root,
                               const std::map<std::string, std::string>& files) {
  return files_key("quor-sheet-export key 1: kicad-cli sch export svg of a whole project", kicad_version, root,
                   files);
}

std::string project_netlist_key(std::string_view kicad_version, std::string_view root,
                                const std::map<std::string, std::string>& files) {
  return files_key("quor-sheet-export key 1: kicad-cli sch export netlist of a whole project", kicad_version, root,
                   files);
}

ExportCache::ExportCache(std::size_t max_bytes, std::string parent)
    : max_bytes_(max_bytes), parent_(max_bytes > 0 ? std::move(parent) : std::string()) {}

ExportCache::~ExportCache() {
  if (dir_fd_ >= 0) ::close(dir_fd_);
  if (lock_fd_ >= 0) ::close(lock_fd_);  // gives up the lock
}

void ExportCache::remove_files(const std::vector<std::string>& names) const {
  for (const auto& name : names) ::unlinkat(dir_fd_, name.c_str(), 0);
}

// Marks the entry's file as recently used, for the order after a restart.
void ExportCache::touch(const std::string& name) const {
  ::utimensat(dir_fd_, name.c_str(), nullptr, AT_SYMLINK_NOFOLLOW);
}

std::shared_ptr<const ExportCache::Entry> ExportCache::make_entry(std::string_view svg) {
  auto entry = std::make_shared<Entry>();
  const std::string packed = gzip_compress(svg);
  entry->data.reserve(svg.size() + packed.size());
  entry->data.append(svg);
  entry->data.append(packed);
  entry->svg_size = svg.size();
  return entry;
}

std::shared_ptr<const ExportCache::Entry> ExportCache::plain_entry(std::string text) {
  auto entry = std::make_shared<Entry>();
  entry->svg_size = text.size();
  entry->data = std::move(text);
  return entry;
}

std::optional<std::string> ExportCache::open() {
  if (parent_.empty()) return std::nullopt;
  std::string parent = parent_;
  while (parent.size() > 1 && parent.back() == '/') parent.pop_back();
  const std::string folder = (parent == "/" ? "" : parent) + "/" + kFolderName;
  const auto refused = [&](const std::string& why) { return "cannot use the cache folder " + folder + ": " + why; };
  const uid_t me = ::geteuid();
  const auto owner_text = [&](uid_t uid) {
    return "uid " + std::to_string(uid) + ", not this user (uid " + std::to_string(me) + ")";
  };

  // The parent: whoever can replace the folder in it owns the cache.
  if (auto problem = make_folders(parent)) return refused(*problem);
  struct stat st {};
  if (::stat(parent.c_str(), &st) != 0) return refused(parent + ": " + std::strerror(errno));
  if (!S_ISDIR(st.st_mode)) return refused(parent + " is not a folder");
  if (st.st_uid != me && st.st_uid != 0) return refused(parent + " belongs to " + owner_text(st.st_uid) + " or root");
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (st.st_mode & S_ISVTX) == 0) {
    return refused(parent + " can be written by others and has no sticky bit (mode " + mode_text(st.st_mode) + ")");
  }

  // The folder itself: made here, or found as this user left it.
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return refused(std::strerror(errno));
  const int dir_fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dir_fd < 0) {
    return refused(errno == ELOOP || errno == ENOTDIR ? "not a folder (a link or a file)" : std::strerror(errno));
  }
  const auto give_up = [&](const std::string& why) {
    ::close(dir_fd);
    return refused(why);
  };
  if (::fstat(dir_fd, &st) != 0) return give_up(std::strerror(errno));
  if (st.st_uid != me) return give_up("it belongs to " + owner_text(st.st_uid));
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return give_up("group or others can write it (mode " + mode_text(st.st_mode) + ")");
  }

  // One cache at a time: the lock lasts as long as its descriptor.
  const int lock_fd = ::openat(dir_fd, kLockName, O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
  if (lock_fd < 0) return give_up(std::string("cannot open its lock file: ") + std::strerror(errno));
  struct stat lock_st {};
  if (::fstat(lock_fd, &lock_st) != 0 || !S_ISREG(lock_st.st_mode) || lock_st.st_uid != me) {
    ::close(lock_fd);
    return give_up("its lock file is not a file of this user");
  }
  if (::flock(lock_fd, LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    ::close(lock_fd);
    return give_up(err == EWOULDBLOCK ? "it is in use by another quor-sheet-export"
                                      : std::string("cannot lock it: ") + std::strerror(err));
  }

  struct Found {
    std::string key;
    std::size_t bytes;
    std::int64_t used_ns;
  };
  std::vector<Found> found;
  const int list_fd = ::dup(dir_fd);
  DIR* dir = list_fd >= 0 ? ::fdopendir(list_fd) : nullptr;
  if (!dir) {
    const int err = errno;
    if (list_fd >= 0) ::close(list_fd);
    ::close(lock_fd);
    return give_up(std::string("cannot read it: ") + std::strerror(err));
  }
  while (const dirent* e = ::readdir(dir)) {
    const std::string name = e->d_name;
    // With the lock held nobody else writes here: a temporary file is what
    // an interrupted write left.
    if (is_temp_name(name)) {
      ::unlinkat(dir_fd, name.c_str(), 0);
      continue;
    }
    struct stat file {};
    if (!is_entry_name(name) || ::fstatat(dir_fd, name.c_str(), &file, AT_SYMLINK_NOFOLLOW) != 0) continue;
    // Never served (get() refuses them too): left alone.
    if (!S_ISREG(file.st_mode) || file.st_uid != me || static_cast<std::uintmax_t>(file.st_size) > max_bytes_) continue;
    found.push_back({name.substr(0, 64), static_cast<std::size_t>(file.st_size),
                     static_cast<std::int64_t>(file.st_mtim.tv_sec) * 1000000000 + file.st_mtim.tv_nsec});
  }
  ::closedir(dir);

  folder_ = folder;
  dir_fd_ = dir_fd;
  lock_fd_ = lock_fd;
  std::sort(found.begin(), found.end(), [](const Found& a, const Found& b) { return a.used_ns > b.used_ns; });
  std::vector<std::string> doomed;
  {
    std::lock_guard lock(mu_);
    for (auto& f : found) {
      if (index_.contains(f.key)) continue;
      lru_.push_back(Slot{f.key, f.bytes, nullptr});
      index_.emplace(f.key, std::prev(lru_.end()));
      bytes_ += f.bytes;
    }
    evict_over_bound_locked(doomed);
  }
  remove_files(doomed);
  return std::nullopt;
}

void ExportCache::erase_locked(const std::string& key) {
  const auto it = index_.find(key);
  if (it == index_.end()) return;
  bytes_ -= it->second->bytes;
  lru_.erase(it->second);
  index_.erase(it);
}

void ExportCache::evict_over_bound_locked(std::vector<std::string>& doomed_files) {
  while (bytes_ > max_bytes_ && !lru_.empty()) {
    const Slot& oldest = lru_.back();
    if (!folder_.empty()) doomed_files.push_back(entry_name(oldest.key));
    bytes_ -= oldest.bytes;
    index_.erase(oldest.key);
    lru_.pop_back();
  }
}

std::shared_ptr<const ExportCache::Entry> ExportCache::get_in_memory(const std::string& key) {
  std::lock_guard lock(mu_);
  const auto it = index_.find(key);
  if (it == index_.end() || !it->second->entry) return nullptr;
  lru_.splice(lru_.begin(), lru_, it->second);
  return it->second->entry;
}

std::shared_ptr<const ExportCache::Entry> ExportCache::get(const std::string& key) {
  if (!enabled()) return nullptr;
  {
    std::lock_guard lock(mu_);
    const auto it = index_.find(key);
    if (it == index_.end()) return nullptr;
    lru_.splice(lru_.begin(), lru_, it->second);
    if (it->second->entry) {
      if (!folder_.empty()) touch(entry_name(key));
      return it->second->entry;
    }
  }
  // Only on disk: read and check it without holding the lock.
  const std::string name = entry_name(key);
  std::shared_ptr<const Entry> entry;
  if (auto file = read_entry_file(dir_fd_, name, max_bytes_)) entry = parse_file(std::move(*file), key);
  std::lock_guard lock(mu_);
  const auto it = index_.find(key);
  if (!entry) {
    if (it != index_.end() && !it->second->entry) {
      erase_locked(key);
      ::unlinkat(dir_fd_, name.c_str(), 0);
    }
    return nullptr;
  }
  touch(name);
  if (it == index_.end()) return entry;  // evicted meanwhile: still good for this answer
  if (!it->second->entry) it->second->entry = entry;
  return it->second->entry;
}

void ExportCache::put(const std::string& key, std::shared_ptr<const Entry> entry) {
  if (!enabled() || !entry) return;
  const std::size_t bytes = stored_size(*entry);
  if (bytes > max_bytes_) return;
  std::vector<std::string> doomed;
  {
    std::lock_guard lock(mu_);
    erase_locked(key);
    lru_.push_front(Slot{key, bytes, std::move(entry)});
    index_.emplace(key, lru_.begin());
    bytes_ += bytes;
    evict_over_bound_locked(doomed);
  }
  remove_files(doomed);
}

void ExportCache::persist(const std::string& key, const std::shared_ptr<const Entry>& entry) {
  if (folder_.empty() || !entry) return;
  {
    std::lock_guard lock(mu_);
    const auto it = index_.find(key);
    if (it == index_.end() || it->second->entry != entry) return;
  }
  const std::string header = std::string(kMagic) + key + " " + std::to_string(entry->svg_size) + " " +
                             std::to_string(entry->data.size() - entry->svg_size) + " " +
                             sha256_hex({entry->data}) + "\n";
  std::random_device rd;
  const std::string final_name = entry_name(key);
  const std::string temp_name = final_name + std::string(kTempMarker) + std::to_string(rd());
  const int fd = ::openat(dir_fd_, temp_name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return;
  const bool written = !write_all(fd, header) && !write_all(fd, entry->data);
  if (::close(fd) != 0 || !written || ::renameat(dir_fd_, temp_name.c_str(), dir_fd_, final_name.c_str()) != 0) {
    ::unlinkat(dir_fd_, temp_name.c_str(), 0);
    return;
  }
  // Evicted while the file was written: the file must not outlive its slot.
  std::lock_guard lock(mu_);
  const auto it = index_.find(key);
  if (it == index_.end() || it->second->entry != entry) ::unlinkat(dir_fd_, final_name.c_str(), 0);
}

void ExportCache::count(bool hit) {
  std::lock_guard lock(mu_);
  ++(hit ? hits_ : misses_);
}

ExportCache::Stats ExportCache::stats() const {
  std::lock_guard lock(mu_);
  return Stats{index_.size(), bytes_, max_bytes_, hits_, misses_};
}

}  // namespace quor
