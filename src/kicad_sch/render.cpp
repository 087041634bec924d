#include "kicad_sch/render.h"

#include <utility>

#include "kicad_sch/compose.h"
#include "kicad_sch/sanitize.h"
#include "sch_parse/sch_parse.h"

namespace quor {

Result<ComposedSheet> render_sheet(std::string_view sheet, const ExportOptions& options) {
  ParsedSheet parsed = parse_schematic(sheet);
  Result<std::string> answer = export_sheet_svg(sheet, options);
  if (!answer) return std::unexpected(std::move(answer.error()));

  // The drawing comes from another program, possibly over plain http: only
  // its drawing reaches the page.
  const std::string tagged = tag_drawing(sanitize_drawing(extract_drawing(*answer)), parsed.components);
  std::string().swap(*answer);  // the answer is no longer needed; free it before composing
  ComposedSheet composed;
  composed.svg = compose_document(parsed.view_box, tagged, parsed.components);
  composed.meta.view_box = parsed.view_box;
  composed.meta.comp_count = parsed.components.size();
  composed.meta.components = std::move(parsed.components);
  return composed;
}

}  // namespace quor
