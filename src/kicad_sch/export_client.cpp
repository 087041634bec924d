#include "kicad_sch/export_client.h"

#include <map>
#include <string>
#include <utility>

#include "kicad_sch/export_transport.h"
#include "kicad_sch/sheets_answer.h"
#include "util/gzip.h"
#include "util/json_writer.h"
#include "util/text.h"

// The protocol of the export client: the service's routes, what is posted
// to them and what their answers must hold. The exchange itself is the
// transport's (export_transport.h).
namespace quor {
namespace {

constexpr std::string_view kEndpointPath = "/kicad/sch/export/svg";
constexpr std::string_view kProjectPath = "/kicad/sch/export/project/svg";
constexpr std::string_view kNetlistPath = "/kicad/sch/export/netlist";
constexpr std::string_view kProjectNetlistPath = "/kicad/sch/export/project/netlist";
constexpr std::string_view kPrefix = kExportPrefix;
constexpr std::size_t kMaxBody = 10 * 1024 * 1024;
constexpr std::size_t kMaxProjectBody = 512 * 1024 * 1024;

// The last part of `path` with every byte outside A-Z a-z 0-9 - _ . ~ as %XX.
std::string percent_encoded_basename(std::string_view path) {
  const auto slash = path.find_last_of('/');
  if (slash != std::string_view::npos) path.remove_prefix(slash + 1);
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : path) {
    const auto u = static_cast<unsigned char>(c);
    if ((u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      out.push_back(c);
    } else {
      out.push_back('%');
      out.push_back(kHex[u >> 4]);
      out.push_back(kHex[u & 15]);
    }
  }
  return out;
}

}  // namespace

ExportOptions export_service_options(const char* setting) {
  ExportOptions options;
  if (setting == nullptr || !is_valid_utf8(setting)) {
    options.base = trim_trailing_slashes(QUOR_DEFAULT_SERVICE_BASE);
    options.base_source = BaseSource::kBuiltIn;
  } else {
    options.base = trim_trailing_slashes(setting);
    options.base_source = BaseSource::kEnvironment;
  }
  return options;
}

namespace {

// Posts one sheet to `path` with its name header.
Result<ServiceAnswer> post_sheet(std::string_view sheet, const ExportOptions& options, std::string_view path,
                                 std::string too_big) {
  ServicePost post{.path = path,
                   .body = sheet,
                   .headers = {"Content-Type: application/octet-stream", "Expect:"},
                   .max_answer = kMaxBody,
                   .too_big = std::move(too_big)};
  if (!options.sheet_name.empty()) {
    std::string name_header = "X-Sheet-Name: " + percent_encoded_basename(options.sheet_name);
    if (!name_header.ends_with(".kicad_sch")) name_header += ".kicad_sch";
    post.headers.push_back(std::move(name_header));
  }
  return post_to_service(post, options);
}

// The netlist of an answer: valid UTF-8 and a KiCad netlist ("(export").
Result<std::string> netlist_of(Result<ServiceAnswer> received) {
  if (!received) return std::unexpected(std::move(received.error()));
  std::string text = is_valid_utf8(received->body) ? std::move(received->body) : utf8_lossy(received->body);
  const auto start = text.find_first_not_of(" \t\r\n");
  if (start == std::string::npos || text.compare(start, 7, "(export") != 0) {
    return std::unexpected(Error("quor-sheet-export returned something other than a netlist",
                                 "the answer from " + display_url(received->url) + " is not a KiCad netlist"));
  }
  return text;
}

}  // namespace

Result<std::string> export_sheet_svg(std::string_view sheet, const ExportOptions& options) {
  auto received = post_sheet(sheet, options, kEndpointPath, "the drawing is larger than the limit of 10 MiB");
  if (!received) return std::unexpected(std::move(received.error()));

  // The answer is usually valid UTF-8 already: keep it without a copy.
  std::string text = is_valid_utf8(received->body) ? std::move(received->body) : utf8_lossy(received->body);
  if (text.find("<path") == std::string::npos) {
    return std::unexpected(
        Error("quor-sheet-export returned an empty sheet",
              "the answer from " + display_url(received->url) + " holds no drawing (no <path> element)"));
  }
  return text;
}

namespace {

// The request body: {"root": ROOT, "files": {NAME: TEXT, ...}}.
std::string project_json(std::string_view root, const std::map<std::string, std::string>& files) {
  std::size_t size = root.size() + 32;
  for (const auto& [name, text] : files) size += name.size() + text.size() + text.size() / 16 + 8;
  std::string out;
  out.reserve(size);
  out += "{\"root\":";
  append_json_string(out, root);
  out += ",\"files\":{";
  bool first = true;
  for (const auto& [name, text] : files) {
    if (!first) out += ',';
    first = false;
    append_json_string(out, name);
    out += ':';
    append_json_string(out, text);
  }
  out += "}}";
  return out;
}

// Posts a prepared project to `path`.
Result<ServiceAnswer> post_project(const ProjectRequest& request, const ExportOptions& options,
                                   std::string_view path, std::string too_big) {
  ServicePost post{.path = path,
                   .body = request.body,
                   .headers = {"Content-Type: application/json", "Expect:"},
                   .max_answer = kMaxProjectBody,
                   .too_big = std::move(too_big)};
  if (request.gzip) post.headers.emplace_back("Content-Encoding: gzip");
  return post_to_service(post, options);
}

}  // namespace

Result<std::string> export_sheet_netlist(std::string_view sheet, const ExportOptions& options) {
  return netlist_of(post_sheet(sheet, options, kNetlistPath, "the netlist is larger than the limit of 10 MiB"));
}

Result<ProjectRequest> project_request(std::string_view root, const std::map<std::string, std::string>& files,
                                       const ExportOptions& options) {
  for (const auto& [name, text] : files) {
    if (!is_valid_utf8(name) || !is_valid_utf8(text)) {
      return fail(std::string(kPrefix) + "the project file " + utf8_lossy(name) + " is not valid UTF-8");
    }
  }
  if (!is_valid_utf8(root)) return fail(std::string(kPrefix) + "the root's name is not valid UTF-8");
  ProjectRequest request{.root = std::string(root), .body = project_json(root, files), .gzip = !plain_exchange(options)};
  if (request.gzip) {
    request.body = gzip_compress(request.body);
    if (request.body.empty()) return fail(std::string(kPrefix) + "cannot compress the project");
  }
  return request;
}

Result<std::string> export_project_netlist(const ProjectRequest& request, const ExportOptions& options) {
  return netlist_of(post_project(request, options, kProjectNetlistPath, "the netlist is larger than the limit of 512 MiB"));
}

Result<std::string> export_project_netlist(std::string_view root, const std::map<std::string, std::string>& files,
                                           const ExportOptions& options) {
  auto request = project_request(root, files, options);
  if (!request) return std::unexpected(std::move(request.error()));
  return export_project_netlist(*request, options);
}

Result<std::map<std::string, std::string>> export_project_svgs(std::string_view root,
                                                                const std::map<std::string, std::string>& files,
                                                                const ExportOptions& options) {
  auto request = project_request(root, files, options);
  if (!request) return std::unexpected(std::move(request.error()));
  return export_project_svgs(*request, options);
}

Result<std::map<std::string, std::string>> export_project_svgs(const ProjectRequest& request,
                                                                const ExportOptions& options) {
  const std::string_view root = request.root;
  auto received = post_project(request, options, kProjectPath, "the drawings are larger than the limit of 512 MiB");
  if (!received) return std::unexpected(std::move(received.error()));

  SheetsAnswer reader = read_sheets_answer(received->body);
  std::string().swap(received->body);
  const std::string from = "the answer from " + display_url(received->url);
  if (!reader.valid || !reader.has_sheets) {
    std::string why = !reader.problem.empty() ? reader.problem : "it has no \"sheets\"";
    return std::unexpected(Error("quor-sheet-export returned something other than the sheets of a project",
                                 from + " is not the expected object: " + why));
  }
  // The root's drawing is named after its file, without folder and extension.
  std::string_view stem = root.substr(root.find_last_of('/') + 1);
  if (stem.ends_with(".kicad_sch")) stem.remove_suffix(std::string_view(".kicad_sch").size());
  if (!reader.sheets.contains(std::string(stem))) {
    return std::unexpected(Error("quor-sheet-export returned no drawing of the root sheet",
                                 from + " has no sheet named " + std::string(stem)));
  }
  for (const auto& [name, svg] : reader.sheets) {
    const std::size_t open = svg.find("<svg");
    if (open == std::string::npos || svg.find("</svg>", open) == std::string::npos) {
      return std::unexpected(Error("quor-sheet-export returned a drawing that is not an SVG document",
                                   from + " holds no <svg> element for sheet " + name));
    }
  }
  return std::move(reader.sheets);
}

}  // namespace quor
