#include "kicad_sch/companions.h"

#include <nlohmann/json.hpp>
#include <utility>

#include "sch_parse/hierarchy.h"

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

}  // namespace quor
