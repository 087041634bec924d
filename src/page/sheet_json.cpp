#include "page/sheet_json.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <thread>
#include <utility>

#include "kicad_sch/meta.h"
#include "kicad_sch/screen_drawing.h"
#include "page/parts_json.h"
#include "util/base64.h"
#include "util/gzip.h"
#include "util/json_writer.h"
#include "util/sha256.h"

namespace quor {
namespace {

// A drawing's address name: the first 32 hex digits of its SHA-256, so an
// address the browser keeps for good never comes to hold another drawing,
// whatever a design holds.
std::string content_hash(std::string_view text) { return sha256_hex({text}).substr(0, 32); }

// Every sheet's screen drawing, gzip-compressed (kPackLevel) and
// base64-encoded, on as many threads as the machine has cores. With `served`, the drawings go there
// as they are served on their own (hash and gzip bytes, no base64) and the
// result is empty.
std::vector<std::string> packed_drawings(const ComposedProject& project, std::vector<ServedDrawing>* served = nullptr) {
  std::vector<std::string> out(project.sheets.size());
  if (served) served->assign(out.size(), {});
  std::atomic<std::size_t> next{0};
  const auto work = [&] {
    for (std::size_t i; (i = next++) < out.size();) {
      const std::string drawing = screen_drawing(project.sheets[i].svg);
      if (served) {
        (*served)[i] = {content_hash(drawing), gzip_compress(drawing, kPackLevel)};
      } else {
        out[i] = base64_encode(gzip_compress(drawing, kPackLevel));
      }
    }
  };
  const unsigned threads = std::clamp(std::thread::hardware_concurrency(), 1u, 8u);
  std::vector<std::jthread> pool;
  for (unsigned t = 1; t < threads && t < out.size(); ++t) pool.emplace_back(work);
  work();
  if (served) out.clear();
  return out;
}

}  // namespace

std::string sheet_json(const ComposedSheet& sheet, std::string_view name, SheetForm form) {
  // The viewer gets the drawing prepared for the screen: the same look in
  // far fewer elements, so the browser builds and draws it much faster.
  const std::string drawing = screen_drawing(sheet.svg);
  const std::string meta = meta_to_json(sheet.meta);
  const std::string parts = parts_json(sheet.meta.components);
  std::string out;
  out.reserve(name.size() + drawing.size() + drawing.size() / 8 + meta.size() + parts.size() + 48);
  if (form == SheetForm::kJson) {
    out.append("{\"name\":");
    append_json_string(out, name);
    out.append(",\"svg\":");
    append_json_string(out, drawing);
    out.append(",\"meta\":");
    out.append(meta);
    if (!sheet.nets.document.empty()) out.append(",\"nets\":").append(sheet.nets.document);
    if (!parts.empty()) out.append(",\"parts\":").append(parts);
  } else {
    out.append("{svg:");
    append_json_string(out, drawing);
    out.append(",meta:");
    out.append(meta);
    out.append(",name:");
    append_json_string(out, name);
    if (!sheet.nets.document.empty()) out.append(",nets:").append(sheet.nets.document);
    if (!parts.empty()) out.append(",parts:").append(parts);
  }
  out.push_back('}');
  return out;
}

namespace {

// design_json and served_design_json: the drawings as `blobs` or `served`
// name them, else inline.
std::string design_text(const ComposedProject& project, std::string_view name,
                        std::vector<std::pair<std::string, std::string>>* blobs, std::vector<ServedDrawing>* served) {
  const auto& instances = project.hierarchy.instances;
  std::vector<std::string> packed = packed_drawings(project, served);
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
    if (served) {
      field("svgUrl", "sheet/" + (*served)[i].hash + ".svg");
    } else if (blobs) {
      std::string id = "quor-sheet-" + std::to_string(i);
      field("svgzId", id);
      blobs->emplace_back(std::move(id), std::move(packed[i]));
    } else {
      field("svgz", packed[i]);
    }
    out += "\"meta\":" + meta_to_json(project.sheets[i].meta);
    if (std::string parts = parts_json(project.sheets[i].meta.components); !parts.empty()) {
      out += ",\"parts\":" + parts;
    }
    out += "}";
  }
  out += "]";
  if (!project.nets.document.empty()) {
    std::string nets = base64_encode(gzip_compress(project.nets.document, kPackLevel));
    if (blobs) {
      out += ",\"netszId\":\"quor-nets\"";
      blobs->emplace_back("quor-nets", std::move(nets));
    } else {
      out += ",\"netsz\":";
      append_json_string(out, nets);
    }
  }
  out += "}";
  return out;
}

}  // namespace

std::string design_json(const ComposedProject& project, std::string_view name,
                        std::vector<std::pair<std::string, std::string>>* blobs) {
  return design_text(project, name, blobs, nullptr);
}

std::string served_design_json(const ComposedProject& project, std::string_view name,
                               std::vector<ServedDrawing>& drawings) {
  return design_text(project, name, nullptr, &drawings);
}

}  // namespace quor
