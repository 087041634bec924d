// A private temporary folder for one test: made with mkdtemp (mode 0700)
// under the system's temporary folder, removed with everything in it when the
// object goes out of scope.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>

namespace quor::testing {

struct TempDir {
  std::filesystem::path path;

  explicit TempDir(const std::string& prefix = "quor-test") {
    std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed for " + pattern);
    path = pattern;
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  // Tests take permissions away to make writes fail; they are given back so
  // that everything can be removed.
  ~TempDir() {
    allow_owner(path);
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }

  std::string operator/(const std::string& name) const { return (path / name).string(); }

 private:
  static void allow_owner(const std::filesystem::path& dir) {
    namespace fs = std::filesystem;
    std::error_code ec;
    fs::permissions(dir, fs::perms::owner_all, fs::perm_options::add, ec);
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      if (it->is_directory(ec) && !it->is_symlink(ec)) allow_owner(it->path());
    }
  }
};

}  // namespace quor::testing
