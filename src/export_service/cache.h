// The export cache of quor-sheet-export: finished exports by content key
// (see export_key), each held as the SVG answer and its gzip form. Bounded
// in bytes, least recently used out first. With a folder, every entry is
// also kept there as one file that carries the SHA-256 of its content, so
// a restarted service finds what it made before; a file whose content does
// not match its hash (damaged, cut short) is never served: it is removed and
// the lookup is a miss.
//
// The folder is the cache's own, kFolderName inside the folder it is given,
// and is trusted only as ssh trusts a key folder: this user owns it and
// nobody else can write it or replace it (its parent belongs to this user or
// root and, when others can write the parent, has the sticky bit). One cache
// at a time uses a folder (an flock'ed lock file in it), so two services
// never share one bound. Entries are read only as regular files of this
// user, never through a link, and never beyond the bound. Nothing in the
// folder is removed or changed but the cache's own entry and temporary files.
//
// Safe to use from several threads. No lock is held during file input and
// output or hashing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "util/sha256.h"

namespace quor {

// The cache key of one export: the hash of everything that decides
// kicad-cli's drawing (the key's format, kicad-cli's version, the name the
// sheet is exported under, the sheet's bytes).
std::string export_key(std::string_view kicad_version, std::string_view file_name, std::string_view sheet);

// The cache key of a whole-project export: the hash of its own format (so it
// never equals a single sheet's key), kicad-cli's version, the root's name
// and every file's name, length and bytes.
std::string project_export_key(std::string_view kicad_version, std::string_view root,
                               const std::map<std::string, std::string>& files);

// The keys of the netlists of the same inputs (never equal to a drawing's).
std::string netlist_key(std::string_view kicad_version, std::string_view file_name, std::string_view sheet);
std::string project_netlist_key(std::string_view kicad_version, std::string_view root,
                                const std::map<std::string, std::string>& files);

class ExportCache {
 public:
  struct Entry {
    std::string data;  // the SVG, then its gzip form
    std::size_t svg_size = 0;
    std::string_view svg() const { return std::string_view(data).substr(0, svg_size); }
    std::string_view gzip() const { return std::string_view(data).substr(svg_size); }
  };
  struct Stats {
    std::size_t entries = 0;
    std::size_t bytes = 0;
    std::size_t bound = 0;
    std::uint64_t hits = 0;
    std::uint64_t misses = 0;
  };

  // The name of the cache's own folder inside the folder it is given.
  static constexpr const char* kFolderName = "quor-sheet-export";

  // `max_bytes` 0 turns the cache off; `parent` is the folder to keep the
  // cache's own folder in (empty: memory only).
  ExportCache(std::size_t max_bytes, std::string parent);
  ~ExportCache();
  ExportCache(const ExportCache&) = delete;
  ExportCache& operator=(const ExportCache&) = delete;

  // Creates the parent when missing (new folders mode 0700) and the cache's
  // own folder in it (mode 0700), checks both, takes the folder's lock,
  // removes temporary files left by an interrupted write and indexes the
  // entries, oldest use first; their contents are read on first use. When
  // the folder cannot be used or trusted, or another cache holds its lock,
  // the cache stays in memory only and the one-line reason is returned:
  // "cannot use the cache folder DIR: WHY".
  std::optional<std::string> open();

  bool enabled() const { return max_bytes_ > 0; }
  // The cache's own folder once open() took it; empty while memory only.
  const std::string& folder() const { return folder_; }

  // The entry of `key`, from memory or the folder; null when absent or
  // damaged. Does not count as a hit or miss (see count()).
  std::shared_ptr<const Entry> get(const std::string& key);
  // The entry of `key` only when it is in memory; never touches the folder.
  std::shared_ptr<const Entry> get_in_memory(const std::string& key);
  // Adds the entry in memory, evicting the least recently used ones while
  // the total is over the bound; an entry larger than the bound is not kept.
  void put(const std::string& key, std::shared_ptr<const Entry> entry);
  // Writes the entry's file (after put(); a no-op without a folder or when
  // the entry was evicted meanwhile).
  void persist(const std::string& key, const std::shared_ptr<const Entry>& entry);
  void count(bool hit);
  Stats stats() const;

  // Builds an entry from an SVG answer (compresses it).
  static std::shared_ptr<const Entry> make_entry(std::string_view svg);
  // An answer handed over whole, without its gzip form yet: what clients
  // that take it as it is can be sent at once. Not for the cache.
  static std::shared_ptr<const Entry> plain_entry(std::string text);

 private:
  struct Slot {
    std::string key;
    std::size_t bytes = 0;
    std::shared_ptr<const Entry> entry;  // null while only on disk
  };
  using Lru = std::list<Slot>;  // most recently used first

  void evict_over_bound_locked(std::vector<std::string>& doomed_files);
  void erase_locked(const std::string& key);
  void remove_files(const std::vector<std::string>& names) const;
  void touch(const std::string& name) const;

  const std::size_t max_bytes_;
  const std::string parent_;  // empty = memory only
  // Set by open() before the cache is shared between threads, then fixed.
  std::string folder_;  // empty = memory only
  int dir_fd_ = -1;     // the folder, opened without following a link
  int lock_fd_ = -1;    // its lock file, flock'ed while the cache lives

  mutable std::mutex mu_;
  Lru lru_;                                                 // guarded by mu_
  std::unordered_map<std::string, Lru::iterator> index_;  // guarded by mu_
  std::size_t bytes_ = 0;                                   // guarded by mu_
  std::uint64_t hits_ = 0;                                  // guarded by mu_
  std::uint64_t misses_ = 0;                                // guarded by mu_
};

}  // namespace quor
