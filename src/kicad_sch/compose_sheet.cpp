#include "kicad_sch/compose_sheet.h"

#include <utility>

#include "kicad_sch/sanitize.h"
#include "sch_parse/sch_parse.h"

namespace quor {

ComposedSheet compose_sheet(std::string_view sheet, std::string_view instance_path, std::string answer,
                            const std::vector<SheetBoxLink>& sheet_boxes) {
  ParsedSheet parsed = parse_schematic(sheet, instance_path);
  const std::string tagged = tag_drawing(sanitize_drawing(extract_drawing(answer)), parsed.components);
  std::string().swap(answer);  // the answer is no longer needed; free it before composing
  ComposedSheet composed;
  composed.svg = compose_document(parsed.view_box, tagged, parsed.components, sheet_boxes);
  composed.meta.view_box = parsed.view_box;
  composed.meta.comp_count = parsed.components.size();
  composed.meta.components = std::move(parsed.components);
  return composed;
}

}  // namespace quor
