#include "export_service/project_body.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "export_service/cache.h"
#include "export_service/http.h"
#include "util/gzip.h"
#include "util/io.h"
#include "util/json_writer.h"
#include "util/process.h"
#include "util/text.h"
namespace quor {
namespace {

bool ends_with_extension(std::string_view name) {
  for (std::string_view ext : {".kicad_sch", ".kicad_pro", ".kicad_wks"}) {
    if (name.ends_with(ext)) return true;
  }
  return false;
}

// Receives the parser's events for the project body, keeps the expected
// members and stops at the first thing out of place with its reason.
class ProjectReader {
 public:
  using json = nlohmann::json;
  ProjectFiles project;
  std::string problem;
  bool has_root = false;
  bool has_files = false;

  bool null() { return value("null"); }
  bool boolean(bool) { return value("a boolean"); }
  bool number_integer(json::number_integer_t) { return value("a number"); }
  bool number_unsigned(json::number_unsigned_t) { return value("a number"); }
  bool number_float(json::number_float_t, const std::string&) { return value("a number"); }
  bool binary(json::binary_t&) { return value("binary"); }
  bool start_array(std::size_t) { return value("an array"); }
  bool end_array() { return false; }  // never reached: arrays are refused as they open

  bool string(std::string& text) {
    switch (at_) {
      case At::kRoot:
        project.root = std::move(text);
        at_ = At::kTop;
        return true;
      case At::kFile:
        project.files[current_] = std::move(text);
        at_ = At::kFiles;
        return true;
      default:
        return value("a string");
    }
  }
  bool start_object(std::size_t) {
    if (at_ == At::kStart) {
      at_ = At::kTop;
      return true;
    }
    if (at_ == At::kFilesValue) {
      at_ = At::kFiles;
      return true;
    }
    return value("an object");
  }
  bool end_object() {
    at_ = at_ == At::kFiles ? At::kTop : At::kDone;
    return true;
  }
  bool key(std::string& name) {
    if (at_ == At::kTop) {
      if (name == "root" || name == "files") {
        bool& seen = name == "root" ? has_root : has_files;
        if (seen) return fail("duplicate member " + shown_quoted(name));
        seen = true;
        at_ = name == "root" ? At::kRoot : At::kFilesValue;
        return true;
      }
      return fail("unknown member " + shown_quoted(name) + "; expected \"root\" and \"files\"");
    }
    // In "files": a file name.
    if (auto why = project_file_name_problem(name); !why.empty()) {
      return fail("file name " + shown_quoted(name) + ": " + why);
    }
    if (project.files.contains(name)) return fail("file name " + shown_quoted(name) + " appears twice");
    if (project.files.size() >= kMaxProjectFiles) {
      return fail("more than " + std::to_string(kMaxProjectFiles) + " files");
    }
    current_ = std::move(name);
    at_ = At::kFile;
    return true;
  }
  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception&) {
    if (problem.empty()) {
      problem = "the body is not valid JSON (at byte " + std::to_string(position > 0 ? position - 1 : 0) + ")";
    }
    return false;
  }

 private:
  enum class At { kStart, kTop, kRoot, kFilesValue, kFiles, kFile, kDone };

  // A value where it is not expected (or of the wrong kind).
  bool value(const char* kind) {
    switch (at_) {
      case At::kStart:
        return fail("the body is not a JSON object");
      case At::kRoot:
        return fail(std::string("\"root\" is ") + kind + ", not a string");
      case At::kFilesValue:
        return fail(std::string("\"files\" is ") + kind + ", not an object");
      case At::kFile:
        return fail("file " + shown_quoted(current_) + ": the value is " + kind + ", not a string");
      default:
        return fail("the body is not a JSON object");
    }
  }
  bool fail(std::string why) {
    problem = std::move(why);
    return false;
  }

  At at_ = At::kStart;
  std::string current_;
};

}  // namespace

std::string shown_quoted(std::string_view s) {
  constexpr std::size_t kShown = 200;
  std::string text = utf8_lossy(s.substr(0, kShown + 4));
  bool cut = s.size() > kShown;
  if (cut) {
    std::size_t n = kShown;
    while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
    text.resize(n);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    unsigned code = 0x100;  // none
    if (c < 0x20 || c == 0x7f) {
      code = c;
    } else if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
      code = static_cast<unsigned char>(text[++i]);  // U+0080 to U+009F
    }
    if (code != 0x100) {
      out += "\\u00";
      out += kHex[code >> 4];
      out += kHex[code & 15];
    } else if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else {
      out += static_cast<char>(c);
    }
  }
  out += cut ? "...\"" : "\"";
  return out;
}


std::string project_file_name_problem(std::string_view name) {
  if (name.empty()) return "the name is empty";
  if (!is_valid_utf8(name)) return "not valid UTF-8";
  if (name.front() == '/') return "an absolute path";
  std::size_t parts = 0;
  for (std::size_t start = 0; start <= name.size();) {
    std::size_t end = name.find('/', start);
    if (end == std::string_view::npos) end = name.size();
    const std::string_view part = name.substr(start, end - start);
    if (++parts > kMaxProjectLevels) return "more than " + std::to_string(kMaxProjectLevels) + " levels";
    if (part.empty()) return "an empty part";
    if (part == "." || part == "..") return "a part is \"" + std::string(part) + "\"";
    if (part.size() > 255) return "a part longer than 255 bytes";
    start = end + 1;
  }
  for (std::size_t i = 0; i < name.size(); ++i) {
    const auto c = static_cast<unsigned char>(name[i]);
    if (c < 0x20 || c == 0x7f || (c == 0xC2 && static_cast<unsigned char>(name[i + 1]) <= 0x9F)) {
      return "a control character";
    }
    if (c == '\\') return "a backslash";
  }
  const std::string_view base = name.substr(name.find_last_of('/') + 1);
  if (!ends_with_extension(base)) return "not a .kicad_sch, .kicad_pro or .kicad_wks file";
  if (base.size() == std::string_view(".kicad_sch").size()) return "no name before the extension";
  return {};
}

Result<ProjectFiles> parse_project(std::string_view json) {
  if (json.empty()) return fail("empty request body: expected a JSON object of the project's files");
  ProjectReader reader;
  bool ok = false;
  try {
    ok = nlohmann::json::sax_parse(json, &reader);
  } catch (const nlohmann::json::exception&) {
    ok = false;
  }
  if (!ok) return fail(reader.problem.empty() ? "the body is not valid JSON" : reader.problem);
  if (!reader.has_root) return fail("\"root\" is missing");
  if (!reader.has_files) return fail("\"files\" is missing");
  ProjectFiles& project = reader.project;
  if (!project.files.contains(project.root)) {
    return fail("root " + shown_quoted(project.root) + " is not one of the files");
  }
  if (!project.root.ends_with(".kicad_sch")) return fail("root " + shown_quoted(project.root) + " is not a .kicad_sch file");
  // A file name cannot also be a folder of another file.
  for (const auto& [name, text] : project.files) {
    const std::string folder = name + "/";
    const auto inside = project.files.lower_bound(folder);
    if (inside != project.files.end() && inside->first.starts_with(folder)) {
      return fail("file name " + shown_quoted(inside->first) + ": " + shown_quoted(name) + " is a file, not a folder");
    }
  }
  return std::move(project);
}

}  // namespace quor
