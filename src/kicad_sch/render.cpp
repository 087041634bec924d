#include "kicad_sch/render.h"

#include <future>
#include <utility>

#include "kicad_sch/sheet_nets.h"

namespace quor {

Result<ComposedSheet> render_sheet(std::string_view sheet, const ExportOptions& options, bool with_nets) {
  // The netlist is a second kicad-cli run on the service: asked for at the
  // same time as the drawing, so the two run side by side.
  std::future<Result<std::string>> netlist;
  if (with_nets) netlist = std::async(std::launch::async, [&] { return export_sheet_netlist(sheet, options); });
  Result<std::string> answer = export_sheet_svg(sheet, options);
  Result<std::string> received = with_nets ? netlist.get() : Result<std::string>();
  if (!answer) return std::unexpected(std::move(answer.error()));
  ComposedSheet composed = compose_sheet(sheet, {}, std::move(*answer));
  if (with_nets) {
    if (received) {
      composed.nets = sheet_nets(sheet, *received);
    } else {
      composed.nets.asked = true;
      composed.nets.error = std::move(received.error());
    }
  }
  return composed;
}

}  // namespace quor
