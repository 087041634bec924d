#include "sch_parse/project_files.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <string_view>
#include <utility>

#include "util/io.h"

namespace quor {
namespace {

// Whether the real path `path` names something inside the real folder `folder`.
bool lies_in(std::string_view path, std::string_view folder) {
  if (!path.starts_with(folder) || path.size() == folder.size()) return false;
  return folder.ends_with('/') || path[folder.size()] == '/';
}

using ReadResult = std::expected<std::string, ReadFailure>;

std::unexpected<ReadFailure> read_failure(std::string reason, bool outside = false) {
  return std::unexpected(ReadFailure{std::move(reason), outside});
}

// Closes a descriptor at the end of its scope.
struct Descriptor {
  int fd;
  ~Descriptor() {
    if (fd >= 0) ::close(fd);
  }
};

// The file `path` under the real folder `folder`, up to `max_bytes` long.
// With `confined`, only a file whose real path lies inside `folder`: the
// path is resolved before the file is opened, so nothing outside is even
// opened, and the opened file is checked again by the name the kernel
// gives it, so a link changed in between cannot lead elsewhere.
ReadResult read_in_folder(const std::string& folder, const std::string& path, std::uint64_t max_bytes,
                          bool confined) {
  const std::string full = folder + (folder.ends_with('/') ? "" : "/") + path;
  const auto outside = [] { return read_failure("it lies outside the folder", true); };
  if (confined) {
    if (char* real = ::realpath(full.c_str(), nullptr)) {
      const bool in = lies_in(real, folder);
      ::free(real);
      if (!in) return outside();
    } else if (path.starts_with("../")) {
      return outside();  // climbs out and leads nowhere inside
    }
  }
  // Non-blocking, so that opening a named pipe does not wait for a writer.
  const Descriptor file{::open(full.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY)};
  if (file.fd < 0) return read_failure(strerror(errno));
  if (confined) {
    char opened[PATH_MAX + 1];
    const std::string self = "/proc/self/fd/" + std::to_string(file.fd);
    const ssize_t n = ::readlink(self.c_str(), opened, sizeof opened);
    if (n < 0) return read_failure(std::string("cannot tell where the file lies: ") + strerror(errno));
    if (static_cast<std::size_t>(n) >= sizeof opened || !lies_in(std::string_view(opened, n), folder)) {
      return outside();
    }
  }
  auto read = read_bounded(file.fd, max_bytes);
  if (read) return std::move(read->text);
  const BoundedReadError& e = read.error();
  if (e.kind == BoundedReadError::Kind::kNotRegular) return read_failure("not a regular file");
  if (e.kind == BoundedReadError::Kind::kTooBig && e.grew)
    return read_failure("the file grew past the limit of " + std::to_string(max_bytes) + " bytes");
  if (e.kind == BoundedReadError::Kind::kTooBig)
    return read_failure("the file is " + std::to_string(e.size) + " bytes, more than the limit of " +
                        std::to_string(max_bytes) + " bytes");
  return read_failure(strerror(e.error));
}

// The real path of `folder`, or why there is none.
std::expected<std::string, std::string> real_folder(const std::filesystem::path& folder) {
  std::error_code ec;
  auto real = std::filesystem::canonical(folder.empty() ? "." : folder, ec);
  if (ec) return std::unexpected(ec.message());
  return real.string();
}

}  // namespace

ProjectFileReader files_in_folder(std::filesystem::path folder, std::uint64_t max_bytes) {
  return [real = real_folder(folder), max_bytes](const std::string& path) -> ReadResult {
    if (!real) return read_failure(real.error());
    return read_in_folder(*real, path, max_bytes, true);
  };
}

ProjectFileReader files_in_memory(std::map<std::string, std::string> files) {
  return [files = std::move(files)](const std::string& path) -> ReadResult {
    const auto it = files.find(path);
    if (it == files.end()) return read_failure("no such file in the project");
    return it->second;
  };
}

ProjectSettings read_project_settings(std::string_view json) {
  ProjectSettings out;
  const auto doc = nlohmann::json::parse(json, nullptr, false);
  if (!doc.is_object()) return out;
  const auto schematic = doc.find("schematic");
  if (schematic == doc.end() || !schematic->is_object()) return out;
  if (const auto aliases = schematic->find("bus_aliases");
      aliases != schematic->end() && aliases->is_object()) {
    for (const auto& [name, members] : aliases->items()) {
      if (!members.is_array()) continue;
      std::vector<std::string>& list = out.bus_aliases[name];
      for (const auto& member : members) {
        if (member.is_string()) list.push_back(member.get<std::string>());
      }
    }
  }
  if (const auto tops = schematic->find("top_level_sheets"); tops != schematic->end() && tops->is_array()) {
    const auto text = [](const nlohmann::json& entry, const char* key) {
      const auto it = entry.find(key);
      return it != entry.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    for (const auto& entry : *tops) {
      if (!entry.is_object()) continue;
      ProjectSettings::TopLevelSheet top{text(entry, "filename"), text(entry, "name"), text(entry, "uuid")};
      if (!top.filename.empty() && !top.uuid.empty()) out.top_level_sheets.push_back(std::move(top));
    }
  }
  return out;
}

std::expected<RootFolder, std::string> files_of_root(const std::filesystem::path& root_file,
                                                     std::uint64_t max_bytes) {
  auto folder = real_folder(root_file.parent_path());
  if (!folder) return std::unexpected(std::move(folder.error()));
  const std::string root = root_file.filename().string();
  RootFolder out{*folder, {}};
  out.read = [folder = std::move(*folder), root, max_bytes](const std::string& path) {
    return read_in_folder(folder, path, max_bytes, path != root);
  };
  return out;
}

}  // namespace quor
