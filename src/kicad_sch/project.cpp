#include "kicad_sch/project.h"

#include <algorithm>
#include <atomic>
#include <nlohmann/json.hpp>
#include <thread>
#include <utility>

#include "kicad_sch/compose.h"
#include "kicad_sch/sanitize.h"
#include "kicad_sch/screen_drawing.h"
#include "main/meta.h"
#include "sch_parse/sch_parse.h"
#include "util/base64.h"
#include "util/gzip.h"
#include "util/json_writer.h"

namespace quor {

std::map<std::string, std::string> project_companions(const std::filesystem::path& root_file) {
  std::map<std::string, std::string> out;
  const auto read = files_in_folder(root_file.parent_path());
  const std::string project = root_file.stem().string() + ".kicad_pro";
  auto text = read(project);
  if (!text) return out;
  std::string sheet;
  try {
    const auto doc = nlohmann::json::parse(*text);
    const auto& layout = doc.at("schematic").at("page_layout_descr_file");
    if (layout.is_string()) sheet = layout.get<std::string>();
  } catch (const nlohmann::json::exception&) {
    // A project file KiCad may still read; only the drawing sheet is unknown.
  }
  out.emplace(project, std::move(*text));
  // Only a plain relative name inside the folder: "${KIPRJMOD}/..." and
  // absolute paths point at files the export cannot have.
  const std::filesystem::path p(sheet);
  bool plain = !sheet.empty() && p.is_relative() && sheet.find('$') == std::string::npos;
  for (const auto& part : p) plain = plain && part != ".." && part != ".";
  if (plain) {
    if (auto layout = read(p.generic_string())) out.emplace(p.generic_string(), std::move(*layout));
  }
  return out;
}

Result<ComposedProject> compose_project(Hierarchy hierarchy, const std::map<std::string, std::string>& drawings) {
  ComposedProject out;
  const std::size_t n = hierarchy.instances.size();
  out.sheets.resize(n);
  out.stems.resize(n);
  std::vector<std::vector<SheetBoxLink>> boxes(n);
  for (std::size_t i = 0; i < n; ++i) {
    out.stems[i] = kicad_plot_stem(hierarchy, i);
    const SheetInstance& inst = hierarchy.instances[i];
    if (inst.parent != SheetInstance::npos) boxes[inst.parent].push_back({inst.box, inst.path, inst.name});
  }
  for (std::size_t i = 0; i < n; ++i) {
    const SheetInstance& inst = hierarchy.instances[i];
    ComposedSheet& sheet = out.sheets[i];
    if (inst.placeholder) {
      // An empty A4 page (landscape, in millimetres), as KiCad would give a
      // sheet without content.
      sheet.meta.view_box = {0, 0, 297, 210};
      sheet.svg = compose_document(sheet.meta.view_box, "", {});
      continue;
    }
    const auto drawing = drawings.find(out.stems[i]);
    if (drawing == drawings.end()) {
      const std::string shown = inst.parent == SheetInstance::npos ? "the root sheet" : "sheet \"" + inst.name + "\"";
      return std::unexpected(Error("quor-sheet-export returned no drawing for " + shown + " (" + inst.file + ")",
                                   "the answer has no " + out.stems[i] + ".svg; the service may run another KiCad "
                                   "version that names its files differently"));
    }
    ParsedSheet parsed = parse_schematic(hierarchy.files.at(inst.file), inst.path);
    const std::string tagged = tag_drawing(sanitize_drawing(extract_drawing(drawing->second)), parsed.components);
    sheet.svg = compose_document(parsed.view_box, tagged, parsed.components, boxes[i]);
    sheet.meta.view_box = parsed.view_box;
    sheet.meta.comp_count = parsed.components.size();
    sheet.meta.components = std::move(parsed.components);
  }
  out.hierarchy = std::move(hierarchy);
  return out;
}

Result<ComposedProject> render_project(Hierarchy hierarchy, const std::map<std::string, std::string>& companions,
                                       const ExportOptions& options) {
  // The companions join the sheets' texts for the request only, so the
  // sheets (tens of MB on a large design) are sent without a copy; a sheet
  // of the same name wins, as before.
  std::vector<std::string> added;
  for (const auto& [name, text] : companions) {
    if (hierarchy.files.emplace(name, text).second) added.push_back(name);
  }
  Result<std::map<std::string, std::string>> drawings;
  if (hierarchy.root_folder.empty()) {
    drawings = export_project_svgs(hierarchy.instances.front().file, hierarchy.files, options);
  } else {
    // A sheet's path climbs above the root's folder: the files go under the
    // highest folder reached, so each path leads to its file in the
    // service's copy too. The texts move there and back, uncopied.
    std::map<std::string, std::string> posted;
    for (auto& [name, text] : hierarchy.files) posted[copied_path(hierarchy, name)] = std::move(text);
    drawings = export_project_svgs(copied_path(hierarchy, hierarchy.instances.front().file), posted, options);
    for (auto& [name, text] : hierarchy.files) text = std::move(posted[copied_path(hierarchy, name)]);
  }
  for (const auto& name : added) hierarchy.files.erase(name);
  if (!drawings) return std::unexpected(std::move(drawings.error()));
  return compose_project(std::move(hierarchy), *drawings);
}

namespace {

// Every sheet's screen drawing, gzip-compressed (zlib's default level: the
// text is written once and read many times) and base64-encoded, on as many
// threads as the machine has cores.
std::vector<std::string> packed_drawings(const ComposedProject& project) {
  std::vector<std::string> out(project.sheets.size());
  std::atomic<std::size_t> next{0};
  const auto work = [&] {
    for (std::size_t i; (i = next++) < out.size();) {
      out[i] = base64_encode(gzip_compress(screen_drawing(project.sheets[i].svg), 6));
    }
  };
  const unsigned threads = std::clamp(std::thread::hardware_concurrency(), 1u, 8u);
  std::vector<std::jthread> pool;
  for (unsigned t = 1; t < threads && t < out.size(); ++t) pool.emplace_back(work);
  work();
  return out;
}

}  // namespace

std::string design_json(const ComposedProject& project, std::string_view name, std::vector<std::string>* blobs) {
  const auto& instances = project.hierarchy.instances;
  std::vector<std::string> packed = packed_drawings(project);
  std::string out = "{\"name\":";
  append_json_string(out, name);
  out += ",\"sheets\":[";
  for (std::size_t i = 0; i < instances.size(); ++i) {
    const SheetInstance& inst = instances[i];
    if (i) out += ',';
    const auto field = [&out](std::string_view key, std::string_view value) {
      append_json_string(out, key);
      out += ':';
      append_json_string(out, value);
      out += ',';
    };
    out += '{';
    field("path", inst.path);
    field("name", inst.name);
    field("page", inst.page);
    field("file", inst.file);
    field("stem", project.stems[i]);
    out += "\"parent\":" + (inst.parent == SheetInstance::npos ? std::string("-1") : std::to_string(inst.parent)) + ",";
    field("problem", inst.problem);
    if (blobs) {
      field("svgzId", "quor-sheet-" + std::to_string(i));
    } else {
      field("svgz", packed[i]);
    }
    out += "\"meta\":" + meta_to_json(project.sheets[i].meta) + "}";
  }
  out += "]}";
  if (blobs) *blobs = std::move(packed);
  return out;
}

}  // namespace quor
