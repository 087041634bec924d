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
// The file of an entry, "<key>.entry" in the folder:
//   "quor-sheet-export cache 1\n"
//   "<key> <svg bytes> <gzip bytes> <sha-256 of the content>\n"
//   content: the SVG, then its gzip form.
// Files are written under a temporary name and renamed into place.
#include "export_service/cache.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <random>
#include <vector>

#include "util/gzip.h"
#include "util/io.h"

namespace quor {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kMagic = "quor-sheet-export cache 1\n";
constexpr std::string_view kSuffix = ".entry";
constexpr std::string_view kTempMarker = ".tmp-";
// Temporary files older than this are left-overs of an interrupted write.
constexpr auto kStaleTemp = std::chrono::minutes(10);

std::string to_hex(const unsigned char* bytes, std::size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(2 * n, '0');
  for (std::size_t i = 0; i < n; ++i) {
    out[2 * i] = kDigits[bytes[i] >> 4];
    out[2 * i + 1] = kDigits[bytes[i] & 15];
  }
  return out;
}

bool is_key(std::string_view s) {
  return s.size() == 64 && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

std::size_t digits(std::size_t v) { return std::to_string(v).size(); }

// The size of an entry's file: the two header lines and the content.
std::size_t stored_size(const ExportCache::Entry& e) {
  return kMagic.size() + 64 + 1 + digits(e.svg_size) + 1 + digits(e.data.size() - e.svg_size) + 1 + 64 + 1 +
         e.data.size();
}


std::optional<std::string> read_whole(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  std::string data;
  if (::fstat(fd, &st) == 0 && st.st_size > 0) data.reserve(static_cast<std::size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    data.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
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

std::string sha256_hex(std::initializer_list<std::string_view> parts) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  bool ok = ctx && EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) == 1;
  bool first = true;
  for (const auto part : parts) {
    if (!first) ok = ok && EVP_DigestUpdate(ctx, "", 1) == 1;
    ok = ok && EVP_DigestUpdate(ctx, part.data(), part.size()) == 1;
    first = false;
  }
  ok = ok && EVP_DigestFinal_ex(ctx, md, &len) == 1;
  EVP_MD_CTX_free(ctx);
  if (!ok) std::abort();  // SHA-256 is always there; failing here is not a run-time condition
  return to_hex(md, len);
}

std::string export_key(std::string_view kicad_version, std::string_view file_name, std::string_view sheet) {
  return sha256_hex({"quor-sheet-export key 1: kicad-cli sch export svg --pages 1", kicad_version, file_name,
                     sheet});
}

std::string project_export_key(std::string_view kicad_version, std::string_view root,
                               const std::map<std::string, std::string>& files) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  bool ok = ctx && EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) == 1;
  // Parts end with a NUL (names and versions hold none); a file's text is
  // preceded by its length, so no two projects give the same bytes.
  auto add = [&](std::string_view part) {
    ok = ok && EVP_DigestUpdate(ctx, part.data(), part.size()) == 1 && EVP_DigestUpdate(ctx, "", 1) == 1;
  };
  add("quor-sheet-export key 1: kicad-cli sch export svg of a whole project");
  add(kicad_version);
  add(root);
  for (const auto& [name, text] : files) {
    add(name);
    add(std::to_string(text.size()));
    ok = ok && EVP_DigestUpdate(ctx, text.data(), text.size()) == 1;
  }
  ok = ok && EVP_DigestFinal_ex(ctx, md, &len) == 1;
  EVP_MD_CTX_free(ctx);
  if (!ok) std::abort();
  return to_hex(md, len);
}

ExportCache::ExportCache(std::size_t max_bytes, std::string folder)
    : max_bytes_(max_bytes), folder_(max_bytes > 0 ? std::move(folder) : std::string()) {}

std::string ExportCache::path_of(const std::string& key) const {
  return folder_ + "/" + key + std::string(kSuffix);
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

std::shared_ptr<const ExportCache::Entry> ExportCache::adopt_entry(std::string text) {
  auto entry = std::make_shared<Entry>();
  const std::string packed = gzip_compress(text);
  entry->svg_size = text.size();
  entry->data = std::move(text);
  entry->data.append(packed);
  return entry;
}

std::optional<std::string> ExportCache::open() {
  if (folder_.empty()) return std::nullopt;
  std::error_code ec;
  fs::create_directories(folder_, ec);
  if (ec || !fs::is_directory(folder_, ec)) {
    const std::string why = "cannot use the cache folder " + folder_ + ": " +
                            (ec ? ec.message() : std::string("not a directory"));
    folder_.clear();
    return why;
  }
  ::chmod(folder_.c_str(), 0700);
  struct Found {
    std::string key;
    std::size_t bytes;
    fs::file_time_type used;
  };
  std::vector<Found> found;
  const auto now = fs::file_time_type::clock::now();
  for (fs::directory_iterator it(folder_, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    std::error_code e2;
    if (name.find(kTempMarker) != std::string::npos) {
      const auto t = it->last_write_time(e2);
      if (!e2 && now - t > kStaleTemp) fs::remove(it->path(), e2);
      continue;
    }
    if (!name.ends_with(kSuffix) || !is_key(std::string_view(name).substr(0, name.size() - kSuffix.size()))) {
      continue;
    }
    const auto size = it->file_size(e2);
    const auto used = it->last_write_time(e2);
    if (e2) continue;
    found.push_back({name.substr(0, 64), static_cast<std::size_t>(size), used});
  }
  if (ec) {
    const std::string why = "cannot read the cache folder " + folder_ + ": " + ec.message();
    folder_.clear();
    return why;
  }
  std::sort(found.begin(), found.end(), [](const Found& a, const Found& b) { return a.used > b.used; });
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
  for (const auto& path : doomed) ::unlink(path.c_str());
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
    if (!folder_.empty()) doomed_files.push_back(path_of(oldest.key));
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
      // Marks the file as recently used, for the order after a restart.
      if (!folder_.empty()) ::utimensat(AT_FDCWD, path_of(key).c_str(), nullptr, 0);
      return it->second->entry;
    }
  }
  // Only on disk: read and check it without holding the lock.
  const std::string path = path_of(key);
  std::shared_ptr<const Entry> entry;
  if (auto file = read_whole(path)) entry = parse_file(std::move(*file), key);
  std::lock_guard lock(mu_);
  const auto it = index_.find(key);
  if (!entry) {
    if (it != index_.end() && !it->second->entry) {
      erase_locked(key);
      ::unlink(path.c_str());
    }
    return nullptr;
  }
  ::utimensat(AT_FDCWD, path.c_str(), nullptr, 0);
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
  for (const auto& path : doomed) ::unlink(path.c_str());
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
  const std::string final_path = path_of(key);
  const std::string temp_path = final_path + std::string(kTempMarker) + std::to_string(rd());
  const int fd = ::open(temp_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return;
  const bool written = !write_all(fd, header) && !write_all(fd, entry->data);
  if (::close(fd) != 0 || !written || ::rename(temp_path.c_str(), final_path.c_str()) != 0) {
    ::unlink(temp_path.c_str());
    return;
  }
  // Evicted while the file was written: the file must not outlive its slot.
  std::lock_guard lock(mu_);
  const auto it = index_.find(key);
  if (it == index_.end() || it->second->entry != entry) ::unlink(final_path.c_str());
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
