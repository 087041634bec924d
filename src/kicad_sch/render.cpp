#include "kicad_sch/render.h"

#include <utility>

namespace quor {

Result<ComposedSheet> render_sheet(std::string_view sheet, const ExportOptions& options) {
  Result<std::string> answer = export_sheet_svg(sheet, options);
  if (!answer) return std::unexpected(std::move(answer.error()));
  return compose_sheet(sheet, {}, std::move(*answer));
}

}  // namespace quor
